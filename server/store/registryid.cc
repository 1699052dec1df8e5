/*
 * Fills an identity with kernel random bytes and converts it to hex text and back. Hex and FromHex
 * are inverses, which lets a database's mark carry the identity as text. All zeros means no
 * identity, so Make never returns that.
 */
#include "server/store/registryid.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

RegistryId RegistryId::Make() {
  RegistryId id;
  size_t got = 0;
  while (got < SIZE) {
    ssize_t n = getrandom(id.bytes + got, SIZE - got, 0);
    // An error leaves got short, which selects the fallback below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without the random source (never seen on Linux), the clock and the pid
  // still make two registries of one machine differ.
  if (got < SIZE || !id.Known()) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The bit set by | 1ull keeps the result nonzero whatever the clock reads.
    unsigned long long mix[2] = {
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
            static_cast<unsigned long long>(now.tv_nsec),
        static_cast<unsigned long long>(getpid()) | 1ull};
    memcpy(id.bytes, mix, SIZE);
  }
  return id;
}

Boolean RegistryId::Known() const {
  for (unsigned i = 0; i < SIZE; i++)
    if (bytes[i] != 0) return 1;
  return 0;
}

String RegistryId::Hex() const {
  static const char digits[] = "0123456789abcdef";
  String out;
  for (unsigned i = 0; i < SIZE; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

int RegistryId::FromHex(const StringBase& text) {
  if (text.Len() != 2 * SIZE) return -1;
  // Decoded aside, so a bad digit late in the text leaves bytes untouched.
  unsigned char out[SIZE];
  for (unsigned i = 0; i < 2 * SIZE; i++) {
    char c = text.Char(i);
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) return -1;
    // High half first: "a3" stores 0xa0, then ORs in 3 for 0xa3.
    if (i % 2 == 0)
      out[i / 2] = static_cast<unsigned char>(v << 4);
    else
      out[i / 2] |= static_cast<unsigned char>(v);
  }
  memcpy(bytes, out, SIZE);
  return 0;
}

bool RegistryId::operator==(const RegistryId& other) const {
  return memcmp(bytes, other.bytes, SIZE) == 0;
}
