#ifndef NTYPES_IPADDR_H
#define NTYPES_IPADDR_H

#include "ntypes/string.h"

// One IPv4 address, a value held as a single 32-bit word in network byte
// order: the first number of the dotted form is the first byte on the wire.
class IPAddr {
 public:
  // 0.0.0.0.
  constexpr IPAddr() : word(0) {}
  // The word in network byte order, as in sockaddr_in.
  constexpr explicit IPAddr(unsigned network_word) : word(network_word) {}
  // a.b.c.d; each number is cut to its low 8 bits.
  constexpr IPAddr(int a, int b, int c, int d)
      : word(ToNetwork((static_cast<unsigned>(a & 0xff) << 24) |
                       (static_cast<unsigned>(b & 0xff) << 16) |
                       (static_cast<unsigned>(c & 0xff) << 8) |
                       static_cast<unsigned>(d & 0xff))) {}
  // Parse a dotted text; see Set.
  explicit IPAddr(const char* text) : word(0) { Set(text); }
  explicit IPAddr(const StringBase& text) : word(0) { Set(text); }

  // Reads up to four numbers separated by dots; each, cut to its low 8 bits,
  // is the next byte. Missing numbers are 0 ("10.1" is 10.1.0.0) and nothing
  // is rejected: a number that does not parse counts as 0.
  void Set(const char* text);
  void Set(const StringBase& text);

  // The word in network byte order.
  unsigned GetShort() const { return word; }

  // The dotted text ("10.1.2.3", at most 15 characters): replacing the
  // string's content, as a new String, or with a terminating 0 into buffer.
  // A null buffer gets a new 16-byte one from malloc that the caller frees;
  // the buffer is returned either way.
  void GetLong(String& text) const;
  String GetLong() const;
  char* GetLong(char* buffer) const;

  // The reverse-lookup name, "3.2.1.10.in-addr.arpa" for 10.1.2.3, with a
  // terminating 0, into buffer, or into a new 32-byte buffer from malloc
  // when it is null (the caller frees it). Returns the buffer.
  char* GetPtr(char* buffer) const;

  // Byte i of the dotted form, i from 0 to 3.
  unsigned Octet(int i) const {
    return (ToNetwork(word) >> (24 - 8 * i)) & 0xff;
  }

  bool operator==(const IPAddr& other) const { return word == other.word; }
  bool operator!=(const IPAddr& other) const { return word != other.word; }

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
};

// 0.0.0.0, every local address to a listener.
constexpr IPAddr IPADDR_ANY(0, 0, 0, 0);
// 127.0.0.1.
constexpr IPAddr LOCALHOST(127, 0, 0, 1);

#endif
