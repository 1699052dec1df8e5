#include "ntypes/ipaddr.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static IPAddr MakeLocalhost6() {
  unsigned char bytes[16] = {0};
  bytes[15] = 1;
  return IPAddr::FromV6(bytes);
}

const IPAddr LOCALHOST6 = MakeLocalhost6();

IPAddr IPAddr::FromV6(const unsigned char bytes[16]) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0xff, 0xff};
  IPAddr address;
  if (memcmp(bytes, mapped, sizeof mapped) == 0) {
    memcpy(&address.word, bytes + 12, 4);
    return address;
  }
  memcpy(address.six, bytes, 16);
  address.v6 = true;
  return address;
}

Boolean IPAddr::LooksV6(const StringBase& text) {
  for (unsigned i = 0; i < text.Len(); i++)
    if (text.Char(i) == ':') return 1;
  return 0;
}

int IPAddr::Set(const char* text) { return Set(ConstString(text)); }

int IPAddr::Set(const StringBase& text) {
  if (LooksV6(text)) {
    *this = IPAddr();
    const char* from = reinterpret_cast<const char*>(text.TouChars());
    int length = static_cast<int>(text.Len());
    if (length >= 2 && from[0] == '[' && from[length - 1] == ']') {
      from++;
      length -= 2;
    }
    char literal[64];
    if (length <= 0 || length >= static_cast<int>(sizeof literal)) return -1;
    memcpy(literal, from, length);
    literal[length] = 0;
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, literal, bytes) != 1) return -1;
    *this = FromV6(bytes);
    return 0;
  }
  ConstString rest(text), piece;
  int octets[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    if (rest.ChopLine(piece, '.') < 0) break;
    octets[i] = piece.ToInt();
  }
  *this = IPAddr(octets[0], octets[1], octets[2], octets[3]);
  return 0;
}

void IPAddr::GetBytes(unsigned char bytes[16]) const {
  if (v6) {
    memcpy(bytes, six, 16);
    return;
  }
  memset(bytes, 0, 10);
  bytes[10] = bytes[11] = 0xff;
  memcpy(bytes + 12, &word, 4);
}

unsigned IPAddr::Hash() const {
  if (!v6) return word;
  // FNV-1a over the 16 bytes: every byte counts.
  unsigned h = 2166136261u;
  for (unsigned char b : six) h = (h ^ b) * 16777619u;
  return h;
}

Boolean IPAddr::IsAny() const {
  if (!v6) return word == 0;
  for (unsigned char b : six)
    if (b != 0) return 0;
  return 1;
}

IPAddr IPAddr::Loopback() const { return v6 ? LOCALHOST6 : LOCALHOST; }

bool IPAddr::operator==(const IPAddr& other) const {
  if (v6 != other.v6) return false;
  if (!v6) return word == other.word;
  return memcmp(six, other.six, 16) == 0;
}

char* IPAddr::GetLong(char* buffer) const {
  if (buffer == nullptr) buffer = static_cast<char*>(malloc(TEXT_SIZE));
  if (v6) {
    if (inet_ntop(AF_INET6, six, buffer, TEXT_SIZE) == nullptr) buffer[0] = 0;
    return buffer;
  }
  snprintf(buffer, 16, "%u.%u.%u.%u", Octet(0), Octet(1), Octet(2), Octet(3));
  return buffer;
}

void IPAddr::GetLong(String& text) const {
  char dotted[TEXT_SIZE];
  text = GetLong(dotted);
}

String IPAddr::GetLong() const {
  char dotted[TEXT_SIZE];
  return String(GetLong(dotted));
}

char* IPAddr::GetPtr(char* buffer) const {
  if (buffer == nullptr) buffer = static_cast<char*>(malloc(32));
  if (v6) {
    buffer[0] = 0;
    return buffer;
  }
  snprintf(buffer, 32, "%u.%u.%u.%u.in-addr.arpa", Octet(3), Octet(2),
           Octet(1), Octet(0));
  return buffer;
}

int SplitHostPort(const StringBase& text, String& host, String& port) {
  const char* at = reinterpret_cast<const char*>(text.TouChars());
  int length = static_cast<int>(text.Len());
  host = ConstString("");
  port = ConstString("");
  if (length > 0 && at[0] == '[') {
    int close = 1;
    while (close < length && at[close] != ']') close++;
    if (close == length) return -1;
    host = String(at + 1, static_cast<unsigned>(close - 1));
    if (close + 1 == length) return 0;
    if (at[close + 1] != ':') return -1;
    port = String(at + close + 2, static_cast<unsigned>(length - close - 2));
    return 1;
  }
  int colons = 0, last = -1;
  for (int i = 0; i < length; i++)
    if (at[i] == ':') {
      colons++;
      last = i;
    }
  if (colons != 1) {
    host = String(at, static_cast<unsigned>(length));
    return 0;
  }
  host = String(at, static_cast<unsigned>(last));
  port = String(at + last + 1, static_cast<unsigned>(length - last - 1));
  return 1;
}
