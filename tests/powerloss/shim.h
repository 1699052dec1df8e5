#ifndef TESTS_POWERLOSS_SHIM_H
#define TESTS_POWERLOSS_SHIM_H

/*
 * The inside of the recording library (libnorvpowerloss.so), shared by its
 * four files: shimrecord.c (the state that every process of a run shares,
 * the record, the power failure), shimfiles.c (which files are watched and
 * what the record knows of each), shim.c (the interposed file calls) and
 * shimmaps.c (shared mappings). recordformat.h states what it records.
 *
 * Every process of a run maps one shared state (the record's "state" file,
 * so that a program that executes itself again, as the daemon does on a
 * restart in place, joins it too). One lock in it orders every event of
 * every process: an event takes the lock, gets the next index, and keeps the
 * lock through the real call and its line in events.log, so that the
 * record's order is the order in which the calls happened.
 *
 * The library's own input and output go through syscall(), never through
 * the functions it interposes.
 */

#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "tests/powerloss/recordformat.h"

/* Nothing of the library but the interposed calls is seen outside it. */
#pragma GCC visibility push(hidden)

#define PL_MAX_FILES 64
/* 2^20 pages of 4 KiB: files up to 4 GiB. */
#define PL_MAX_PAGES (1ull << 20)
#define PL_MAX_PROCS 512
#define PL_NAME_MAX 256
#define PL_PATH_MAX 4096
#define PL_NO_SIZE (~0ull)

/* A file of the watched directory, from the moment the record first sees
 * it until its last name there goes. */
struct pl_file {
  int used;
  long id;
  unsigned long long dev, ino;
  /* The smallest size since the last flush, or PL_NO_SIZE. */
  unsigned long long min_size;
  /* The pages written since the last flush: bits[] in [lo, hi). */
  unsigned long long lo, hi;
  unsigned long long bits[PL_MAX_PAGES / 64];
};

struct pl_proc {
  int pid;
  unsigned long long start; /* its start time, so that a reused pid is
                               never killed */
  int live_maps;            /* writable shared mappings it holds */
};

struct pl_shared {
  unsigned magic;
  volatile int ready;
  pthread_mutex_t lock;
  long last_event;
  long stop_at;
  volatile int stopped;
  long next_file_id;
  long next_map_id;
  unsigned long long dir_dev, dir_ino;
  char dir[PL_PATH_MAX];
  char record[PL_PATH_MAX];
  struct pl_proc procs[PL_MAX_PROCS];
  struct pl_file files[PL_MAX_FILES];
};

extern struct pl_shared* pl_sh;

/* What a descriptor refers to. */
#define PL_FD_OTHER (-1)
#define PL_FD_DIR (-2)

/* One event being made: filled before the real call, finished after it. */
struct pl_event {
  long index;
  const char* kind;
  long id;
  char name[PL_NAME_MAX * 3 + 1]; /* percent-encoded, or "-" */
  char fields[PL_PATH_MAX];
};

/* Whether the library records in this process (and this thread is not
 * inside it already). */
int pl_active(void);
/* Marks this thread as inside the library; pl_leave undoes it. */
void pl_enter(void);
void pl_leave(void);

void pl_lock(void);
void pl_unlock(void);

/* Starts an event of this kind, with the fields known before the call:
 * requires the lock. Gives it the next index; at the stop index the power
 * fails here, the line tells what was about to happen, and this never
 * returns. */
void pl_begin(struct pl_event* ev, const char* kind, long id,
              const char* name, const char* fields);
/* Writes the event's line with the result of the call (rc < 0 is a
 * failure) and restores errno to err. Requires the lock, keeps it. */
void pl_finish(struct pl_event* ev, long rc, int err);
/* An event that only tells: "unsupported" with WHAT, made and finished at
 * once. Requires the lock. */
void pl_unsupported(long id, const char* name, const char* what);

/* The name, percent-encoded, of the entry that path (relative to dirfd
 * when it is relative) names in the watched directory, into out; 1 when it
 * is one, 0 when it lies elsewhere (or names the directory itself). */
int pl_watched_name(int dirfd, const char* path, char* out);
/* The same for an open descriptor: its current name, or "-". */
void pl_fd_name(int fd, char* out);

/* What fd refers to: PL_FD_DIR, PL_FD_OTHER or the index of its file. A
 * regular file of the watched directory that the record has not seen is
 * taken in as a file created now when it is empty, else recorded as
 * unsupported. Takes the lock itself when it must. */
int pl_classify_fd(int fd);

/* Appends a whole line to events.log. */
void pl_log_line(const char* line, size_t n);
/* This process's descriptor of pages.dat, for appending. */
int pl_pages_fd(void);
/* Ends a start, or a record, that cannot go on: says why on standard
 * error and exits with status 111. */
void pl_fatal(const char* what, const char* detail);
/* A name as the record writes it: percent-encoded. */
void pl_encode(const char* name, char* out);

/* The file that path names in the watched directory (its encoded name is
 * `name`), with its status in *st: its index, or -1 when it is not a
 * regular file there. A regular file the record has not seen is taken in
 * as pl_classify_fd does. Requires the lock. */
int pl_file_for_path(int dirfd, const char* path, const char* name,
                     struct stat* st);

/* The start time of a process (from /proc), or 0. */
unsigned long long pl_start_time(int pid);

/* The file of (dev, ino), or -1. */
int pl_file_of(unsigned long long dev, unsigned long long ino);
/* A new file for (dev, ino): its index, or -1 when the table is full
 * (recorded as unsupported). Requires the lock. */
int pl_new_file(unsigned long long dev, unsigned long long ino);
/* The file's last name in the watched directory went: forget it. */
void pl_retire_file(int slot);
/* Marks the pages of [offset, offset + length) as written. */
void pl_mark_written(int slot, unsigned long long offset,
                     unsigned long long length);
/* The file was cut to length. */
void pl_mark_truncated(int slot, unsigned long long length);
/* After a successful flush of fd: appends the written pages to pages.dat
 * and sets the event's fields. Requires the lock. */
void pl_record_flush(struct pl_event* ev, int slot, int fd);

/* Counts a writable shared mapping of this process in or out. */
void pl_count_map(int delta);
/* Checks the mappings of this process at a power failure, writing one
 * "mapcheck" line each (shimmaps.c). */
void pl_check_maps_at_stop(void);
/* Checks and ends the tracking of every mapping at exit (shimmaps.c). */
void pl_end_maps(void);
/* The writable shared mappings this process tracks (shimmaps.c). */
int pl_tracked_writable_maps(void);

/* Plain system calls, bypassing every interposed function. */
long pl_sys_openat(int dirfd, const char* path, int flags, int mode);
int pl_sys_close(int fd);
int pl_sys_fstat(int fd, struct stat* st);
int pl_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags);
long pl_sys_pread(int fd, void* buf, size_t n, long long offset);
long pl_sys_write(int fd, const void* buf, size_t n);
long long pl_sys_lseek(int fd, long long offset, int whence);
/* Opens fd's file again for reading (through /proc/self/fd), or -1. */
int pl_reopen_for_reading(int fd);
/* Writes all of buf, or returns -1. */
int pl_write_all(int fd, const void* buf, size_t n);

#pragma GCC visibility pop

#endif
