/*
 * The state every process of a run shares, the record it writes, and the
 * power failure. See shim.h for the shape of the library and
 * recordformat.h for what it records.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/powerloss/shim.h"

/* Processes join one memory-mapped state file, number their events under its robust lock and
   append a line for each finished event to a common log. The constructor creates or joins that
   state, and the first process copies the watched directory before it lets the others in. An event
   runs from pl_begin, which numbers it and may set off the power failure, to pl_finish, which
   writes its line; the caller holds the lock throughout. The destructor ends the process's
   mappings and frees its entry. */
#define PL_MAGIC 0x4e504c31u /* "NPL1" */
/* Where the library keeps its own descriptors, out of the way of a program
 * that reuses low numbers; each use checks that the number still names the
 * library's file. */
#define PL_HIGH_FD 700

/* NULL until this process has joined a run; pl_active, the fork handler and the destructor take
   that to mean there is nothing to do. */
struct pl_shared* pl_sh;

/* Set while this thread is inside the library, so that pl_active turns its own calls away from
   recording. The initial-exec model reaches the flag without a lazy allocation, which could itself
   enter a wrapped call. */
static __thread int pl_inside __attribute__((tls_model("initial-exec")));

/* This process's descriptors of events.log and pages.dat, and the inodes
 * they must name. */
struct pl_own_file {
  const char* name;
  /* -1 until pl_own_fd first opens the file. A forked child inherits the number and keeps using it
     while dev and ino still match. */
  int fd;
  unsigned long long dev, ino;
};
static struct pl_own_file pl_log = {PL_EVENTS, -1, 0, 0};
static struct pl_own_file pl_pages = {PL_PAGES, -1, 0, 0};

/* ---- plain system calls ---- */

long pl_sys_openat(int dirfd, const char* path, int flags, int mode) {
  return syscall(SYS_openat, dirfd, path, flags, mode);
}

int pl_sys_close(int fd) { return (int)syscall(SYS_close, fd); }

int pl_sys_fstat(int fd, struct stat* st) {
  return (int)syscall(SYS_newfstatat, fd, "", st, AT_EMPTY_PATH);
}

int pl_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return (int)syscall(SYS_newfstatat, dirfd, path, st, flags);
}

long pl_sys_pread(int fd, void* buf, size_t n, long long offset) {
  return syscall(SYS_pread64, fd, buf, n, offset);
}

long pl_sys_write(int fd, const void* buf, size_t n) {
  return syscall(SYS_write, fd, buf, n);
}

long long pl_sys_lseek(int fd, long long offset, int whence) {
  return syscall(SYS_lseek, fd, offset, whence);
}

/* Goes on after a short write and retries an interrupted one, where p and n are still right. A
   write of 0 bytes counts as failure, or the loop could spin for good. */
int pl_write_all(int fd, const void* buf, size_t n) {
  const char* p = buf;
  while (n > 0) {
    long w = pl_sys_write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Opening through /proc gives a new open file description with its own access mode, so pages can
   be read even when the program opened the file for writing only. It reaches the same file after a
   rename. */
int pl_reopen_for_reading(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return (int)pl_sys_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
}

/* A start-up that cannot go on: the run would record nothing true. */
void pl_fatal(const char* what, const char* detail) {
  char line[PL_PATH_MAX + 256];
  int n = snprintf(line, sizeof line, "norvpowerloss: %s%s%s (%s)\n", what,
                   detail ? ": " : "", detail ? detail : "", strerror(errno));
  pl_write_all(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  /* _exit runs no destructors, so pl_stop does not touch a state that may be half made. */
  _exit(111);
}

/* ---- state of this thread ---- */

int pl_active(void) { return pl_sh != NULL && !pl_inside; }
/* A flag and not a depth: the first pl_leave ends it, so pairs must not nest. */
void pl_enter(void) { pl_inside = 1; }
void pl_leave(void) { pl_inside = 0; }

/* SIGKILL lets no handler, destructor or stdio flush run, as in a real power failure. The loop
   keeps the thread from returning before the signal lands. */
static void pl_die(void) {
  syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
  for (;;) pause();
}

/* The mutex is not recursive, so a thread that holds it must not call this. After an owner's death
   it must be marked consistent before it is unlocked, or it becomes unusable for everyone. Once
   the power has failed this does not return. */
void pl_lock(void) {
  int rc = pthread_mutex_lock(&pl_sh->lock);
  /* The owner died holding it: after a power failure that is the process
   * that stopped the run, and everyone else follows it. */
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&pl_sh->lock);
  if (pl_sh->stopped) pl_die();
}

void pl_unlock(void) { pthread_mutex_unlock(&pl_sh->lock); }

/* ---- the record's own files ---- */

static int pl_own_fd(struct pl_own_file* f) {
  struct stat st;
  if (f->fd >= 0 && pl_sys_fstat(f->fd, &st) == 0 &&
      (unsigned long long)st.st_dev == f->dev &&
      (unsigned long long)st.st_ino == f->ino)
    return f->fd;
  /* On a mismatch the old number is closed or belongs to the program by now, so it is left alone
     and the file opened afresh. */
  char path[PL_PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", pl_sh->record, f->name);
  /* Each process may have its own open description; O_APPEND makes every write land at the current
     end instead of over another's lines. */
  int fd = (int)pl_sys_openat(AT_FDCWD, path,
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) pl_fatal("cannot open the record file", path);
  /* Takes the lowest free number from PL_HIGH_FD up. Where that fails, for instance under a low
     descriptor limit, the first number is kept. */
  int high = (int)syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, PL_HIGH_FD);
  if (high >= 0) {
    pl_sys_close(fd);
    fd = high;
  }
  pl_sys_fstat(fd, &st);
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  return fd;
}

int pl_pages_fd(void) { return pl_own_fd(&pl_pages); }

void pl_log_line(const char* line, size_t n) {
  if (pl_write_all(pl_own_fd(&pl_log), line, n) < 0)
    pl_fatal("cannot write the record", PL_EVENTS);
}

/* ---- events ---- */

static int pl_format(char* line, size_t size, long index, const char* result,
                     const struct pl_event* ev) {
  int n = snprintf(line, size, "%ld %ld %s %s %ld %s%s%s\n", index,
                   (long)syscall(SYS_getpid), result, ev->kind, ev->id,
                   ev->name, ev->fields[0] ? " " : "", ev->fields);
  /* snprintf returns the length it wanted, not what it stored: 300 wanted in a buffer of 200 gives
     199 here. */
  return n < (int)size ? n : (int)size - 1;
}

/* Requires the lock and never returns. The stop line and the mapping verdicts are written before
   any process is killed. */
static void pl_power_fail(struct pl_event* ev) {
  /* Set first, so that whoever gets the lock later, even by this process's death, dies in pl_lock. */
  pl_sh->stopped = 1;
  char line[sizeof ev->fields + sizeof ev->name + 128];
  pl_log_line(line, (size_t)pl_format(line, sizeof line, ev->index,
                                      PL_RESULT_STOP, ev));
  pl_check_maps_at_stop();
  int self = (int)syscall(SYS_getpid);
  for (int i = 0; i < PL_MAX_PROCS; i++) {
    struct pl_proc* p = &pl_sh->procs[i];
    /* The page hashes live in the other process's private memory and cannot be compared from here,
       so a process with writable mappings gets one line with map id 0 instead of a verdict for
       each. */
    if (p->pid == 0 || p->pid == self || p->live_maps == 0) continue;
    int n = snprintf(line, sizeof line, "- %d %s 0 %s\n", p->pid,
                     PL_KIND_MAPCHECK, PL_VERDICT_OTHER);
    pl_log_line(line, (size_t)n);
  }
  /* Everything after this event never happens: every other process of the
   * run dies first, then this one, with the lock held so that no other
   * process gets past it. */
  for (int i = 0; i < PL_MAX_PROCS; i++) {
    struct pl_proc* p = &pl_sh->procs[i];
    if (p->pid == 0 || p->pid == self) continue;
    /* A pid may have been reused since its process was registered; the start time tells them
       apart, so that no stranger is killed. */
    if (pl_start_time(p->pid) == p->start) syscall(SYS_kill, p->pid, SIGKILL);
  }
  pl_die();
}

/* Requires the lock, which keeps the numbers unique and in order. Does not return when this event
   is the stop. */
void pl_begin(struct pl_event* ev, const char* kind, long id,
              const char* name, const char* fields) {
  ev->index = ++pl_sh->last_event;
  ev->kind = kind;
  ev->id = id;
  snprintf(ev->name, sizeof ev->name, "%s", name);
  /* A caller may pass the event's own buffer, and snprintf must not copy a buffer onto itself. */
  if (fields != ev->fields) snprintf(ev->fields, sizeof ev->fields, "%s", fields);
  /* Numbers start at 1. With stop_at 5, events 1 to 4 pass and the fifth is logged as the stop; 0
     or less never stops. */
  if (pl_sh->stop_at > 0 && ev->index >= pl_sh->stop_at) pl_power_fail(ev);
}

/* Sets errno last, since writing the line may have changed it and the program must see the value
   from its own call. */
void pl_finish(struct pl_event* ev, long rc, int err) {
  char line[sizeof ev->fields + sizeof ev->name + 128];
  pl_log_line(line, (size_t)pl_format(line, sizeof line, ev->index,
                                      rc < 0 ? PL_RESULT_ERR : PL_RESULT_OK,
                                      ev));
  errno = err;
}

/* Takes a number like any other event, so it can itself be the stop. Requires the lock and leaves
   errno as it was. */
void pl_unsupported(long id, const char* name, const char* what) {
  int err = errno;
  struct pl_event ev;
  pl_begin(&ev, PL_KIND_UNSUPPORTED, id, name, what);
  pl_finish(&ev, 0, err);
}

/* ---- processes ---- */

unsigned long long pl_start_time(int pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = (int)pl_sys_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  long n = syscall(SYS_read, fd, text, sizeof text - 1);
  pl_sys_close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  /* The name in parentheses may hold blanks: count fields after it. The
   * start time is field 22; field 3 follows the parenthesis. */
  char* p = strrchr(text, ')');
  if (p == NULL) return 0;
  p++;
  /* In "7 (a) b) S 1 ..." the last parenthesis stands before S, which is field 3. Nineteen passes
     skip fields 3 to 21, and the next reads field 22. */
  for (int field = 3; field <= 22; field++) {
    while (*p == ' ') p++;
    if (field == 22) return strtoull(p, NULL, 10);
    while (*p && *p != ' ') p++;
  }
  return 0;
}

/* Gives this process's entry, else the first free one, else NULL. A result with pid 0 is a free
   entry, so callers must check. The search goes on past a free entry because the own one may come
   later. */
static struct pl_proc* pl_own_proc(void) {
  int self = (int)syscall(SYS_getpid);
  struct pl_proc* free_entry = NULL;
  for (int i = 0; i < PL_MAX_PROCS; i++) {
    struct pl_proc* p = &pl_sh->procs[i];
    if (p->pid == self) return p;
    if (p->pid == 0 && free_entry == NULL) free_entry = p;
  }
  return free_entry;
}

/* Requires the lock. A program started by exec keeps its pid, so it finds its old entry and resets
   the count of mappings that exec removed. */
static void pl_register(int live_maps) {
  struct pl_proc* p = pl_own_proc();
  if (p == NULL) {
    pl_unsupported(0, "-", "too-many-processes");
    return;
  }
  p->pid = (int)syscall(SYS_getpid);
  p->start = pl_start_time(p->pid);
  p->live_maps = live_maps;
}

void pl_count_map(int delta) {
  struct pl_proc* p = pl_own_proc();
  if (p != NULL && p->pid != 0) p->live_maps += delta;
}

/* The child inherits the mappings and their table but has a new pid, so it needs an entry of its
   own that starts with the inherited count. */
static void pl_after_fork_child(void) {
  if (pl_sh == NULL) return;
  pl_lock();
  pl_register(pl_tracked_writable_maps());
  pl_unlock();
}

/* ---- the start of a run ---- */

static void pl_copy_file(int dirfd, const char* name, const char* to) {
  int in = (int)pl_sys_openat(dirfd, name, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) pl_fatal("cannot read a file of the watched directory", name);
  int out = (int)pl_sys_openat(AT_FDCWD, to,
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) pl_fatal("cannot write the record", to);
  static char buf[1 << 16];
  for (;;) {
    long n = syscall(SYS_read, in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) pl_fatal("cannot read a file of the watched directory", name);
    if (n == 0) break;
    if (pl_write_all(out, buf, (size_t)n) < 0)
      pl_fatal("cannot write the record", to);
  }
  pl_sys_close(in);
  pl_sys_close(out);
}

/* The first process of a run takes every file of the watched directory as
 * durable: the test settled them before it started the program. */
static void pl_take_base(void) {
  char path[PL_PATH_MAX + 64], line[PL_PATH_MAX * 4];
  snprintf(path, sizeof path, "%s/%s", pl_sh->record, PL_BASE_DIR);
  if (syscall(SYS_mkdirat, AT_FDCWD, path, 0700) < 0)
    pl_fatal("cannot write the record", path);
  snprintf(path, sizeof path, "%s/%s", pl_sh->record, PL_BASE_LIST);
  int list = (int)pl_sys_openat(AT_FDCWD, path,
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (list < 0) pl_fatal("cannot write the record", path);
  int n = snprintf(line, sizeof line, "dir %s %llu %llu\n", pl_sh->dir,
                   pl_sh->dir_dev, pl_sh->dir_ino);
  pl_write_all(list, line, (size_t)n);
  DIR* dir = opendir(pl_sh->dir);
  if (dir == NULL) pl_fatal("cannot list the watched directory", pl_sh->dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    /* Skips subdirectories, and symbolic links too, since a link is judged as itself and not by
       its target. */
    if (pl_sys_fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) <
            0 ||
        !S_ISREG(st.st_mode))
      continue;
    int slot = pl_new_file(st.st_dev, st.st_ino);
    if (slot < 0) pl_fatal("too many files in", pl_sh->dir);
    long id = pl_sh->files[slot].id;
    snprintf(path, sizeof path, "%s/%s/%ld", pl_sh->record, PL_BASE_DIR, id);
    pl_copy_file(dirfd(dir), entry->d_name, path);
    char name[PL_NAME_MAX * 3 + 1];
    pl_encode(entry->d_name, name);
    n = snprintf(line, sizeof line, "file %ld %s %llu %llu %lld\n", id, name,
                 (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
                 (long long)st.st_size);
    pl_write_all(list, line, (size_t)n);
  }
  closedir(dir);
  pl_sys_close(list);
}

/* Without a watched directory in the environment pl_sh stays NULL and calls pass through
   unrecorded. */
__attribute__((constructor)) static void pl_start(void) {
  const char* dir = getenv(PL_ENV_DIR);
  if (dir == NULL || dir[0] == 0) return;
  const char* record = getenv(PL_ENV_RECORD);
  if (dir[0] != '/' || record == NULL || record[0] != '/')
    pl_fatal(PL_ENV_DIR " and " PL_ENV_RECORD " must be absolute paths",
             NULL);
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(dir, resolved) == NULL || stat(resolved, &st) < 0 ||
      !S_ISDIR(st.st_mode))
    pl_fatal("the watched directory is not there", dir);
  if (strlen(resolved) >= PL_PATH_MAX || strlen(record) >= PL_PATH_MAX)
    pl_fatal("path too long", record);

  char path[PL_PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/%s", record, PL_STATE);
  /* O_EXCL lets exactly one process create the file, and that one is first. ftruncate fills it
     with zeros, so ready, the event counter and the process entries start at 0. */
  int fd = (int)pl_sys_openat(AT_FDCWD, path,
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int first = fd >= 0;
  if (!first) {
    if (errno != EEXIST) pl_fatal("cannot make the shared state", path);
    fd = (int)pl_sys_openat(AT_FDCWD, path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) pl_fatal("cannot open the shared state", path);
  } else if (syscall(SYS_ftruncate, fd, (long)sizeof(struct pl_shared)) < 0) {
    pl_fatal("cannot size the shared state", path);
  }
  /* A joining process may come while the first is still sizing it. */
  for (int waited = 0;; waited++) {
    /* Touching a mapped page past the end of the file would raise SIGBUS, so the full size must be
       there before mmap. The wait gives up after at least 30 seconds. */
    struct stat state;
    if (pl_sys_fstat(fd, &state) == 0 &&
        (size_t)state.st_size >= sizeof(struct pl_shared))
      break;
    if (waited > 30000) pl_fatal("the shared state never grew", path);
    usleep(1000);
  }
  void* shared = (void*)syscall(SYS_mmap, NULL, sizeof(struct pl_shared),
                                PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  pl_sys_close(fd);
  if (shared == MAP_FAILED) pl_fatal("cannot map the shared state", path);
  struct pl_shared* sh = shared;

  if (first) {
    sh->magic = PL_MAGIC;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&sh->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    /* Only the first process reads the stop point; those that join take it from the shared state. */
    const char* stop = getenv(PL_ENV_STOP);
    sh->stop_at = stop != NULL ? atol(stop) : 0;
    sh->dir_dev = st.st_dev;
    sh->dir_ino = st.st_ino;
    strcpy(sh->dir, resolved);
    strcpy(sh->record, record);
    /* pl_take_base reads the paths through pl_sh, so this comes before it. */
    pl_sh = sh;
    pl_take_base();
    __sync_synchronize();
    /* Must come last, behind the barrier: joining processes use the lock and the other fields as
       soon as they see it. */
    sh->ready = 1;
  } else {
    for (int waited = 0; !sh->ready; waited++) {
      if (waited > 30000) pl_fatal("the first process never got ready", path);
      usleep(1000);
    }
    __sync_synchronize();
    if (sh->magic != PL_MAGIC) pl_fatal("not a state of this library", path);
    pl_sh = sh;
  }
  pl_lock();
  pl_register(0);
  pl_unlock();
  pthread_atfork(NULL, NULL, pl_after_fork_child);
}

__attribute__((destructor)) static void pl_stop(void) {
  if (pl_sh == NULL) return;
  pl_enter();
  /* Comes before pl_lock because it takes the lock itself for each mapping, and before the entry
     is freed because pl_count_map still looks it up. */
  pl_end_maps();
  pl_lock();
  struct pl_proc* p = pl_own_proc();
  /* Frees the entry for another process and keeps a later power failure from looking for this one. */
  if (p != NULL && p->pid != 0) p->pid = 0;
  pl_unlock();
  pl_leave();
}
