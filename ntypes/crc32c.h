#ifndef NTYPES_CRC32C_H
#define NTYPES_CRC32C_H

#include <stddef.h>
#include <stdint.h>

// The CRC-32C (Castagnoli) checksum of bytes, as iSCSI and ext4 use it: a
// record whose checksum does not match was torn or damaged. Pass the result
// of one call as `crc` of the next to checksum pieces as if they were one;
// start with 0.
uint32_t Crc32c(uint32_t crc, const void* data, size_t len);

#endif
