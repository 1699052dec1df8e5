/*
 * Converts between dotted text and the network-order word. Parsing collects four ints and leaves
 * the byte order and the cut to 8 bits to the four-number constructor.
 */
#include "ntypes/ipaddr.h"

#include <stdio.h>
#include <stdlib.h>

void IPAddr::Set(const char* text) { Set(ConstString(text)); }

void IPAddr::Set(const StringBase& text) {
  ConstString rest(text), piece;
  int octets[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    // Running out of pieces leaves the remaining octets at 0.
    if (rest.ChopLine(piece, '.') < 0) break;
    octets[i] = piece.ToInt();
  }
  *this = IPAddr(octets[0], octets[1], octets[2], octets[3]);
}

char* IPAddr::GetLong(char* buffer) const {
  if (buffer == nullptr) buffer = static_cast<char*>(malloc(16));
  snprintf(buffer, 16, "%u.%u.%u.%u", Octet(0), Octet(1), Octet(2), Octet(3));
  return buffer;
}

void IPAddr::GetLong(String& text) const {
  char dotted[16];
  text = GetLong(dotted);
}

String IPAddr::GetLong() const {
  char dotted[16];
  return String(GetLong(dotted));
}

char* IPAddr::GetPtr(char* buffer) const {
  // The longest name takes 15 + 13 characters and the terminator, 29 bytes in all.
  if (buffer == nullptr) buffer = static_cast<char*>(malloc(32));
  snprintf(buffer, 32, "%u.%u.%u.%u.in-addr.arpa", Octet(3), Octet(2),
           Octet(1), Octet(0));
  return buffer;
}
