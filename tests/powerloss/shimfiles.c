/*
 * Which files the recording library watches and what the record knows of
 * each: the names of the watched directory, the table of its files with
 * the pages written since each one's last flush, and the flushes. See
 * shim.h.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/powerloss/shim.h"

/* Descriptors found to lie outside the watched directory, by inode, so
 * that a program's writes to its other files need one fstat, not a
 * readlink as well. */
#define PL_FD_CACHE 1024
/* Indexed by descriptor number. An entry counts only while device and inode still match, so a
   number that is closed and reused for another file is looked up afresh. */
static struct {
  unsigned long long dev, ino;
} pl_other[PL_FD_CACHE];

/* ---- names ---- */

void pl_encode(const char* name, char* out) {
  /* Space, control bytes, bytes from 0x7f up and the percent sign are escaped, so a name cannot
     break the space-separated fields of a line: "a b" becomes "a%20b". The output needs up to
     three times the length plus one. */
  static const char hex[] = "0123456789ABCDEF";
  char* o = out;
  for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
    if (*p <= ' ' || *p >= 0x7f || *p == '%') {
      *o++ = '%';
      *o++ = hex[*p >> 4];
      *o++ = hex[*p & 15];
    } else {
      *o++ = (char)*p;
    }
  }
  *o = 0;
}

/* The entry `full` (an absolute path; `resolved` when its directory part
 * is resolved already) names in the watched directory: 1 with the encoded
 * name in out, else 0. */
static int pl_name_in_dir(char* full, int resolved, char* out) {
  /* Requires a slash in `full`. The last component is not resolved, so a symbolic link in the
     directory counts as an entry itself. A trailing slash, "." and ".." name no entry and give 0. */
  size_t len = strlen(full);
  if (len == 0 || full[len - 1] == '/') return 0;
  char* slash = strrchr(full, '/');
  const char* name = slash + 1;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
      strlen(name) >= PL_NAME_MAX)
    return 0;
  char real[PATH_MAX];
  *slash = 0;
  /* For an entry of the root the cut leaves an empty string, so "/" is put in its place. The slash
     is restored before returning, leaving the caller's buffer as it was. */
  const char* parent = slash == full ? "/" : full;
  int inside = resolved ? strcmp(parent, pl_sh->dir) == 0
                        : realpath(parent, real) != NULL &&
                              strcmp(real, pl_sh->dir) == 0;
  *slash = '/';
  if (inside) pl_encode(name, out);
  return inside;
}

/* Makes the path absolute by joining it to the working directory or to the directory behind dirfd,
   then leaves the test to pl_name_in_dir. Empty, unreadable or overlong input gives 0, so the
   caller treats it as unwatched. */
int pl_watched_name(int dirfd, const char* path, char* out) {
  if (path == NULL || path[0] == 0) return 0;
  char full[PL_PATH_MAX * 2];
  if (path[0] == '/') {
    if (strlen(path) >= sizeof full) return 0;
    strcpy(full, path);
  } else {
    long n;
    if (dirfd == AT_FDCWD) {
      n = syscall(SYS_getcwd, full, PL_PATH_MAX);
      if (n <= 0) return 0;
      /* The system call returns a length that includes the final zero, so the length is measured
         again before the slash is put there. */
      n = (long)strlen(full);
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      n = syscall(SYS_readlinkat, AT_FDCWD, link, full, PL_PATH_MAX - 1);
      if (n <= 0) return 0;
      /* readlink does not end its result with a zero; the buffer size passed above leaves room for
         this one. */
      full[n] = 0;
    }
    if ((size_t)n + 1 + strlen(path) >= sizeof full) return 0;
    full[n] = '/';
    strcpy(full + n + 1, path);
  }
  return pl_name_in_dir(full, 0, out);
}

void pl_fd_name(int fd, char* out) {
  char link[64], full[PL_PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, full, sizeof full - 1);
  /* Failure to read the link, and a file that lies elsewhere, both end in "-", which
     pl_classify_fd takes as outside. */
  if (n > 0) {
    full[n] = 0;
    /* The kernel gives the path resolved. */
    if (full[0] == '/' && pl_name_in_dir(full, 1, out)) return;
  }
  strcpy(out, "-");
}

/* ---- files ---- */

int pl_file_of(unsigned long long dev, unsigned long long ino) {
  for (int i = 0; i < PL_MAX_FILES; i++) {
    struct pl_file* f = &pl_sh->files[i];
    /* A retired slot keeps its old device and inode, so `used` has to be tested as well. */
    if (f->used && f->ino == ino && f->dev == dev) return i;
  }
  return -1;
}

int pl_new_file(unsigned long long dev, unsigned long long ino) {
  for (int i = 0; i < PL_MAX_FILES; i++) {
    struct pl_file* f = &pl_sh->files[i];
    if (f->used) continue;
    f->used = 1;
    /* Slots are reused but the id counter only goes up, so a new file in an old slot is told apart
       from its predecessor. */
    f->id = ++pl_sh->next_file_id;
    f->dev = dev;
    f->ino = ino;
    f->min_size = PL_NO_SIZE;
    /* The bits are not cleared here: this relies on pl_clear_written having emptied the slot when
       its last file was retired. */
    f->lo = f->hi = 0;
    return i;
  }
  pl_unsupported(0, "-", "too-many-files");
  return -1;
}

static void pl_clear_written(struct pl_file* f) {
  /* Clears just the words that overlap [lo, hi). With lo 70 and hi 130 these are words 1 and 2,
     since (130 + 63) / 64 is 3. Bits outside the range must be zero for this to be enough. */
  for (unsigned long long w = f->lo / 64; w < (f->hi + 63) / 64; w++)
    f->bits[w] = 0;
  f->lo = f->hi = 0;
}

void pl_retire_file(int slot) {
  struct pl_file* f = &pl_sh->files[slot];
  pl_clear_written(f);
  f->used = 0;
}

void pl_mark_written(int slot, unsigned long long offset,
                     unsigned long long length) {
  struct pl_file* f = &pl_sh->files[slot];
  /* Returns early because offset + length - 1 would wrap below zero for an empty write at 0. */
  if (length == 0) return;
  unsigned long long first = offset / PL_PAGE;
  /* With 4 KiB pages, 200 bytes at offset 4000 end at byte 4199, so pages 0 and 1 are both marked. */
  unsigned long long last = (offset + length - 1) / PL_PAGE;
  if (last >= PL_MAX_PAGES) {
    pl_unsupported(f->id, "-", "file-too-large");
    if (first >= PL_MAX_PAGES) return;
    last = PL_MAX_PAGES - 1;
  }
  for (unsigned long long p = first; p <= last; p++)
    f->bits[p / 64] |= 1ull << (p % 64);
  /* Equal ends mean nothing is marked yet. The range must then be set, not widened, or it would
     stretch down to page 0. */
  if (f->lo == f->hi) {
    f->lo = first;
    f->hi = last + 1;
  } else {
    if (first < f->lo) f->lo = first;
    if (last + 1 > f->hi) f->hi = last + 1;
  }
}

void pl_mark_truncated(int slot, unsigned long long length) {
  struct pl_file* f = &pl_sh->files[slot];
  /* Keeps the lowest point: cuts to 8192, 100 and then 5000 leave 100. PL_NO_SIZE is the largest
     value, so the first cut replaces it. */
  if (length < f->min_size) f->min_size = length;
}

/* Pages of a flush go out in runs of this many. */
#define PL_FLUSH_RUN 64
/* One buffer for the process, so its use depends on the caller holding the lock. */
static unsigned char pl_flush_buf[PL_FLUSH_RUN * (8 + PL_PAGE)];

void pl_record_flush(struct pl_event* ev, int slot, int fd) {
  struct pl_file* f = &pl_sh->files[slot];
  struct stat st, pages_st;
  /* The caller's descriptor may be open for writing only, so the pages are read through a fresh
     one. */
  int in = pl_reopen_for_reading(fd);
  int out = pl_pages_fd();
  /* The size of pages.dat is taken before anything is appended: it is the offset at which this
     flush's pages begin, and the lock keeps other processes from appending in between. */
  if (in < 0 || pl_sys_fstat(in, &st) < 0 ||
      pl_sys_fstat(out, &pages_st) < 0) {
    if (in >= 0) pl_sys_close(in);
    pl_unsupported(f->id, ev->name, "unreadable-at-flush");
    return;
  }
  unsigned long long size = (unsigned long long)st.st_size;
  unsigned long long count = 0;
  size_t used = 0;
  /* Marked pages beyond the present end are skipped, as a later cut removed them. For a size of
     5000 the loop stops before page 2, since 2 * 4096 is past the end. */
  for (unsigned long long p = f->lo; p < f->hi && p * PL_PAGE < size; p++) {
    if (!(f->bits[p / 64] & (1ull << (p % 64)))) continue;
    unsigned char* at = pl_flush_buf + used;
    /* A page is stored as its number in 8 bytes, lowest first, followed by its content; page 258
       starts with the bytes 2, 1, 0. */
    for (int b = 0; b < 8; b++) at[b] = (unsigned char)(p >> (8 * b));
    /* Zeroed first because the last page may be read short: at size 5000, page 1 has 904 bytes of
       data and 3192 zeros. */
    memset(at + 8, 0, PL_PAGE);
    long n = pl_sys_pread(in, at + 8, PL_PAGE, (long long)(p * PL_PAGE));
    if (n < 0) pl_fatal("cannot read a flushed page", ev->name);
    used += 8 + PL_PAGE;
    count++;
    /* The buffer holds a whole number of page entries, so it fills exactly and is written out in
       runs of 64. */
    if (used == sizeof pl_flush_buf) {
      if (pl_write_all(out, pl_flush_buf, used) < 0)
        pl_fatal("cannot write the record", PL_PAGES);
      used = 0;
    }
  }
  if (used > 0 && pl_write_all(out, pl_flush_buf, used) < 0)
    pl_fatal("cannot write the record", PL_PAGES);
  pl_sys_close(in);
  if (f->min_size == PL_NO_SIZE)
    snprintf(ev->fields, sizeof ev->fields, "%llu -1 %llu %lld", size, count,
             (long long)pages_st.st_size);
  else
    snprintf(ev->fields, sizeof ev->fields, "%llu %llu %llu %lld", size,
             f->min_size, count, (long long)pages_st.st_size);
  /* From here a new interval starts: later writes and cuts are measured against this flush. */
  pl_clear_written(f);
  f->min_size = PL_NO_SIZE;
}

/* Takes in a file the record has not seen. Requires the lock, because it claims a slot and makes
   an event. */
static int pl_adopt(const struct stat* st, const char* name) {
  int slot = pl_new_file(st->st_dev, st->st_ino);
  if (slot < 0) return -1;
  struct pl_event ev;
  if (st->st_size == 0) {
    /* Made behind the record's back (an interface it does not see), but
     * still empty: as good as made now. */
    char fields[64];
    snprintf(fields, sizeof fields, "%llu %llu",
             (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
    pl_begin(&ev, PL_KIND_CREATE, pl_sh->files[slot].id, name, fields);
    pl_finish(&ev, 0, errno);
  } else {
    /* The file already has content whose history is unknown. It still gets a slot, so later
       changes to it are recorded. */
    pl_unsupported(pl_sh->files[slot].id, name, "unseen-file");
  }
  return slot;
}

int pl_file_for_path(int dirfd, const char* path, const char* name,
                     struct stat* st) {
  if (pl_sys_fstatat(dirfd, path, st, AT_SYMLINK_NOFOLLOW) < 0 ||
      !S_ISREG(st->st_mode))
    return -1;
  /* Known files are found by inode, so two names linked to one file give the same slot. */
  int slot = pl_file_of(st->st_dev, st->st_ino);
  return slot >= 0 ? slot : pl_adopt(st, name);
}

int pl_classify_fd(int fd) {
  struct stat st;
  if (pl_sys_fstat(fd, &st) < 0) return PL_FD_OTHER;
  unsigned long long dev = st.st_dev, ino = st.st_ino;
  if (S_ISDIR(st.st_mode))
    return dev == pl_sh->dir_dev && ino == pl_sh->dir_ino ? PL_FD_DIR
                                                          : PL_FD_OTHER;
  if (!S_ISREG(st.st_mode) || dev != pl_sh->dir_dev) return PL_FD_OTHER;
  /* Looked up without the lock, to keep the common case cheap. The result can go stale, which is
     why pl_write and pl_flush check it again with pl_still. */
  int slot = pl_file_of(dev, ino);
  if (slot >= 0) return slot;
  if (fd >= 0 && fd < PL_FD_CACHE && pl_other[fd].dev == dev &&
      pl_other[fd].ino == ino)
    return PL_FD_OTHER;
  char name[sizeof ((struct pl_event*)0)->name];
  pl_fd_name(fd, name);
  if (strcmp(name, "-") == 0) {
    if (fd >= 0 && fd < PL_FD_CACHE) {
      pl_other[fd].dev = dev;
      pl_other[fd].ino = ino;
    }
    return PL_FD_OTHER;
  }
  pl_lock();
  /* Looked up again under the lock: another process or thread may have taken the file in since the
     first lookup, and adopting it twice would give it two slots. */
  slot = pl_file_of(dev, ino);
  if (slot < 0) slot = pl_adopt(&st, name);
  pl_unlock();
  return slot < 0 ? PL_FD_OTHER : slot;
}
