#ifndef NTYPES_IOEPOLLMUX_H
#define NTYPES_IOEPOLLMUX_H

#include <sys/epoll.h>

#include "ntypes/iomultiplexer.h"

// The daemon's multiplexer on Linux, built on epoll(7). It keeps the same
// contract as IOPollMux (see iopollmux.h): the same dispatch rules, the same
// ascending descriptor order among the descriptors ready in one call, the
// same freedom for callbacks to change any registration, and the same
// silence for exception workers alone. What differs is the cost: the kernel
// keeps the interest set, so a Poll costs what the ready descriptors cost,
// not what every registered one does, and a registration costs a system call
// only when it changes whether the descriptor is watched for reading or
// writing.
//
// Descriptors are watched level-triggered, as poll(2) watches them. At most
// `batch` ready descriptors are dispatched per call; the others stay ready
// and come in the next one. A descriptor must be unregistered before it is
// closed (the multiplexer contract). Only descriptors that epoll can watch
// (sockets, pipes, terminals) are reported: a regular file registered here
// is never called, where poll(2) would call it at once.
class IOEpollMux : public IOMultiplexer {
 public:
  // Room for descriptors 0 to size - 1. Failing to create the epoll
  // instance is fatal ("epoll_create1 failed"): a daemon without its loop
  // cannot serve.
  explicit IOEpollMux(int size);
  ~IOEpollMux() override;

  // Requires: 0 <= fd < size (fatal assertion "ioepollmux" otherwise).
  void Register(int fd, event what, IOWorker* worker) override;

  // As IOPollMux::Poll. epoll_wait failing with EFAULT or EINVAL is fatal;
  // an interrupting signal ends the call without dispatching.
  void Poll(int seconds, int milliseconds) override;

  enum { batch = 256 };

 private:
  void Watch(int fd);

  int epfd;
  unsigned* watched;  // per slot: the epoll events asked for, 0 = none
  int watching;       // slots with watched != 0
  struct epoll_event events[batch];
};

#endif
