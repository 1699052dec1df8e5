#ifndef NTYPES_IOMULTIPLEXER_H
#define NTYPES_IOMULTIPLEXER_H

class IOWorker;

// The registration tables of an event loop: for every descriptor slot, the
// worker to call when it is readable, writable, or reports an exceptional
// condition. How the loop waits is left to the derived class (IOPollMux).
//
// The multiplexer never owns its workers. A worker that goes away clears its
// registrations first; a descriptor is unregistered before it is closed.
class IOMultiplexer {
 public:
  enum event { event_read = 0, event_write = 1, event_except = 2 };

  // Tables for descriptors 0 to size - 1, every entry empty.
  explicit IOMultiplexer(int size);
  virtual ~IOMultiplexer();

  // Makes `worker` the descriptor's worker for `what`; a null worker clears
  // the entry. Requires: 0 <= fd < size (a fatal assertion otherwise).
  virtual void Register(int fd, event what, IOWorker* worker) = 0;

  // Waits up to seconds * 1000 + milliseconds for readiness and calls the
  // workers of the descriptors that are ready.
  virtual void Poll(int seconds, int milliseconds) = 0;

  // Calls Except() of the descriptor's exception worker at once, if it has
  // one. Requires: 0 <= fd < size.
  virtual void ForceException(int fd);

  int Size() const { return size; }

 protected:
  int size;
  IOWorker** readers;
  IOWorker** writers;
  IOWorker** exceptors;

 private:
  IOMultiplexer(const IOMultiplexer&) = delete;
  IOMultiplexer& operator=(const IOMultiplexer&) = delete;
};

#endif
