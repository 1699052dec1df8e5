#ifndef NTYPES_IOWORKER_H
#define NTYPES_IOWORKER_H

// An object that wants to hear about one descriptor. It registers itself with
// the process's multiplexer for reading, writing or exceptional conditions,
// and the multiplexer's Poll calls the matching operation when the descriptor
// is ready. The worker keeps no data here; the callbacks do nothing unless a
// derived class overrides them.
//
// The multiplexer stores only a pointer: a worker must clear its
// registrations before it goes away, and may do so (and delete itself) from
// inside one of its own callbacks.
class IOWorker {
 public:
  virtual ~IOWorker() {}

  // The descriptor is readable, has hung up or reports an error (the last two
  // only when no exception worker is registered for it).
  virtual void Read() {}

  // The descriptor can take more output.
  virtual void Write() {}

  // The descriptor reports an error or a hang-up and this worker is its
  // exception worker.
  virtual void Except() {}
};

#endif
