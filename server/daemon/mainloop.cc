#include "server/daemon/mainloop.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ntypes/ioworker.h"
#include "ntypes/ntime.h"
#include "ntypes/process.h"
#include "server/serving/connectionlimits.h"
#include "server/daemon/daemonlog.h"
#include "server/daemon/servicenotify.h"
#include "server/serving/guessthrottle.h"
#include "server/serving/regconnection.h"
#include "server/store/journaledstore.h"
#include "server/store/regdata.h"
#include "server/changes/fanout.h"
#include "server/changes/historyfile.h"
#include "server/changes/lineage.h"
#include "server/daemon/reglog.h"

IOMultiplexer* mx = nullptr;
String pidfile;

namespace {

char** saved_argv = nullptr;
// The program that saved_argv[0] names, found when the arguments were
// saved: the restart after a fault executes it from its signal handler,
// where searching the path (which allocates) is not safe.
char exec_path[PATH_MAX];
// -g: SIGHUP executes the program again in this process.
Boolean restart_in_place = 0;
// The listening socket that a restart hands on; -1 while none.
int kept_listener = -1;
const char* const LISTEN_FD = "NORV_LISTEN_FD";

// Lets the listener live through the exec that comes next. Only system
// calls: the restart after a fault calls it from its signal handler.
void HandOnListener() {
  if (kept_listener < 0) return;
  int flags = fcntl(kept_listener, F_GETFD);
  if (flags >= 0) fcntl(kept_listener, F_SETFD, flags & ~FD_CLOEXEC);
}

// Set by the handlers, read and cleared by the loop.
std::vector<LoopTimer*> timers;

volatile sig_atomic_t terminate_pending = 0;
volatile sig_atomic_t restart_pending = 0;
volatile sig_atomic_t reopen_pending = 0;
volatile sig_atomic_t snapshot_pending = 0;

// The pipe through which a handler wakes the loop: a byte written to it
// makes the poll return, also when the signal came just before the poll
// started.
int wake_read = -1;
int wake_write = -1;

class SignalPipe : public IOWorker {
 public:
  void Read() override {
    char drain[64];
    while (read(wake_read, drain, sizeof drain) > 0) {
    }
  }
};

void Wake() {
  if (wake_write >= 0) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(wake_write, &byte, 1);
    (void)ignored;
    errno = saved;
  }
}

// Every descriptor from 3 up: the listener, the clients, the wake pipe and
// whatever the store left behind. The restarted program binds its port
// again and must find nothing of this one.
void CloseDescriptorsFrom3() {
  unsigned keep = kept_listener >= 0 ? static_cast<unsigned>(kept_listener)
                                     : ~0u;
#ifdef SYS_close_range
  if ((keep <= 3 || syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
      (keep == ~0u || syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0))
    return;
#endif
  unsigned max = ProcessMaxfdAvailable();
  for (unsigned fd = 3; fd < max; fd++)
    if (fd != keep) close(static_cast<int>(fd));
}

// Every socket: the clients, the replicas, the link to a master, and the
// listener unless a restart hands it on. Closed before the store's last
// snapshot, which may take seconds: a client then learns at once that this
// daemon is gone and reaches the next one, rather than waiting on a
// listener that no longer accepts; the clients of a restart wait in the
// listener's backlog for the new program instead.
void CloseSockets(Boolean keep_listener) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  int mine = dirfd(fds);
  std::vector<int> sockets;
  while (struct dirent* entry = readdir(fds)) {
    int fd = atoi(entry->d_name);
    struct stat info;
    if (fd > 2 && fd != mine && !(keep_listener && fd == kept_listener) &&
        fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
      sockets.push_back(fd);
  }
  closedir(fds);
  for (int fd : sockets) close(fd);
}

void RemovePidFileAndStore(LoopWork& work, Boolean restarting) {
  REG_LOG_FLUSH();
  if (pidfile.Len() > 0) unlink(pidfile.Chars());
  CloseSockets(restarting);
  if (work.task != nullptr) work.task->Stop();
  // A clean stop leaves the database alone as the registry, and beside it
  // the changes that led there, for the watchers of the next start.
  if (work.store != nullptr) {
    work.store->StopJournal();
    KeepHistory(InstallDir::Find(0), work.store->mark.id,
                work.store->Revision(), lineage.Id());
  }
  delete work.store;
  work.store = nullptr;
}

void Terminate(LoopWork& work) {
  DaemonSay(severity_notice, ConstString("stopping on a terminate signal"));
  ServiceNotify("STOPPING=1");
  RemovePidFileAndStore(work, 0);
  exit(0);
}

// Does not return, but when the program started again could not serve:
// the daemon then goes on as it was.
void Restart(LoopWork& work) {
  restart_pending = 0;
  String why;
  if (work.restart_check != nullptr && work.restart_check(why) < 0) {
    DaemonSay(severity_error,
              "not restarting on SIGHUP: " + why +
                  "; the running daemon goes on as it was");
    return;
  }
  DaemonSay(severity_notice,
            ConstString(restart_in_place
                            ? "restarting on SIGHUP, in the same process"
                            : "restarting on SIGHUP, as a new process"));
  RemovePidFileAndStore(work, saved_argv != nullptr);
  if (!saved_argv) exit(0);
  CloseDescriptorsFrom3();
  HandOnListener();
  if (restart_in_place && exec_path[0] != 0) {
    // The same pid serves on: the service manager waits for the new
    // program's READY=1.
    ServiceNotify("RELOADING=1");
    fflush(stdout);
    fflush(stderr);
    // Caught signals return to their defaults at the exec; the new start
    // installs its handlers before it writes the pid file, so whoever
    // waits for that file may signal the daemon again.
    execv(exec_path, saved_argv);
    _exit(1);
  }
  pid_t child = fork();
  if (child != 0) _exit(0);  // the parent, and a failed fork

  ProcessSignals(nullfunction, nullfunction);
  int ignored = setuid(0);  // effective only for a daemon started as root
  (void)ignored;
  close(0);
  close(1);
  close(2);
  open("/dev/null", O_RDONLY);
  open("/dev/null", O_WRONLY);
  open("/dev/null", O_WRONLY);
  // A program started through the search path has no "/" in its name;
  // execvp finds it the same way the shell did.
  execvp(saved_argv[0], saved_argv);
  _exit(1);
}

void OnTerminate(int) {
  terminate_pending = 1;
  Wake();
}

// After a fault the process cannot be trusted to run anything but system
// calls: the heap, GDBM and the tree may be caught half way through a
// change. So the handler only writes out the request log's held entries
// (a plain write) and executes the program again in this same process;
// every descriptor is close-on-exec, so the listener, the clients, the
// database with its lock and the journal all close, and the new program
// starts as any start does. What the journal holds is applied then; the
// changes of the pass that faulted were never acknowledged. The pid file
// stays right, since the pid does not change.
void RestartFromFault(int signo) {
  REG_LOG_FLUSH();
  static const char note[] =
      "<3>registryd: restarting after a fault signal (SIGSEGV, SIGBUS or "
      "SIGILL)\n";
  ssize_t ignored = write(2, note, sizeof note - 1);
  (void)ignored;
  if (snapshot_child > 0) kill(snapshot_child, SIGKILL);
  if (saved_argv == nullptr || exec_path[0] == 0) _exit(1);
  // The exec keeps the signal mask, in which this signal is blocked while
  // its handler runs.
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, signo);
  sigprocmask(SIG_UNBLOCK, &faults, nullptr);
  HandOnListener();
  execv(exec_path, saved_argv);
  _exit(1);
}

void OnSnapshot(int) {
  snapshot_pending = 1;
  Wake();
}

void OnReopen(int) {
  reopen_pending = 1;
  Wake();
}

void OnRestart(int signo) {
  if (signo == SIGHUP) {
    restart_pending = 1;
    Wake();
    return;
  }
  RestartFromFault(signo);
}

// Where the program named `name` lives: the name itself when it holds a
// "/", else the first directory of PATH that has it executable, else the
// running program's own file.
void FindProgram(const char* name) {
  exec_path[0] = 0;
  if (strchr(name, '/') != nullptr) {
    if (strlen(name) < sizeof exec_path) strcpy(exec_path, name);
    return;
  }
  const char* path = getenv("PATH");
  for (const char* dir = path; dir != nullptr && *dir != 0;) {
    const char* end = strchr(dir, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
    if (len > 0 && len + 1 + strlen(name) < sizeof exec_path) {
      memcpy(exec_path, dir, len);
      exec_path[len] = '/';
      strcpy(exec_path + len + 1, name);
      if (access(exec_path, X_OK) == 0) return;
    }
    dir = end != nullptr ? end + 1 : nullptr;
  }
  strcpy(exec_path, "/proc/self/exe");
}

}  // namespace

void DaemonKeepListener(int fd) {
  kept_listener = fd;
  char text[16];
  snprintf(text, sizeof text, "%d", fd);
  setenv(LISTEN_FD, text, 1);
}

int DaemonKeptListener() {
  const char* text = getenv(LISTEN_FD);
  if (text == nullptr) return -1;
  int fd = atoi(text);
  unsetenv(LISTEN_FD);
  struct stat info;
  if (fd <= 2 || fstat(fd, &info) < 0 || !S_ISSOCK(info.st_mode)) return -1;
  return fd;
}

void DaemonAddTimer(LoopTimer* timer) { timers.push_back(timer); }

void DaemonRemoveTimer(LoopTimer* timer) {
  timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
}

void DaemonSaveArguments(char** argv, Boolean foreground) {
  saved_argv = argv;
  restart_in_place = foreground;
  if (argv != nullptr && argv[0] != nullptr) FindProgram(argv[0]);
}

void CompactionSchedule::Start(unsigned now, int hour, int minute,
                               int second) {
  unsigned to_midnight =
      3600 * (23 - hour) + 60 * (59 - minute) + (60 - second);
  reference = now + to_midnight + 10800 + 1800;
}

void CompactionSchedule::Start() {
  Time now = Time::Now();
  Start(now.Seconds(), now.Format(ConstString("%H"), 0).ToInt(),
        now.Format(ConstString("%M"), 0).ToInt(),
        now.Format(ConstString("%S"), 0).ToInt());
}

void DaemonInstallSignals() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read = ends[0];
    wake_write = ends[1];
    mx->Register(wake_read, IOMultiplexer::event_read, new SignalPipe);
  }
  ProcessSignals(OnTerminate, OnRestart);
  struct sigaction reopen = {};
  reopen.sa_handler = OnReopen;
  sigemptyset(&reopen.sa_mask);
  sigaction(SIGUSR1, &reopen, nullptr);
  struct sigaction snapshot = {};
  snapshot.sa_handler = OnSnapshot;
  sigemptyset(&snapshot.sa_mask);
  sigaction(SIGUSR2, &snapshot, nullptr);
}

void DaemonPass(LoopWork& work, CompactionSchedule& schedule, int seconds) {
  // A replica's database is written anew by each download; the master's
  // grows with the space of old records until it is compacted.
  if (work.store != nullptr && schedule.Due(Time::Now().Seconds())) {
    // A compaction that could not start was said, with its reason, by the
    // store; the journal keeps every change meanwhile. It is tried again
    // within the hour rather than the next night.
    if (work.store->Compact() < 0)
      schedule.Retry(Time::Now().Seconds());
    else
      schedule.Done(Time::Now().Seconds());
  }
  int ms = seconds * 1000;
  if (work.task != nullptr) {
    int bound = work.task->Prepare();
    if (bound < ms) ms = bound < 0 ? 0 : bound;
  }
  for (LoopTimer* timer : timers) {
    int due = timer->NextDeadline();
    if (due >= 0 && due < ms) ms = due;
  }
  mx->Poll(ms / 1000, ms % 1000);
  for (LoopTimer* timer : timers) timer->Expire();
  DaemonFinishPass(work);
}

void DaemonFinishPass(LoopWork& work) {
  // The requests that came in this pass: those that only read first, whose
  // answers leave at once, then the rest.
  RegConnection::TakeArrivedLines();
  // The journal first: no answer reports a change before it is on disk.
  // A checkpoint, when one is due, can wait until the answers are on their
  // way, since the journal already holds every change.
  if (work.task != nullptr)
    work.task->Commit();
  else
    work.store->CommitChanges();
  RegConnection::Committed();
  // Time-outs and the throttle's windows are intervals, on the interval
  // clock: a wall clock set back must not make every client look idle for
  // years, nor one set forward close them all.
  unsigned now = Time::MonotonicSeconds();
  guess_throttle.Report(now);
  // At most one sweep a second: it visits every connection.
  static unsigned swept = 0;
  if (now != swept) {
    RegConnection::CloseIdle(now);
    swept = now;
  }
  REG_LOG_FLUSH();
  fanout.ContinueDumps(RegConnection::Tree());
  if (reopen_pending) {
    reopen_pending = 0;
    REG_LOG_REOPEN();
  }
  RegConnection::SendAnswers();
  if (work.task != nullptr)
    work.task->WriteChanges();
  else
    work.store->WriteChanges();
  if (snapshot_pending) {
    snapshot_pending = 0;
    if (work.store != nullptr) work.store->StartSnapshot();
  }
  if (terminate_pending) Terminate(work);
  if (restart_pending) Restart(work);
}

// The longest wait of a pass: how late a due compaction may start on an
// idle daemon.
const int pass_seconds = 60;

void DaemonLoop(LoopWork work) {
  // The loop flushes the request log once per pass; a write per entry
  // would cost two system calls per request.
  REG_LOG_HOLD();
  CompactionSchedule schedule;
  schedule.Start();
  // A dump with room in its replica's queue goes on at once; failed
  // credential checks that wait for their log line, and the idle sweep,
  // bring the loop back within a second.
  for (;;) {
    int wait = pass_seconds;
    if (guess_throttle.Pending() || connection_limits.idle_seconds > 0)
      wait = 1;
    if (fanout.DumpsWaiting()) wait = 0;
    DaemonPass(work, schedule, wait);
  }
}
