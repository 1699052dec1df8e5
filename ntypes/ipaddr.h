#ifndef NTYPES_IPADDR_H
#define NTYPES_IPADDR_H

#include <stddef.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// One IP address, IPv4 or IPv6. An IPv4 address is held as a single 32-bit
// word in network byte order: the first number of the dotted form is the
// first byte on the wire. An IPv6 address is held as its 16 bytes with the
// family flag set; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is never
// held as such but as the IPv4 address a.b.c.d, so that a peer reaching a
// dual-stack listener is one and the same peer as over IPv4. Equality and
// Hash take the whole address, the family included.
class IPAddr {
 public:
  // 0.0.0.0.
  constexpr IPAddr() : word(0), six{}, v6(false) {}
  // The word in network byte order, as in sockaddr_in.
  constexpr explicit IPAddr(unsigned network_word)
      : word(network_word), six{}, v6(false) {}
  // The 16 bytes of an IPv6 address, as in sockaddr_in6; a v4-mapped one
  // becomes its IPv4 address.
  static IPAddr FromV6(const unsigned char bytes[16]);
  // a.b.c.d; each number is cut to its low 8 bits.
  constexpr IPAddr(int a, int b, int c, int d)
      : word(ToNetwork((static_cast<unsigned>(a & 0xff) << 24) |
                       (static_cast<unsigned>(b & 0xff) << 16) |
                       (static_cast<unsigned>(c & 0xff) << 8) |
                       static_cast<unsigned>(d & 0xff))),
        six{},
        v6(false) {}
  // Parse a text; see Set.
  explicit IPAddr(const char* text) : IPAddr() { Set(text); }
  explicit IPAddr(const StringBase& text) : IPAddr() { Set(text); }

  // A text holding a ':' is an IPv6 literal, optionally in brackets
  // ("::1", "[::1]"); one that does not parse leaves 0.0.0.0 and answers
  // -1. Any other text is dotted: up to four numbers separated by dots;
  // each, cut to its low 8 bits, is the next byte. Missing numbers are 0
  // ("10.1" is 10.1.0.0) and nothing is rejected: a number that does not
  // parse counts as 0. Answers 0 but for a bad IPv6 literal.
  int Set(const char* text);
  int Set(const StringBase& text);

  // Whether the text names an IPv6 literal (holds a ':').
  static Boolean LooksV6(const StringBase& text);

  // Whether this is a (native, not v4-mapped) IPv6 address.
  Boolean IsV6() const { return v6; }
  // The 16 bytes of an IPv6 address; the v4-mapped form of an IPv4 one.
  void GetBytes(unsigned char bytes[16]) const;

  // The IPv4 word in network byte order; 0 for an IPv6 address, whose
  // callers must use the bytes.
  unsigned GetShort() const { return v6 ? 0 : word; }

  // Whether this is the any-address of its family, 0.0.0.0 or ::.
  Boolean IsAny() const;
  // The loopback address of this address's family, 127.0.0.1 or ::1: where
  // a client on this machine reaches a listener on the any-address.
  IPAddr Loopback() const;

  // A hash over the whole address.
  unsigned Hash() const;

  // The text: dotted for IPv4 ("10.1.2.3", at most 15 characters), the
  // standard compressed form for IPv6 ("2001:db8::1", at most 39):
  // replacing the string's content, as a new String, or with a terminating
  // 0 into buffer. A buffer must hold TEXT_SIZE bytes; a null one gets a
  // new one from malloc that the caller frees; the buffer is returned
  // either way.
  static const int TEXT_SIZE = 48;
  void GetLong(String& text) const;
  String GetLong() const;
  char* GetLong(char* buffer) const;

  // The reverse-lookup name of an IPv4 address, "3.2.1.10.in-addr.arpa"
  // for 10.1.2.3, with a terminating 0, into buffer, or into a new 32-byte
  // buffer from malloc when it is null (the caller frees it). Returns the
  // buffer. An IPv6 address has no name here: the buffer gets "".
  char* GetPtr(char* buffer) const;

  // Byte i of the dotted form, i from 0 to 3.
  unsigned Octet(int i) const {
    return (ToNetwork(word) >> (24 - 8 * i)) & 0xff;
  }

  bool operator==(const IPAddr& other) const;
  bool operator!=(const IPAddr& other) const { return !(*this == other); }

 private:
  // Host to network order and back: the same swap either way.
  static constexpr unsigned ToNetwork(unsigned host) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(host);
#else
    return host;
#endif
  }

  unsigned word;
  unsigned char six[16];
  bool v6;
};

// Splits "HOST:PORT", "[V6]:PORT", "[V6]", "HOST" or a bare IPv6 literal
// ("::1", which has no port) into host (brackets removed) and port text.
// Answers 1 with a port, 0 without one (port empty), -1 when brackets do
// not close or are followed by anything but ":PORT".
int SplitHostPort(const StringBase& text, String& host, String& port);

// Hashing for unordered containers keyed by address.
struct IPAddrHash {
  size_t operator()(const IPAddr& address) const { return address.Hash(); }
};

// 0.0.0.0, every local address to a listener.
constexpr IPAddr IPADDR_ANY(0, 0, 0, 0);
// 127.0.0.1.
constexpr IPAddr LOCALHOST(127, 0, 0, 1);
// ::1, the IPv6 loopback.
extern const IPAddr LOCALHOST6;

#endif
