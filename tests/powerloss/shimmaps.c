/*
 * Shared mappings of watched files. A store through a shared writable
 * mapping changes the file with no call the library could see, so such a
 * mapping is an "mmap" event that the image builder refuses to build past
 * unless the record shows that no page under it changed: each page's hash
 * is taken when the mapping becomes writable and compared when it ends
 * (munmap, exit), at an msync, and at a power failure. A program that maps
 * its files only to read them, as GDBM does while the daemon loads its
 * registry, so passes; one that writes through a mapping is reported.
 *
 * The hashes are read with pread through a descriptor of the library's own,
 * so that pages past the end of the file never fault.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/powerloss/shim.h"

#define PL_MAX_MAPS 32

struct pl_map {
  int used;
  char* addr;
  size_t len;
  long long offset;
  int slot;
  long id;
  long map_id;
  int writable;
  int fd; /* the library's own, for reading */
  unsigned long long* hashes;
  size_t pages;
  char name[PL_NAME_MAX * 3 + 1];
};

static struct pl_map pl_maps[PL_MAX_MAPS];

static unsigned long long pl_hash_page(const unsigned char* p) {
  unsigned long long h = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < PL_PAGE; i += 8) {
    unsigned long long w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

static unsigned long long pl_hash_at(const struct pl_map* m, size_t page) {
  unsigned char buf[PL_PAGE];
  memset(buf, 0, sizeof buf);
  pl_sys_pread(m->fd, buf, PL_PAGE, m->offset + (long long)(page * PL_PAGE));
  return pl_hash_page(buf);
}

/* Takes the hashes of the pages under m. 0, or -1 when they cannot be
 * kept. */
static int pl_take_hashes(struct pl_map* m) {
  m->pages = (m->len + PL_PAGE - 1) / PL_PAGE;
  size_t bytes = (m->pages * sizeof *m->hashes + PL_PAGE - 1) / PL_PAGE * PL_PAGE;
  void* p = (void*)syscall(SYS_mmap, NULL, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  m->hashes = p;
  for (size_t i = 0; i < m->pages; i++) m->hashes[i] = pl_hash_at(m, i);
  return 0;
}

static int pl_changed(const struct pl_map* m) {
  for (size_t i = 0; i < m->pages; i++)
    if (pl_hash_at(m, i) != m->hashes[i]) return 1;
  return 0;
}

static void pl_untrack(struct pl_map* m) {
  if (m->hashes != NULL) {
    size_t bytes =
        (m->pages * sizeof *m->hashes + PL_PAGE - 1) / PL_PAGE * PL_PAGE;
    syscall(SYS_munmap, m->hashes, bytes);
    m->hashes = NULL;
  }
  if (m->fd >= 0) pl_sys_close(m->fd);
  if (m->writable) pl_count_map(-1);
  m->used = 0;
}

static int pl_overlaps(const struct pl_map* m, const void* addr, size_t len) {
  const char* a = addr;
  return m->used && a < m->addr + m->len && m->addr < a + len;
}

/* The mapping m becomes writable: an "mmap" event. Requires the lock. */
static void pl_make_writable(struct pl_map* m) {
  struct pl_event ev;
  pl_begin(&ev, PL_KIND_MMAP, m->id, m->name, "");
  m->map_id = ++pl_sh->next_map_id;
  m->writable = 1;
  pl_count_map(1);
  if (pl_take_hashes(m) < 0) {
    snprintf(ev.fields, sizeof ev.fields, "%ld", m->map_id);
    pl_finish(&ev, 0, errno);
    pl_unsupported(m->id, m->name, "untracked-mapping");
    return;
  }
  snprintf(ev.fields, sizeof ev.fields, "%ld", m->map_id);
  pl_finish(&ev, 0, errno);
}

/* The end of m: an "munmap" event with the verdict, and, when only part of
 * it ends, an unsupported one, since the rest is no longer followed.
 * Requires the lock. */
static void pl_end_map(struct pl_map* m, int partial) {
  if (m->writable) {
    struct pl_event ev;
    pl_begin(&ev, PL_KIND_MUNMAP, m->id, m->name, "");
    snprintf(ev.fields, sizeof ev.fields, "%ld %s", m->map_id,
             pl_changed(m) ? PL_VERDICT_CHANGED : PL_VERDICT_CLEAN);
    pl_finish(&ev, 0, errno);
    if (partial) pl_unsupported(m->id, m->name, "partial-unmap");
  }
  pl_untrack(m);
}

static void pl_end_overlapping(const void* addr, size_t len) {
  for (int i = 0; i < PL_MAX_MAPS; i++) {
    struct pl_map* m = &pl_maps[i];
    if (!pl_overlaps(m, addr, len)) continue;
    int whole = (const char*)addr <= m->addr &&
                m->addr + m->len <= (const char*)addr + len;
    pl_lock();
    pl_end_map(m, !whole);
    pl_unlock();
  }
}

static void* pl_track(void* p, size_t len, int prot, int fd, off_t offset,
                      int slot) {
  struct pl_map* m = NULL;
  for (int i = 0; i < PL_MAX_MAPS && m == NULL; i++)
    if (!pl_maps[i].used) m = &pl_maps[i];
  pl_lock();
  if (m == NULL) {
    pl_unsupported(pl_sh->files[slot].id, "-", "too-many-mappings");
    pl_unlock();
    return p;
  }
  memset(m, 0, sizeof *m);
  m->used = 1;
  m->addr = p;
  m->len = len;
  m->offset = offset;
  m->slot = slot;
  m->id = pl_sh->files[slot].id;
  m->fd = pl_reopen_for_reading(fd);
  pl_fd_name(fd, m->name);
  if (m->fd < 0) {
    pl_unsupported(m->id, m->name, "untracked-mapping");
    m->used = 0;
  } else if (prot & PROT_WRITE) {
    pl_make_writable(m);
  }
  pl_unlock();
  return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off_t);
  if (real == NULL)
    real = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT,
                                                                 "mmap");
  if (!pl_active() || fd < 0 || !(flags & MAP_SHARED))
    return real(addr, len, prot, flags, fd, offset);
  pl_enter();
  int slot = pl_classify_fd(fd);
  if (slot < 0) {
    pl_leave();
    return real(addr, len, prot, flags, fd, offset);
  }
  if (flags & MAP_FIXED) pl_end_overlapping(addr, len);
  void* p = real(addr, len, prot, flags, fd, offset);
  int err = errno;
  if (p != MAP_FAILED) pl_track(p, len, prot, fd, offset, slot);
  pl_leave();
  errno = err;
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd,
             off_t offset) {
  return mmap(addr, len, prot, flags, fd, offset);
}

int munmap(void* addr, size_t len) {
  static int (*real)(void*, size_t);
  if (real == NULL) real = (int (*)(void*, size_t))dlsym(RTLD_NEXT, "munmap");
  if (pl_active()) {
    pl_enter();
    pl_end_overlapping(addr, len);
    pl_leave();
  }
  return real(addr, len);
}

int mprotect(void* addr, size_t len, int prot) {
  static int (*real)(void*, size_t, int);
  if (real == NULL)
    real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "mprotect");
  if (pl_active() && (prot & PROT_WRITE)) {
    pl_enter();
    for (int i = 0; i < PL_MAX_MAPS; i++) {
      struct pl_map* m = &pl_maps[i];
      if (!pl_overlaps(m, addr, len) || m->writable) continue;
      pl_lock();
      pl_make_writable(m);
      pl_unlock();
    }
    pl_leave();
  }
  return real(addr, len, prot);
}

int msync(void* addr, size_t len, int flags) {
  static int (*real)(void*, size_t, int);
  if (real == NULL)
    real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "msync");
  if (pl_active()) {
    pl_enter();
    for (int i = 0; i < PL_MAX_MAPS; i++) {
      struct pl_map* m = &pl_maps[i];
      if (!pl_overlaps(m, addr, len) || !m->writable || !pl_changed(m))
        continue;
      pl_lock();
      pl_unsupported(m->id, m->name, "writes-through-mapping");
      pl_unlock();
    }
    pl_leave();
  }
  return real(addr, len, flags);
}

void* mremap(void* old, size_t old_len, size_t new_len, int flags, ...) {
  static void* (*real)(void*, size_t, size_t, int, ...);
  if (real == NULL)
    real = (void* (*)(void*, size_t, size_t, int, ...))dlsym(RTLD_NEXT,
                                                             "mremap");
  void* fixed = NULL;
  if (flags & MREMAP_FIXED) {
    va_list args;
    va_start(args, flags);
    fixed = va_arg(args, void*);
    va_end(args);
  }
  if (pl_active()) {
    pl_enter();
    for (int i = 0; i < PL_MAX_MAPS; i++) {
      struct pl_map* m = &pl_maps[i];
      if (!pl_overlaps(m, old, old_len)) continue;
      pl_lock();
      pl_unsupported(m->id, m->name, "mremap");
      pl_end_map(m, 0);
      pl_unlock();
    }
    pl_leave();
  }
  return real(old, old_len, new_len, flags, fixed);
}

int pl_tracked_writable_maps(void) {
  int count = 0;
  for (int i = 0; i < PL_MAX_MAPS; i++)
    if (pl_maps[i].used && pl_maps[i].writable) count++;
  return count;
}

void pl_check_maps_at_stop(void) {
  char line[256];
  for (int i = 0; i < PL_MAX_MAPS; i++) {
    struct pl_map* m = &pl_maps[i];
    if (!m->used || !m->writable) continue;
    int n = snprintf(line, sizeof line, "- %ld %s %ld %s\n",
                     (long)syscall(SYS_getpid), PL_KIND_MAPCHECK, m->map_id,
                     pl_changed(m) ? PL_VERDICT_CHANGED : PL_VERDICT_CLEAN);
    pl_log_line(line, (size_t)n);
  }
}

void pl_end_maps(void) {
  for (int i = 0; i < PL_MAX_MAPS; i++) {
    struct pl_map* m = &pl_maps[i];
    if (!m->used) continue;
    pl_lock();
    pl_end_map(m, 0);
    pl_unlock();
  }
}
