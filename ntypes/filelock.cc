/*
 * Takes a write lock without waiting, and on a conflict asks the system who holds it.
 */
#include "ntypes/filelock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int LockFile(const String& path, pid_t& owner) {
  owner = 0;
  int fd = open(path.Chars(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The zeroed l_start and l_len make the lock cover the whole file, however long.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) == 0) return fd;
  int reason = errno;
  struct flock held = {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  if ((reason == EACCES || reason == EAGAIN) &&
      fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK)
    owner = held.l_pid;
  close(fd);
  errno = reason;
  return -1;
}
