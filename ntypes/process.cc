#include "ntypes/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"

// The write end of the start-up pipe, kept in the child between the two
// halves of detaching.
static int detach_pipe = -1;
static const char kStarted = 'Y';
// The descriptor count to assume when the system states none.
static const unsigned FALLBACK_MAXFD = 4096;

unsigned ProcessMaxfdAvailable() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= 2147483646)
    return static_cast<unsigned>(limit.rlim_cur);
  long open_max = sysconf(_SC_OPEN_MAX);
  return open_max > 0 ? static_cast<unsigned>(open_max) : FALLBACK_MAXFD;
}

int ProcessDetach1() {
  int ends[2];
  // Close-on-exec: a child that re-executes itself must not keep the pipe,
  // or the starting command would wait for a report that never comes.
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (child == 0) {
    close(ends[0]);
    detach_pipe = ends[1];
    return setsid() < 0 ? -1 : 0;
  }
  close(ends[1]);
  char byte = 0;
  ssize_t got;
  do {
    got = read(ends[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1 && byte == kStarted) _exit(0);
  exit(1);
}

int ProcessDetach2() {
  fflush(stdout);
  fflush(stderr);
  // The three standard descriptors go to /dev/null rather than staying
  // closed: otherwise the next socket or file would get one of their numbers
  // and any stray message would land in it.
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; fd++) {
    if (fd == detach_pipe) continue;
    if (null_fd >= 0 && null_fd != fd)
      dup2(null_fd, fd);
    else if (null_fd < 0)
      close(fd);
  }
  if (null_fd > 2 && null_fd != detach_pipe) close(null_fd);

  ssize_t put;
  do {
    put = write(detach_pipe, &kStarted, 1);
  } while (put < 0 && errno == EINTR);
  if (put != 1) return -1;
  close(detach_pipe);
  detach_pipe = -1;
  return 0;
}

// Closes every descriptor from first to last, both included.
static void CloseRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
  unsigned max = ProcessMaxfdAvailable();
  for (unsigned fd = first; fd <= last && fd < max; fd++)
    close(static_cast<int>(fd));
}

pid_t ProcessForkHelper(const int* keep, int count) {
  fflush(stdout);
  fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request above took effect.
  if (getppid() != parent) _exit(1);
  int kept[8];
  int n = 0;
  for (int i = 0; i < count && n < 8; i++)
    if (keep[i] > 2) kept[n++] = keep[i];
  std::sort(kept, kept + n);
  unsigned from = 3;
  for (int i = 0; i <= n; i++) {
    unsigned to = i < n ? static_cast<unsigned>(kept[i]) : ~0u;
    if (to > from) CloseRange(from, to == ~0u ? ~0u : to - 1);
    if (i < n) from = to + 1;
  }
  return 0;
}

void nullfunction(int) {}

static void SetDisposition(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action;
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  if (sigaction(signal_number, &action, nullptr) != 0) {
    char message[64];
    snprintf(message, sizeof message, "Unable to set handler for signal %d",
             signal_number);
    FATAL(message, nullptr, 0);
  }
}

// The stack the fault handlers run on. A fault that is a stack overflow
// (SIGSEGV on the guard page below the stack) leaves no room on the stack
// for a handler: without a stack of their own the kernel could not deliver
// the signal and would end the process, so the restart after a fault would
// not happen. Mapped rather than static, with room for a handler built with
// the sanitizers, whose frames are large.
static int UseAlternateStack() {
  static void* mapped = nullptr;
  static const size_t kAlternateStack = 256 * 1024;
  if (mapped == nullptr) {
    void* area = mmap(nullptr, kAlternateStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return -1;
    mapped = area;
  }
  stack_t alternate;
  alternate.ss_sp = mapped;
  alternate.ss_size = kAlternateStack;
  alternate.ss_flags = 0;
  return sigaltstack(&alternate, nullptr);
}

void ProcessSignals(void (*stop)(int), void (*restart)(int)) {
  if (UseAlternateStack() != 0) {
    char message[160];
    snprintf(message, sizeof message,
             "Unable to set up the stack of the fault handlers (%s): raise "
             "the process's address-space limit (ulimit -v)",
             strerror(errno));
    FATAL(message, nullptr, 0);
  }
  static const struct {
    int number;
    int which;  // 0 stop, 1 restart, 2 nullfunction, 3 ignored
    int flags;
  } table[] = {
      {SIGHUP, 1, 0},  {SIGTERM, 0, 0}, {SIGINT, 0, 0},
      {SIGILL, 1, SA_ONSTACK},  {SIGBUS, 1, SA_ONSTACK},
      {SIGSEGV, 1, SA_ONSTACK},
      {SIGALRM, 2, 0}, {SIGPIPE, 3, 0}, {SIGURG, 3, 0},
      {SIGCHLD, 3, SA_NOCLDSTOP | SA_NOCLDWAIT},
  };
  sigset_t all;
  sigemptyset(&all);
  for (const auto& entry : table) {
    void (*handler)(int) = entry.which == 0   ? stop
                           : entry.which == 1 ? restart
                           : entry.which == 2 ? nullfunction
                                              : SIG_IGN;
    SetDisposition(entry.number, handler, entry.flags);
    sigaddset(&all, entry.number);
  }
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

int ProcessMaximise(int n) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (n == 0 || (limit.rlim_max != RLIM_INFINITY &&
                 static_cast<rlim_t>(n) > limit.rlim_max))
    limit.rlim_cur = limit.rlim_max;
  else
    limit.rlim_cur = static_cast<rlim_t>(n);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : -1;
}

int ProcessWritePidFile(const String& path) {
  DiskFile file;
  if (file.Open(path, DiskFile::mode_write) < 0) return -1;
  String text;
  text.AppendInt(static_cast<int>(getpid()), 0, ' ');
  text += "\n";
  if (file.Write(text) < 0) return -1;
  return file.Close();
}
