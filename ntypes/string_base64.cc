// Base64 as values, access lists and digests travel in requests, answers,
// database records and the replication stream: String::PemEncode and
// String::PemDecode, in place.

#include "ntypes/string.h"

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void String::PemEncode() {
  if (len == 0) return;
  unsigned groups = len / 3, rest = len % 3;
  unsigned encoded = (groups + (rest != 0)) * 4;
  EnsureFreeOnEnd(encoded - len);
  unsigned char* t = Bytes();
  // Encode from the back: a group's four characters land at or after its own
  // three bytes and after every earlier group's, so nothing unread is lost.
  if (rest != 0) {
    unsigned i = groups * 3, o = groups * 4;
    unsigned b0 = t[i], b1 = rest == 2 ? t[i + 1] : 0;
    t[o] = base64_alphabet[b0 >> 2];
    t[o + 1] = base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    t[o + 2] = rest == 2 ? base64_alphabet[(b1 & 15) << 2] : '=';
    t[o + 3] = '=';
  }
  for (unsigned g = groups; g-- > 0;) {
    unsigned i = g * 3, o = g * 4;
    unsigned b0 = t[i], b1 = t[i + 1], b2 = t[i + 2];
    t[o] = base64_alphabet[b0 >> 2];
    t[o + 1] = base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    t[o + 2] = base64_alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    t[o + 3] = base64_alphabet[b2 & 63];
  }
  len = encoded;
  Terminate();
  hash = 0;
}

// The value of each byte in the base64 alphabet, -1 for every other byte.
struct Base64Values {
  signed char value[256];
  Base64Values() {
    memset(value, -1, sizeof(value));
    for (int i = 0; i < 64; i++)
      value[static_cast<unsigned char>(base64_alphabet[i])] = i;
  }
};

void String::PemDecode() {
  static const Base64Values table;
  unsigned char* t = Bytes();
  unsigned out = 0, bits = 0, pending = 0;
  // Never overtakes the reader: four characters give at most three bytes.
  for (unsigned i = 0; i < len; i++) {
    int v = table.value[t[i]];
    if (v < 0) continue;
    pending = (pending << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      t[out++] = static_cast<unsigned char>(pending >> bits);
      pending &= (1u << bits) - 1;
    }
  }
  len = out;
  Terminate();
  hash = 0;
}
