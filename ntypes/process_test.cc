#include "ntypes/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ntypes/diskfile.h"

namespace {

// Waits for pid, at most `seconds`; kills it when the time is up. Answers
// the wait status, or -1 when it had to be killed.
int ReapWithin(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 100; i++) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

struct DetachOutcome {
  int starter = -1;   // exit status of the process that called ProcessDetach1
  int detached = -1;  // exit status of its detached child
};

// Plays a daemon start-up in a throw-away process tree:
//   wrapper (a subreaper, so the detached child is reparented to it)
//     starter: calls ProcessDetach1 and waits there
//       detached child: reaches ProcessDetach2, or dies before it
// The wrapper reaps both by pid and reports their exit statuses.
DetachOutcome RunDetach(bool reach_detach2) {
  DetachOutcome outcome;
  int result[2];
  if (pipe(result) != 0) return outcome;
  pid_t wrapper = fork();
  if (wrapper == 0) {
    close(result[0]);
    alarm(20);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int found[2];
    if (pipe(found) != 0) _exit(90);
    pid_t starter = fork();
    if (starter == 0) {
      close(found[0]);
      int rc = ProcessDetach1();
      // Only the detached child returns from ProcessDetach1.
      pid_t me = getpid();
      if (write(found[1], &me, sizeof me) != sizeof me) _exit(91);
      close(found[1]);
      if (rc != 0) _exit(92);
      if (getsid(0) != getpid()) _exit(93);  // left the session
      if (!reach_detach2) _exit(7);          // a start-up that fails
      if (ProcessDetach2() != 0) _exit(94);
      // The standard descriptors are open (on /dev/null), not free for reuse.
      if (fcntl(1, F_GETFD) < 0) _exit(95);
      _exit(0);
    }
    close(found[1]);
    int codes[2] = {-1, -1};
    int status;
    if (waitpid(starter, &status, 0) == starter && WIFEXITED(status))
      codes[0] = WEXITSTATUS(status);
    pid_t detached;
    if (read(found[0], &detached, sizeof detached) == sizeof detached &&
        waitpid(detached, &status, 0) == detached && WIFEXITED(status))
      codes[1] = WEXITSTATUS(status);
    if (write(result[1], codes, sizeof codes) != sizeof codes) _exit(96);
    _exit(0);
  }
  close(result[1]);
  int codes[2] = {-1, -1};
  if (wrapper > 0) {
    if (ReapWithin(wrapper, 30) >= 0 &&
        read(result[0], codes, sizeof codes) == sizeof codes) {
      outcome.starter = codes[0];
      outcome.detached = codes[1];
    }
  }
  close(result[0]);
  return outcome;
}

TEST(ProcessDetach, StarterExitsZeroOnlyWhenTheChildReportsStartUp) {
  DetachOutcome ready = RunDetach(true);
  EXPECT_EQ(0, ready.starter);
  EXPECT_EQ(0, ready.detached);

  DetachOutcome died = RunDetach(false);
  EXPECT_EQ(1, died.starter);
  EXPECT_EQ(7, died.detached);
}

int stop_calls, restart_calls, last_signal;
void Stop(int signal_number) {
  stop_calls++;
  last_signal = signal_number;
}
void Restart(int signal_number) {
  restart_calls++;
  last_signal = signal_number;
}

// Saves the dispositions and the mask that ProcessSignals changes, and puts
// them back, so that later tests in this program can wait for children.
class SignalsTest : public ::testing::Test {
 protected:
  static constexpr int kSignals[] = {SIGHUP,  SIGTERM, SIGINT,  SIGILL,
                                     SIGBUS,  SIGSEGV, SIGALRM, SIGPIPE,
                                     SIGURG,  SIGCHLD};
  void SetUp() override {
    for (int i = 0; i < 10; i++) sigaction(kSignals[i], nullptr, &saved[i]);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
  }
  void TearDown() override {
    for (int i = 0; i < 10; i++) sigaction(kSignals[i], &saved[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  struct sigaction saved[10];
  sigset_t saved_mask;
};

TEST_F(SignalsTest, InstallsTheDaemonsDispositions) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  ProcessSignals(Stop, Restart);

  static const struct {
    int number;
    void (*handler)(int);
  } expected[] = {
      {SIGHUP, Restart},       {SIGTERM, Stop},    {SIGINT, Stop},
      {SIGILL, Restart},       {SIGBUS, Restart},  {SIGSEGV, Restart},
      {SIGALRM, nullfunction}, {SIGPIPE, SIG_IGN}, {SIGURG, SIG_IGN},
      {SIGCHLD, SIG_IGN},
  };
  for (const auto& e : expected) {
    struct sigaction now;
    sigaction(e.number, nullptr, &now);
    EXPECT_EQ(e.handler, now.sa_handler) << e.number;
    EXPECT_EQ(0, now.sa_flags & SA_RESTART) << e.number;
  }

  stop_calls = restart_calls = 0;
  raise(SIGTERM);  // unblocked again, so it arrives at once
  EXPECT_EQ(1, stop_calls);
  EXPECT_EQ(SIGTERM, last_signal);
  raise(SIGHUP);
  EXPECT_EQ(1, restart_calls);
  EXPECT_EQ(SIGHUP, last_signal);

  // Children are reaped by the system: waiting for one finds none.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(-1, waitpid(child, nullptr, 0));
  EXPECT_EQ(ECHILD, errno);
}

// Deep enough to run off any stack: each frame holds a page the compiler
// cannot drop, and the call is not the last thing the frame does. The
// bottom is never reached.
volatile int bottom = -1;
int Descend(int depth) {
  if (depth == bottom) return 0;
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  page[sizeof page - 1] = page[0];
  return Descend(depth + 1) + page[sizeof page - 1];
}

void SayRestartAndEnd(int signal_number) {
  char byte = static_cast<char>(signal_number);
  ssize_t ignored = write(3, &byte, 1);
  (void)ignored;
  _exit(0);
}

// The daemon restarts after a fault from the fault's handler. When the
// fault is a stack overflow, the stack has no room for that handler: only
// a stack of its own lets the restart happen, where the process would
// otherwise be killed by the signal.
TEST_F(SignalsTest, AStackOverflowStillReachesTheRestartHandler) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    if (dup2(ends[1], 3) != 3) _exit(3);
    // A small stack overflows at once, also under the sanitizers.
    struct rlimit small = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_STACK, &small);
    ProcessSignals(Stop, SayRestartAndEnd);
    _exit(Descend(0) == 0 ? 4 : 5);
  }
  close(ends[1]);
  int status = ReapWithin(child, 60);
  char said = 0;
  ssize_t got = read(ends[0], &said, 1);
  close(ends[0]);
  ASSERT_TRUE(WIFEXITED(status))
      << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(1, got);
  EXPECT_EQ(SIGSEGV, said);
}

TEST(ProcessLimits, DescriptorLimitFollowsTheSoftLimit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 200)
    GTEST_SKIP() << "needs a finite hard descriptor limit of at least 200";

  struct rlimit lower = saved;
  lower.rlim_cur = 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lower));
  EXPECT_EQ(100u, ProcessMaxfdAvailable());

  EXPECT_EQ(0, ProcessMaximise(200));
  EXPECT_EQ(200u, ProcessMaxfdAvailable());
  EXPECT_EQ(0, ProcessMaximise(0));
  EXPECT_EQ(saved.rlim_max, ProcessMaxfdAvailable());
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ProcessPidFile, HoldsThePidAndANewline) {
  char dir[] = "/tmp/pidfile_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  String path(dir);
  path += "/reg.pid";
  ASSERT_EQ(0, ProcessWritePidFile(path));
  String text;
  DiskFile file;
  ASSERT_EQ(0, file.OpenReadString(path, text));
  EXPECT_EQ(std::to_string(getpid()) + "\n", std::string(text.Chars(), text.Len()));
  file.Close();
  unlink(path.Chars());
  rmdir(dir);

  EXPECT_EQ(-1, ProcessWritePidFile(String("/nonexistent-dir/reg.pid")));
}

}  // namespace
