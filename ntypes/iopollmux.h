#ifndef NTYPES_IOPOLLMUX_H
#define NTYPES_IOPOLLMUX_H

#include <poll.h>

#include "ntypes/iomultiplexer.h"

// The multiplexer of the daemon's single-threaded loop, built on poll(2).
// Registration is a table store; each Poll rebuilds its pollfd array from the
// slots below `count`, so its cost grows with the highest descriptor that
// holds a read or write worker, and shrinks again when high ones go away.
// Exception workers are called for errors and hang-ups of descriptors that
// are polled for reading or writing; alone they keep nothing polled.
class IOPollMux : public IOMultiplexer {
 public:
  // Room for descriptors 0 to size - 1. The daemon passes the process's limit
  // on open descriptors, so every descriptor it can hold has a slot.
  explicit IOPollMux(int size);
  ~IOPollMux() override;

  // Requires: 0 <= fd < size (fatal assertion "iopollmux" otherwise).
  void Register(int fd, event what, IOWorker* worker) override;

  // Waits up to seconds * 1000 + milliseconds for readiness; with nothing
  // registered it sleeps that long. Then, in ascending descriptor order, calls
  // at most one worker per ready descriptor:
  //   error, hang-up or invalid descriptor, with an exception worker: Except();
  //   else writable, with a write worker: Write();
  //   else readable, error or hang-up, with a read worker: Read().
  // So a descriptor ready both ways is written now and read on the next call.
  // The tables are looked up afresh for every descriptor, so a callback may
  // register, unregister or delete any worker, itself included, and a worker
  // cleared earlier in the same call is not called.
  // poll(2) failing with EFAULT or EINVAL is fatal; an interrupting signal
  // ends the call without dispatching.
  void Poll(int seconds, int milliseconds) override;

 private:
  struct pollfd* pollfds;
  int count;  // one more than the highest slot that may hold a read or write worker
};

#endif
