/*
 * A wall clock that a test moves. Preloaded into a program, it adds to
 * every reading of the wall clock (time, gettimeofday, clock_gettime and
 * clock_gettime of CLOCK_REALTIME and its coarse and alarm forms) the
 * number of seconds written in the file that $NORV_WALLCLOCK_FILE names,
 * such as "-3600". The file is read again at every reading, so a test steps
 * the clock of a running program, as an administrator or NTP would, by
 * putting a new file in place (written beside and renamed, so that no
 * reading finds it half written). Without the variable or the file the
 * offset is 0.
 *
 * The monotonic clocks are passed through untouched: a program that
 * measures its intervals on them must see no step at all.
 *
 * The calls go to the kernel directly rather than to the next definition,
 * which needs no dlsym while the sanitizers' runtime is still starting.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long wc_offset(void) {
  const char* path = getenv("NORV_WALLCLOCK_FILE");
  if (path == NULL) return 0;
  int saved = errno;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  long offset = 0;
  if (fd >= 0) {
    char text[32];
    long n = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n > 0) {
      text[n] = 0;
      offset = strtol(text, NULL, 10);
    }
  }
  errno = saved;
  return offset;
}

static int wc_is_wall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE ||
         id == CLOCK_REALTIME_ALARM;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  long rc = syscall(SYS_clock_gettime, id, ts);
  if (rc != 0) return -1;
  if (wc_is_wall(id)) ts->tv_sec += wc_offset();
  return 0;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  (void)tz;
  return 0;
}

time_t time(time_t* out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
