/*
 * The interposed file calls of the recording library (see shim.h). Each
 * call on something outside the watched directory goes straight to the
 * system; each one that changes the watched directory or a file in it is
 * one event, made under the lock around the real call.
 *
 * A descriptor is known by its inode (one fstat per call), not by watching
 * open, dup and close: a descriptor inherited across exec, duplicated or
 * made by an interface the library does not see is still recognised.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/powerloss/shim.h"

#ifndef RENAME_EXCHANGE
/* Fallbacks for headers that lack these kernel constants. pl_rename tests them to tell an exchange
   or a whiteout from a plain rename. */
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef RENAME_WHITEOUT
#define RENAME_WHITEOUT (1 << 2)
#endif
#ifndef RWF_DSYNC
/* pl_write reads the two sync bits to learn that a write must be followed by a flush event, and
   pl_write_offset reads RWF_APPEND to find where the bytes land. */
#define RWF_DSYNC 0x2
#endif
#ifndef RWF_SYNC
#define RWF_SYNC 0x4
#endif
#ifndef RWF_APPEND
#define RWF_APPEND 0x10
#endif

/* Room for an encoded name at its longest: one byte can become three characters, so 256 * 3 + 1 =
   769 bytes with the final zero. */
typedef char pl_name[PL_NAME_MAX * 3 + 1];

/* The id that the record uses for a slot. A slot of -1 gives 0, so callers can pass on a failed
   lookup, or a full table, without a test of their own. */
static long pl_id(int slot) { return slot >= 0 ? pl_sh->files[slot].id : 0; }

/* Whether the record still knows the file of fd as slot: it may lose its
 * last name to another process between pl_classify_fd and the lock. */
static int pl_still(int slot, int fd) {
  /* A slot can be retired and then taken by another file, so being in use is not enough: device
     and inode must match too. Call it with the lock held, or the answer can be stale before it is
     used. */
  struct stat st;
  return pl_sys_fstat(fd, &st) == 0 && pl_sh->files[slot].used &&
         pl_sh->files[slot].ino == (unsigned long long)st.st_ino &&
         pl_sh->files[slot].dev == (unsigned long long)st.st_dev;
}

/* ---- open ---- */

static int pl_is_watched_dir(int dirfd, const char* path) {
  /* Flags of 0 follow symbolic links, so the directory is recognised by device and inode whatever
     path leads to it. */
  struct stat st;
  return pl_sys_fstatat(dirfd, path, &st, 0) == 0 && S_ISDIR(st.st_mode) &&
         (unsigned long long)st.st_dev == pl_sh->dir_dev &&
         (unsigned long long)st.st_ino == pl_sh->dir_ino;
}

/* Shared by all the open and creat entry points below. An open is an event in two cases: it
   creates a name in the directory, or it empties a regular file there. Other opens pass through,
   and pl_classify_fd recognises their descriptors later by inode. */
static int pl_open(int dirfd, const char* path, int flags, int mode) {
  if (!pl_active()) return (int)pl_sys_openat(dirfd, path, flags, mode);
  pl_enter();
  pl_name name;
  /* O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a plain open of the
     directory must not match. The file would have no name to record, hence the unsupported event,
     but the open itself still goes ahead. */
  if ((flags & O_TMPFILE) == O_TMPFILE && pl_is_watched_dir(dirfd, path)) {
    pl_lock();
    pl_unsupported(0, "-", "tmpfile");
    pl_unlock();
  }
  /* The flag test comes first so that an ordinary open needs no path lookup. */
  if ((flags & (O_CREAT | O_TRUNC)) == 0 ||
      !pl_watched_name(dirfd, path, name)) {
    pl_leave();
    return (int)pl_sys_openat(dirfd, path, flags, mode);
  }
  pl_lock();
  struct stat st;
  /* Tested under the lock: otherwise another process of the run could create or remove the name
     before the real open, and the event would be of the wrong kind. */
  int exists = pl_sys_fstatat(dirfd, path, &st, 0) == 0;
  int creating = !exists && (flags & O_CREAT);
  /* O_CREAT on a file that exists changes nothing by itself, so an existing file matters here just
     when it is cut, which needs O_TRUNC and a writable access mode. */
  int truncating = exists && S_ISREG(st.st_mode) && (flags & O_TRUNC) &&
                   (flags & O_ACCMODE) != O_RDONLY;
  int slot = truncating ? pl_file_for_path(dirfd, path, name, &st) : -1;
  if (!creating && slot < 0) {
    pl_unlock();
    pl_leave();
    return (int)pl_sys_openat(dirfd, path, flags, mode);
  }
  struct pl_event ev;
  /* The event must begin before the real open: at the stop index pl_begin does not return, and the
     directory is then left as it was before this call. */
  pl_begin(&ev, creating ? PL_KIND_CREATE : PL_KIND_TRUNC, pl_id(slot), name,
           creating ? "" : "0");
  long fd = pl_sys_openat(dirfd, path, flags, mode);
  int err = errno;
  /* The inode of a new file is known only once the open has made it, so the slot, the id and the
     fields are filled in here, between pl_begin and pl_finish. */
  if (fd >= 0 && creating) {
    struct stat made;
    pl_sys_fstat((int)fd, &made);
    slot = pl_new_file(made.st_dev, made.st_ino);
    ev.id = pl_id(slot);
    snprintf(ev.fields, sizeof ev.fields, "%llu %llu",
             (unsigned long long)made.st_dev, (unsigned long long)made.st_ino);
  } else if (fd >= 0) {
    /* Size 0 becomes the smallest size since the last flush, which the file's next flush event
       will report. */
    pl_mark_truncated(slot, 0);
    strcpy(ev.fields, "0");
  }
  pl_finish(&ev, fd, err);
  pl_unlock();
  pl_leave();
  /* Unlocking and leaving may change errno, so the value from the real open is put back last. */
  errno = err;
  return (int)fd;
}

/* The mode may be read from the variable arguments only when the flags say the caller passed one;
   reading a missing argument is undefined. */
static int pl_mode(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? va_arg(args, int)
             : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = pl_mode(flags, args);
  va_end(args);
  return pl_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = pl_mode(flags, args);
  va_end(args);
  return pl_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = pl_mode(flags, args);
  va_end(args);
  return pl_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = pl_mode(flags, args);
  va_end(args);
  return pl_open(dirfd, path, flags, mode);
}

/* What fortified callers use (GDBM among them). */
int __open_2(const char* path, int flags) {
  /* These entry points take no mode argument, so 0 is passed on. */
  return pl_open(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return pl_open(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return pl_open(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return pl_open(dirfd, path, flags, 0);
}

/* By definition the same as open with these three flags, so it can give either a create or a
   truncate event. */
int creat(const char* path, mode_t mode) {
  return pl_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, (int)mode);
}
int creat64(const char* path, mode_t mode) {
  return pl_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, (int)mode);
}

/* ---- writes ---- */

static int pl_flush_fd(int fd);

/* A write of `want` bytes through fd, done by `call` with a and b: offset
 * is where it writes, or -1 for the descriptor's position, and rwf the
 * RWF_ flags of pwritev2. */
typedef long (*pl_write_call)(int fd, const void* a, long b, long long c,
                              int d);

/* Where a write through fd lands: at offset, at the end of the file for an
 * appending descriptor, else at the descriptor's position. */
static long long pl_write_offset(int fd, int flags, long long offset,
                                 int rwf) {
  /* An appending write lands at the end of the file even when an offset was given: on Linux,
     pwrite at 0 through an O_APPEND descriptor of a 5000-byte file writes at 5000. */
  if ((flags & O_APPEND) || (rwf & RWF_APPEND)) {
    struct stat st;
    return pl_sys_fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
  }
  /* A negative offset stands for the descriptor's position; the seek by 0 from SEEK_CUR reads it
     without moving it. */
  return offset >= 0 ? offset : pl_sys_lseek(fd, 0, SEEK_CUR);
}

/* The common path of the write family: `call` does the real system call, while this function finds
   the file, computes the landing place, and records the event around it. `want` goes into the
   record as the size asked for and does not limit the call. */
static long pl_write(int fd, pl_write_call call, const void* a, long b,
                     long long want, long long offset, int rwf) {
  if (!pl_active()) return call(fd, a, b, offset, rwf);
  pl_enter();
  /* Done before taking the lock because pl_classify_fd may take the lock itself. That leaves a gap
     in which the file can be retired, which pl_still checks for below. */
  int slot = pl_classify_fd(fd);
  /* Both PL_FD_OTHER and PL_FD_DIR are negative, so this one test covers everything that is not a
     file of the directory. */
  if (slot < 0) {
    pl_leave();
    return call(fd, a, b, offset, rwf);
  }
  pl_lock();
  if (!pl_still(slot, fd)) {
    pl_unlock();
    pl_leave();
    return call(fd, a, b, offset, rwf);
  }
  int flags = (int)syscall(SYS_fcntl, fd, F_GETFL);
  pl_name name;
  pl_fd_name(fd, name);
  /* The lock keeps every other writer of the run out: the file's end and
   * the descriptor's position stay where they are until the call. */
  long long at = pl_write_offset(fd, flags, offset, rwf);
  struct pl_event ev;
  snprintf(ev.fields, sizeof ev.fields, "%lld %lld", at, want);
  /* The line begun here carries the size asked for. If the power fails at this index, that is what
     tells which write was about to happen. */
  pl_begin(&ev, PL_KIND_WRITE, pl_id(slot), name, ev.fields);
  long done = call(fd, a, b, offset, rwf);
  int err = errno;
  /* A write can be short, so the pages marked follow the bytes really written. With 10000 asked at
     offset 0 and 4096 done, just page 0 is marked. */
  if (done > 0)
    pl_mark_written(slot, (unsigned long long)at, (unsigned long long)done);
  /* Replaces the size asked for by the size done, with 0 for a failed write. */
  snprintf(ev.fields, sizeof ev.fields, "%lld %ld", at, done > 0 ? done : 0);
  pl_finish(&ev, done, err);
  pl_unlock();
  pl_leave();
  /* A write through a synchronous descriptor is flushed as it returns. */
  if (done > 0 && ((flags & O_DSYNC) || (rwf & (RWF_DSYNC | RWF_SYNC)))) {
    /* Must come after pl_unlock and pl_leave: pl_flush takes the lock again, and a thread still
       marked as inside would not be active, so the flush would go unrecorded. O_SYNC contains the
       O_DSYNC bit, so both kinds of descriptor get here. */
    pl_flush_fd(fd);
  }
  /* The flush may have set errno; the caller must see the value left by the write. */
  errno = err;
  return done;
}

static long pl_call_write(int fd, const void* buf, long n, long long off,
                          int rwf) {
  (void)off;
  (void)rwf;
  /* The call goes to the kernel by number: calling write() here would lead back into the
     interposed function. */
  return syscall(SYS_write, fd, buf, (size_t)n);
}
static long pl_call_pwrite(int fd, const void* buf, long n, long long off,
                           int rwf) {
  (void)rwf;
  return syscall(SYS_pwrite64, fd, buf, (size_t)n, off);
}
static long pl_call_writev(int fd, const void* iov, long cnt, long long off,
                           int rwf) {
  (void)off;
  (void)rwf;
  return syscall(SYS_writev, fd, iov, (int)cnt);
}
/* The kernel takes the offset of pwritev in two halves. */
static long pl_call_pwritev(int fd, const void* iov, long cnt, long long off,
                            int rwf) {
  /* Unsigned, so that the shift is well defined for an offset of -1 as well, which pwritev2 takes
     to mean the descriptor's position. */
  unsigned long long o = (unsigned long long)off;
  return syscall(SYS_pwritev2, fd, iov, (int)cnt, (unsigned long)o,
                 (unsigned long)(o >> 32), rwf);
}

/* The total asked for, used in the event. A zero or negative count gives 0, and judging the count
   is left to the kernel. */
static long long pl_iov_bytes(const struct iovec* iov, int cnt) {
  long long bytes = 0;
  for (int i = 0; i < cnt; i++) bytes += (long long)iov[i].iov_len;
  return bytes;
}

ssize_t write(int fd, const void* buf, size_t n) {
  return pl_write(fd, pl_call_write, buf, (long)n, (long long)n, -1, 0);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return pl_write(fd, pl_call_pwrite, buf, (long)n, (long long)n, off, 0);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  return pl_write(fd, pl_call_pwrite, buf, (long)n, (long long)n, off, 0);
}
/* The -1 makes pl_write_offset use the descriptor's position, as for write. */
ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  return pl_write(fd, pl_call_writev, iov, cnt, pl_iov_bytes(iov, cnt), -1,
                  0);
}
ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  return pl_write(fd, pl_call_pwritev, iov, cnt, pl_iov_bytes(iov, cnt), off,
                  0);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off_t off) {
  return pl_write(fd, pl_call_pwritev, iov, cnt, pl_iov_bytes(iov, cnt), off,
                  0);
}
/* The flags reach both the kernel and pl_write, so one call can append or be flushed without the
   descriptor being opened that way. */
ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off,
                 int flags) {
  return pl_write(fd, pl_call_pwritev, iov, cnt, pl_iov_bytes(iov, cnt), off,
                  flags);
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int cnt, off_t off,
                    int flags) {
  return pl_write(fd, pl_call_pwritev, iov, cnt, pl_iov_bytes(iov, cnt), off,
                  flags);
}

/* ---- sizes ---- */

int ftruncate(int fd, off_t length) {
  if (!pl_active()) return (int)syscall(SYS_ftruncate, fd, length);
  pl_enter();
  int slot = pl_classify_fd(fd);
  if (slot < 0) {
    pl_leave();
    return (int)syscall(SYS_ftruncate, fd, length);
  }
  pl_lock();
  pl_name name;
  pl_fd_name(fd, name);
  struct pl_event ev;
  snprintf(ev.fields, sizeof ev.fields, "%lld", (long long)length);
  /* The length goes out with pl_begin, before the file changes, so a stop at this index still says
     what cut was coming. */
  pl_begin(&ev, PL_KIND_TRUNC, pl_id(slot), name, ev.fields);
  int rc = (int)syscall(SYS_ftruncate, fd, length);
  int err = errno;
  if (rc == 0 && pl_sh->files[slot].used)
    pl_mark_truncated(slot, (unsigned long long)length);
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

/* Works by path, so the file is looked up by name instead of by descriptor. After the lookup the
   lock is held exactly when slot is not negative, and the code after the branch relies on that. */
int truncate(const char* path, off_t length) {
  if (!pl_active()) return (int)syscall(SYS_truncate, path, length);
  pl_enter();
  pl_name name;
  int rc;
  struct stat st;
  int slot = -1;
  if (pl_watched_name(AT_FDCWD, path, name)) {
    pl_lock();
    slot = pl_file_for_path(AT_FDCWD, path, name, &st);
    if (slot < 0) pl_unlock();
  }
  if (slot < 0) {
    rc = (int)syscall(SYS_truncate, path, length);
    pl_leave();
    return rc;
  }
  struct pl_event ev;
  snprintf(ev.fields, sizeof ev.fields, "%lld", (long long)length);
  pl_begin(&ev, PL_KIND_TRUNC, pl_id(slot), name, ev.fields);
  rc = (int)syscall(SYS_truncate, path, length);
  int err = errno;
  /* A length beyond the present end counts as well: pl_mark_truncated keeps the smallest length it
     is given. */
  if (rc == 0) pl_mark_truncated(slot, (unsigned long long)length);
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

int truncate64(const char* path, off_t length) {
  return truncate(path, length);
}

/* ---- flushes ---- */

static int pl_flush(int fd, long number) {
  /* Shared by fsync, fdatasync and the flush after a synchronous write; `number` picks the system
     call. */
  if (!pl_active()) return (int)syscall(number, fd);
  pl_enter();
  int what = pl_classify_fd(fd);
  if (what == PL_FD_OTHER) {
    pl_leave();
    return (int)syscall(number, fd);
  }
  /* Held across the real flush, so recorded writes of other processes wait. The pages marked by
     then are the ones the flush covers, and pl_record_flush reads them before new ones arrive. */
  pl_lock();
  struct pl_event ev;
  int rc, err;
  if (what == PL_FD_DIR) {
    /* A flush of the directory concerns names, not pages, so it has no file id and no fields. */
    pl_begin(&ev, PL_KIND_DIRFLUSH, 0, ".", "");
    rc = (int)syscall(number, fd);
    err = errno;
  } else if (!pl_still(what, fd)) {
    pl_unlock();
    pl_leave();
    return (int)syscall(number, fd);
  } else {
    pl_name name;
    pl_fd_name(fd, name);
    pl_begin(&ev, PL_KIND_FLUSH, pl_id(what), name, "");
    rc = (int)syscall(number, fd);
    err = errno;
    /* Pages are saved and the marks cleared only after a flush that succeeded. After a failure the
       marks stay, so the next successful flush still includes those pages. */
    if (rc == 0)
      pl_record_flush(&ev, what, fd);
    else
      strcpy(ev.fields, "0 -1 0 0");
  }
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

static int pl_flush_fd(int fd) { return pl_flush(fd, SYS_fdatasync); }

int fsync(int fd) { return pl_flush(fd, SYS_fsync); }
int fdatasync(int fd) { return pl_flush(fd, SYS_fdatasync); }

/* Flushes that reach files the record cannot name one by one. */
void sync(void) {
  /* The event is recorded before the real call, which is made whether or not the library is
     active. */
  if (pl_active()) {
    pl_enter();
    pl_lock();
    pl_unsupported(0, "-", "sync");
    pl_unlock();
    pl_leave();
  }
  syscall(SYS_sync);
}

int syncfs(int fd) {
  struct stat st;
  /* syncfs reaches a whole file system, so it matters when fd is on the directory's device, even
     if it refers to a file elsewhere. */
  if (pl_active() && pl_sys_fstat(fd, &st) == 0 &&
      (unsigned long long)st.st_dev == pl_sh->dir_dev) {
    pl_enter();
    pl_lock();
    pl_unsupported(0, "-", "syncfs");
    pl_unlock();
    pl_leave();
  }
  return (int)syscall(SYS_syncfs, fd);
}

/* ---- the directory ---- */

static int pl_rename(int olddir, const char* from, int newdir, const char* to,
                     unsigned flags) {
  /* The plain rename calls come here with flags 0. What is recorded depends on which ends lie in
     the directory: both give a rename, the source alone an unlink, the target alone an unsupported
     event. */
  if (!pl_active())
    return (int)syscall(SYS_renameat2, olddir, from, newdir, to, flags);
  pl_enter();
  pl_name a, b;
  int in_a = pl_watched_name(olddir, from, a);
  int in_b = pl_watched_name(newdir, to, b);
  struct stat sa, sb;
  int slot_a = -1, slot_b = -1;
  if (in_a || in_b) {
    pl_lock();
    /* Both lookups must precede the real call: afterwards the old name is gone and the file that
       was replaced can no longer be found by its path. */
    if (in_a) slot_a = pl_file_for_path(olddir, from, a, &sa);
    if (in_b) slot_b = pl_file_for_path(newdir, to, b, &sb);
    /* A missing slot for the source is accepted when the file comes from outside, since it then
       has none. In the other cases the lock is given back and the call passes through. */
    if (slot_a < 0 && !(in_b && !in_a)) {
      /* Not a regular file of the directory: nothing the record follows. */
      pl_unlock();
      in_a = in_b = 0;
    }
  }
  if (!in_a && !in_b) {
    pl_leave();
    return (int)syscall(SYS_renameat2, olddir, from, newdir, to, flags);
  }
  struct pl_event ev;
  if (flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) {
    pl_begin(&ev, PL_KIND_UNSUPPORTED, pl_id(slot_a), in_a ? a : b,
             "rename-exchange");
  } else if (in_a && in_b) {
    /* The fields are the new name and the id of the file it replaces, or 0 when the target name
       was free. */
    snprintf(ev.fields, sizeof ev.fields, "%s %ld", b, pl_id(slot_b));
    pl_begin(&ev, PL_KIND_RENAME, pl_id(slot_a), a, ev.fields);
  } else if (in_a) {
    /* Moved out: to the directory, its name is gone. */
    pl_begin(&ev, PL_KIND_UNLINK, pl_id(slot_a), a, "");
  } else {
    pl_begin(&ev, PL_KIND_UNSUPPORTED, 0, b, "moved-in");
  }
  int rc = (int)syscall(SYS_renameat2, olddir, from, newdir, to, flags);
  int err = errno;
  if (rc == 0 && !(flags & (RENAME_EXCHANGE | RENAME_WHITEOUT))) {
    /* A link count of 1 before the call means the replaced name was the file's last. When both
       names are links to one file, rename does nothing, so equal slots must not be retired. */
    if (in_b && slot_b >= 0 && slot_b != slot_a && sb.st_nlink == 1)
      pl_retire_file(slot_b);
    if (in_a && !in_b && slot_a >= 0 && sa.st_nlink == 1)
      pl_retire_file(slot_a);
  }
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

int rename(const char* from, const char* to) {
  return pl_rename(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int renameat(int olddir, const char* from, int newdir, const char* to) {
  return pl_rename(olddir, from, newdir, to, 0);
}
int renameat2(int olddir, const char* from, int newdir, const char* to,
              unsigned flags) {
  return pl_rename(olddir, from, newdir, to, flags);
}

static int pl_link(int olddir, const char* from, int newdir, const char* to,
                   int flags) {
  if (!pl_active())
    return (int)syscall(SYS_linkat, olddir, from, newdir, to, flags);
  pl_enter();
  pl_name a, b;
  int in_b = pl_watched_name(newdir, to, b);
  /* With AT_EMPTY_PATH the source is the descriptor itself and there is no path to look up, so the
     link is recorded as coming from outside. */
  int in_a = !(flags & AT_EMPTY_PATH) && pl_watched_name(olddir, from, a);
  /* Only a new name inside the directory is an event; a link made elsewhere from a watched file
     passes through. */
  if (!in_b) {
    pl_leave();
    return (int)syscall(SYS_linkat, olddir, from, newdir, to, flags);
  }
  pl_lock();
  struct stat sa;
  int slot_a = in_a ? pl_file_for_path(olddir, from, a, &sa) : -1;
  struct pl_event ev;
  if (slot_a >= 0) {
    pl_begin(&ev, PL_KIND_LINK, pl_id(slot_a), a, b);
  } else {
    pl_begin(&ev, PL_KIND_UNSUPPORTED, 0, b, "linked-in");
  }
  int rc = (int)syscall(SYS_linkat, olddir, from, newdir, to, flags);
  int err = errno;
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

int link(const char* from, const char* to) {
  return pl_link(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int linkat(int olddir, const char* from, int newdir, const char* to,
           int flags) {
  return pl_link(olddir, from, newdir, to, flags);
}

static int pl_unlink(int dir, const char* path, int flags) {
  if (!pl_active()) return (int)syscall(SYS_unlinkat, dir, path, flags);
  pl_enter();
  pl_name name;
  struct stat st;
  int slot = -1;
  /* Removing a subdirectory is passed through, as is removing anything that is not a regular file.
     As in truncate, the lock stays held only when a slot was found. */
  if (!(flags & AT_REMOVEDIR) && pl_watched_name(dir, path, name)) {
    pl_lock();
    slot = pl_file_for_path(dir, path, name, &st);
    if (slot < 0) pl_unlock();
  }
  if (slot < 0) {
    pl_leave();
    return (int)syscall(SYS_unlinkat, dir, path, flags);
  }
  struct pl_event ev;
  pl_begin(&ev, PL_KIND_UNLINK, pl_id(slot), name, "");
  int rc = (int)syscall(SYS_unlinkat, dir, path, flags);
  int err = errno;
  /* The status was read before the call, so a count of 1 means the last name has just gone. With a
     count of 2 the file keeps its slot and its unflushed pages. */
  if (rc == 0 && st.st_nlink == 1) pl_retire_file(slot);
  pl_finish(&ev, rc, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return rc;
}

int unlink(const char* path) { return pl_unlink(AT_FDCWD, path, 0); }
int unlinkat(int dir, const char* path, int flags) {
  return pl_unlink(dir, path, flags);
}
int remove(const char* path) {
  struct stat st;
  /* Looks at the entry itself: a symbolic link to a directory is unlinked like a file, and just a
     real directory goes to the rmdir form. */
  if (pl_sys_fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
  return pl_unlink(AT_FDCWD, path, 0);
}

/* ---- files made under a name the library chooses ---- */

static int pl_make_temp(char* pattern, int suffix, int flags) {
  static int (*real)(char*, int, int);
  /* mkostemps takes both a suffix length and flags, so this one function of the next library
     serves the whole family. It is looked up on first use. */
  if (real == NULL) real = (int (*)(char*, int, int))dlsym(RTLD_NEXT, "mkostemps");
  if (!pl_active()) return real(pattern, suffix, flags);
  pl_enter();
  pl_name name;
  if (!pl_watched_name(AT_FDCWD, pattern, name)) {
    pl_leave();
    return real(pattern, suffix, flags);
  }
  pl_lock();
  struct pl_event ev;
  /* The final name is not chosen yet, so the event starts with the pattern as the caller wrote it. */
  pl_begin(&ev, PL_KIND_CREATE, 0, name, "");
  int fd = real(pattern, suffix, flags);
  int err = errno;
  if (fd >= 0) {
    struct stat made;
    pl_sys_fstat(fd, &made);
    int slot = pl_new_file(made.st_dev, made.st_ino);
    ev.id = pl_id(slot);
    /* The call has written the chosen name into the pattern, so encoding it again gives the event
       its real name. */
    pl_watched_name(AT_FDCWD, pattern, ev.name);
    snprintf(ev.fields, sizeof ev.fields, "%llu %llu",
             (unsigned long long)made.st_dev, (unsigned long long)made.st_ino);
  }
  pl_finish(&ev, fd, err);
  pl_unlock();
  pl_leave();
  errno = err;
  return fd;
}

int mkstemp(char* pattern) { return pl_make_temp(pattern, 0, 0); }
int mkstemp64(char* pattern) { return pl_make_temp(pattern, 0, 0); }
int mkostemp(char* pattern, int flags) {
  return pl_make_temp(pattern, 0, flags);
}
int mkostemp64(char* pattern, int flags) {
  return pl_make_temp(pattern, 0, flags);
}
int mkstemps(char* pattern, int suffix) {
  return pl_make_temp(pattern, suffix, 0);
}
int mkstemps64(char* pattern, int suffix) {
  return pl_make_temp(pattern, suffix, 0);
}
int mkostemps(char* pattern, int suffix, int flags) {
  return pl_make_temp(pattern, suffix, flags);
}
int mkostemps64(char* pattern, int suffix, int flags) {
  return pl_make_temp(pattern, suffix, flags);
}

/* ---- changes the record cannot follow page by page ---- */

/* Marks a change to fd's file that the record cannot follow. */
static void pl_refuse(int fd, const char* what) {
  /* The event is made before the real call and does not tell whether that call then succeeded. */
  if (!pl_active()) return;
  pl_enter();
  int slot = pl_classify_fd(fd);
  if (slot >= 0) {
    pl_name name;
    pl_fd_name(fd, name);
    pl_lock();
    pl_unsupported(pl_id(slot), name, what);
    pl_unlock();
  }
  pl_leave();
}

/* Declares a per-function pointer `real` and fills it on first use with the next definition of the
   name after this library; a direct call would come back to the interposed function. */
#define PL_REAL(type, name, args) \
  static type(*real) args;        \
  if (real == NULL) real = (type(*) args)dlsym(RTLD_NEXT, name)

int fallocate(int fd, int mode, off_t offset, off_t length) {
  PL_REAL(int, "fallocate", (int, int, off_t, off_t));
  pl_refuse(fd, "fallocate");
  return real(fd, mode, offset, length);
}
int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}
int posix_fallocate(int fd, off_t offset, off_t length) {
  PL_REAL(int, "posix_fallocate", (int, off_t, off_t));
  pl_refuse(fd, "fallocate");
  return real(fd, offset, length);
}
int posix_fallocate64(int fd, off_t offset, off_t length) {
  return posix_fallocate(fd, offset, length);
}
/* Just the output descriptor is checked, since the input file is read and not changed. */
ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                        size_t n, unsigned flags) {
  PL_REAL(ssize_t, "copy_file_range",
          (int, off_t*, int, off_t*, size_t, unsigned));
  pl_refuse(out, "copy_file_range");
  return real(in, in_off, out, out_off, n, flags);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t n) {
  PL_REAL(ssize_t, "sendfile", (int, int, off_t*, size_t));
  pl_refuse(out, "sendfile");
  return real(out, in, offset, n);
}
ssize_t sendfile64(int out, int in, off_t* offset, size_t n) {
  /* Goes through sendfile above, so the change is marked once. */
  return sendfile(out, in, offset, n);
}
