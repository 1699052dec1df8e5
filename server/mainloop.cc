#include "server/mainloop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ntypes/ioworker.h"
#include "ntypes/ntime.h"
#include "ntypes/process.h"
#include "server/guessthrottle.h"
#include "server/regconnection.h"
#include "server/regdata.h"
#include "server/reglog.h"

IOMultiplexer* mx = nullptr;
String pidfile;

namespace {

char** saved_argv = nullptr;

// Set by the handlers, read and cleared by the loop.
volatile sig_atomic_t terminate_pending = 0;
volatile sig_atomic_t restart_pending = 0;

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
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  unsigned max = ProcessMaxfdAvailable();
  for (unsigned fd = 3; fd < max; fd++) close(static_cast<int>(fd));
}

void RemovePidFileAndStore() {
  REG_LOG_FLUSH();
  if (pidfile.Len() > 0) unlink(pidfile.Chars());
  delete regdata;
  regdata = nullptr;
  pdata = nullptr;
}

void Terminate() {
  RemovePidFileAndStore();
  exit(0);
}

// Does not return. `from_handler` is set when a fault brought us here, in
// which case nothing but system calls may run after the store is gone.
void Restart(Boolean from_handler) {
  // After a fault the store's memory may be what went wrong: writing its
  // held-back changes into the database could spoil the file, and then
  // empty the journal that holds them whole. The journal already has every
  // acknowledged change, and the next start applies it; only the pid file
  // goes.
  if (from_handler) {
    if (pidfile.Len() > 0) unlink(pidfile.Chars());
  } else {
    RemovePidFileAndStore();
  }
  if (!saved_argv) {
    if (from_handler) _exit(0);
    exit(0);
  }
  CloseDescriptorsFrom3();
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

void OnRestart(int signo) {
  if (signo == SIGHUP) {
    restart_pending = 1;
    Wake();
    return;
  }
  Restart(1);
}

}  // namespace

void DaemonSaveArguments(char** argv) { saved_argv = argv; }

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
}

void DaemonPass(CompactionSchedule& schedule, int seconds) {
  if (schedule.Due(Time::Now().Seconds())) {
    regdata->Compact();
    schedule.Done(Time::Now().Seconds());
  }
  mx->Poll(seconds, 0);
  DaemonFinishPass();
}

void DaemonFinishPass() {
  // The journal first: no answer reports a change before it is on disk.
  // A checkpoint, when one is due, can wait until the answers are on their
  // way, since the journal already holds every change.
  regdata->CommitChanges();
  guess_throttle.Report(Time::Now().Seconds());
  REG_LOG_FLUSH();
  RegConnection::SendAnswers();
  regdata->WriteChanges();
  if (terminate_pending) Terminate();
  if (restart_pending) Restart(0);
}

// The longest wait of a pass: how late a due compaction may start on an
// idle daemon.
const int pass_seconds = 60;

void DaemonLoop() {
  // The loop flushes the request log once per pass; a write per entry
  // would cost two system calls per request.
  REG_LOG_HOLD();
  CompactionSchedule schedule;
  schedule.Start();
  // Failed credential checks that wait for their log line bring the loop
  // back within a second.
  for (;;) DaemonPass(schedule, guess_throttle.Pending() ? 1 : pass_seconds);
}
