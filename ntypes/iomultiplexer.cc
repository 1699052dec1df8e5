/*
 * Owns the three per-descriptor worker tables, which start zero-filled so that no slot has a
 * worker.
 */
#include "ntypes/iomultiplexer.h"

#include "ntypes/fatal.h"
#include "ntypes/ioworker.h"

// this->size is the clamped member, not the parameter: a size of -1 gives empty tables.
IOMultiplexer::IOMultiplexer(int size)
    : size(size > 0 ? size : 0),
      readers(new IOWorker*[this->size]()),
      writers(new IOWorker*[this->size]()),
      exceptors(new IOWorker*[this->size]()) {}

IOMultiplexer::~IOMultiplexer() {
  delete[] readers;
  delete[] writers;
  delete[] exceptors;
}

void IOMultiplexer::ForceException(int fd) {
  ASSERT(fd >= 0 && fd < size, "iomultiplexer");
  if (exceptors[fd] != nullptr) exceptors[fd]->Except();
}
