// libFuzzer's entry point for the target in fuzz/targets.h.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzJournal(data, size);
}
