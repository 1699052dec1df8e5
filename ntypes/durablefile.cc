/*
 * Makes file changes survive a power loss by flushing in a fixed order: the data first, then the
 * new name, then the directory that records it. The rename and link paths share two helpers, one
 * that opens a path just to fsync it and one that finds the directory to flush. Cleanup after a
 * failure keeps errno, so the caller sees the first error.
 */
#include "ntypes/durablefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

int FlushPath(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // close may change errno, so the reason fsync gave is kept across it.
  int reason = errno;
  close(fd);
  errno = reason;
  return rc;
}

}  // namespace

int SyncDirectoryOf(const String& path) {
  String dir(path);
  unsigned slash = dir.Findr('/');
  // For "a/b/c" the slash is at 3 and "a/b" remains; for "/c" it is at 0, where cutting would
  // leave an empty path.
  if (slash == StringBase::NOT_FOUND)
    dir = ".";
  else if (slash == 0)
    dir = "/";
  else
    dir.Left(slash);
  return FlushPath(dir.Chars(), O_RDONLY | O_DIRECTORY);
}

int DurableRename(const String& from, const String& to) {
  if (FlushPath(from.Chars(), O_RDONLY) < 0) return -1;
  if (rename(from.Chars(), to.Chars()) < 0) return -1;
  return SyncDirectoryOf(to);
}

int DurableLink(const String& from, const String& to) {
  if (FlushPath(from.Chars(), O_RDONLY) < 0) return -1;
  if (link(from.Chars(), to.Chars()) < 0) {
    if (errno == EEXIST) return -1;
    // A file system without hard links: the rename, unless something came
    // to the name in the meantime.
    if (access(to.Chars(), F_OK) == 0) {
      errno = EEXIST;
      return -1;
    }
    if (rename(from.Chars(), to.Chars()) < 0) return -1;
    return SyncDirectoryOf(to);
  }
  // The new name is made durable before the old one goes, so a power loss between the two steps
  // cannot lose both.
  if (SyncDirectoryOf(to) < 0) return -1;
  unlink(from.Chars());
  return 0;
}

int WriteFileDurably(const String& path, const StringBase& contents,
                     int mode) {
  String fresh = path + ".new";
  int fd = open(fresh.Chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const unsigned char* p = contents.TouChars();
  size_t left = contents.Len();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      int reason = n == 0 ? EIO : errno;
      close(fd);
      unlink(fresh.Chars());
      errno = reason;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) < 0) {
    int reason = errno;
    close(fd);
    unlink(fresh.Chars());
    errno = reason;
    return -1;
  }
  close(fd);
  if (rename(fresh.Chars(), path.Chars()) < 0) {
    int reason = errno;
    unlink(fresh.Chars());
    errno = reason;
    return -1;
  }
  return SyncDirectoryOf(path);
}

int CopyFile(const String& from, const String& to) {
  int in = open(from.Chars(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to.Chars(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int reason = errno;
    close(in);
    errno = reason;
    return -1;
  }
  char buffer[1 << 16];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) rc = -1;
      break;
    }
    // A write may take part of the block: if 60 of 100 bytes go, the next call starts at buffer +
    // 60 with 40 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        rc = -1;
        break;
      }
      done += w;
    }
    // The break above leaves just the inner loop; this one ends the copy.
    if (rc < 0) break;
  }
  if (rc == 0 && fsync(out) < 0) rc = -1;
  int reason = errno;
  close(in);
  close(out);
  if (rc < 0) {
    unlink(to.Chars());
    errno = reason;
  }
  return rc;
}
