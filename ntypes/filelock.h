#ifndef NTYPES_FILELOCK_H
#define NTYPES_FILELOCK_H

#include <sys/types.h>

#include "ntypes/string.h"

// An exclusive lock on a file, held for the life of the process that took
// it: only one process at a time may own what the file stands for (an
// installation's registry). A POSIX record lock, so a child forked by the
// owner neither holds it nor can let it go, and the system drops it when
// the owner ends however it ends. The descriptor is close-on-exec: a
// program that executes itself again takes the lock again.
//
// Returns the descriptor (>= 0) that holds the lock; or -1 with errno, and
// `owner` the pid of the process that holds it (0 when the failure was
// another, such as a directory that cannot be written).
int LockFile(const String& path, pid_t& owner);

#endif
