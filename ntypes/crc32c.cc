/*
 * Computes the checksum a byte at a time from a table built once at start-up.
 */
#include "ntypes/crc32c.h"

namespace {

// The reflected polynomial 0x1EDC6F41.
const uint32_t POLY = 0x82F63B78u;

struct Table {
  uint32_t entry[256];
  Table() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
      entry[i] = c;
    }
  }
};

const Table table;

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Undoes the inversion that ended the previous call, so chained pieces continue one register.
  crc = ~crc;
  while (len-- > 0) crc = table.entry[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
