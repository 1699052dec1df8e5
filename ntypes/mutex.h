#ifndef NTYPES_MUTEX_H
#define NTYPES_MUTEX_H

// The library's lock class. Both programs run on one thread and no operation
// takes a lock, so a Mutex holds nothing and does nothing; it exists so that
// code written against the library's interface keeps compiling.
class Mutex {
 public:
  Mutex() {}
  virtual ~Mutex() {}

 private:
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
};

#endif
