#ifndef SERVER_REGISTRYID_H
#define SERVER_REGISTRYID_H

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The identity of one registry: 16 random bytes made when the registry is
// made (its first database is seeded, or a replica takes its first
// download) and kept for its life. The database and every journal segment
// carry it, so that a start can tell a journal of this registry from one
// copied over from another installation, which must never be applied.
struct RegistryId {
  static const unsigned SIZE = 16;
  unsigned char bytes[SIZE] = {};

  // A fresh identity from the system's random source; never all zeros.
  static RegistryId Make();
  // Whether this is an identity at all (all zeros: none, as in a database
  // written before registries had one).
  Boolean Known() const;
  // 32 lower-case hexadecimal digits.
  String Hex() const;
  // Reads Hex's form. Returns 0, or -1 (this unchanged) for anything else.
  int FromHex(const StringBase& text);

  bool operator==(const RegistryId& other) const;
  bool operator!=(const RegistryId& other) const { return !(*this == other); }
};

#endif
