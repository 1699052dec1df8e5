#ifndef TESTS_SUPPORT_DAEMON_H
#define TESTS_SUPPORT_DAEMON_H

// Starting and stopping a real registryd for tests.
//
// A test makes a scratch installation directory (the marker file and etc/),
// starts registryd on it with fork and exec, waits with a bound until the
// daemon has written its pid file and connection file, talks to it on the
// port it chose (see lineclient.h), and stops it by its pid in TearDown:
//
//   void SetUp() override {
//     home = MakeScratchHome();
//     pid = StartDaemon(home, {"-g", "-p"});
//     port = WaitForPort(home, pid);
//     ASSERT_GT(port, 0) << DaemonOutput(home);
//   }
//   void TearDown() override { StopDaemon(pid); RemoveTree(home); }
//
// Every wait has a bound, generous enough for a loaded machine, so that a
// hung daemon fails one test rather than the run. Every helper copes with a
// half-built fixture: StopDaemon of -1 and RemoveTree of "" do nothing.
//
// The first StartDaemon makes this process a child subreaper, so that a
// daemon that detached, or that replaced itself after a restart signal,
// becomes this process's child when its own parent ends: StopDaemon can then
// reap it like any child.

#include <sys/types.h>

#include <string>
#include <vector>

namespace norvtest {

// The monotonic clock in milliseconds, for the bounded waits of tests.
long long NowMs();
void SleepMs(int ms);

// Where the programs under test were built.
std::string BinDir();
// BinDir() + "/registryd".
std::string RegistrydPath();

// A fresh directory under $TMPDIR (or /tmp) holding the installation marker
// ".ninfo" and an empty etc/. Returns the path, or "" on failure.
std::string MakeScratchHome();

// Removes a directory tree; "" does nothing.
void RemoveTree(const std::string& path);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's contents and sets its mode. True on success.
bool WriteFile(const std::string& path, const std::string& contents,
               int mode = 0644);

// The request log with the stamp taken off the front of every line: the
// time in UTC, ISO 8601 to the millisecond ("2026-12-16T21:50:53.123Z"),
// a blank, the client's dotted address or "-", a blank. A line whose stamp
// does not have that form is kept whole behind "<unstamped> ", so that a
// comparison with the expected entries fails on it.
std::string Unstamped(const std::string& log);

struct DaemonOptions {
  std::vector<std::string> args;      // after argv[0]
  std::vector<std::string> env;       // "NAME=value", added or replacing
  // RLIMIT_NOFILE for the daemon, soft and hard, so that it cannot raise
  // it (it lowers -c to fit instead); 0 keeps ours.
  int max_descriptors = 0;
  std::string program;                // "" for RegistrydPath()
};

// Starts registryd with NORVHOME=home (NORVREG and REGLOGFILE removed unless
// options.env sets them), standard input from /dev/null, standard output and
// error appended to home/registryd.out and home/registryd.err. The child asks
// for SIGTERM when this process dies. Returns the child's pid, or -1.
pid_t StartDaemon(const std::string& home, const DaemonOptions& options);
pid_t StartDaemon(const std::string& home,
                  const std::vector<std::string>& args);

// What the daemon wrote to its standard output and error so far, labelled,
// for failure messages.
std::string DaemonOutput(const std::string& home);

// The pid in home/etc/reg.pid, or -1 when the file is missing or not a
// number.
pid_t ReadPidFile(const std::string& home);
// The port= value of home/etc/reg.info, or -1.
int ReadPort(const std::string& home);

// Waits until home/etc/reg.pid names `pid` and then answers the port of the
// connection file. Answers -1 at once when `pid` is our child and ends, and
// after timeout_ms otherwise.
int WaitForPort(const std::string& home, pid_t pid, int timeout_ms = 20000);

// Waits until home/etc/reg.pid names a live process other than `old_pid`
// (one that replaced the daemon, or one that detached) and answers it, or -1
// after timeout_ms.
pid_t WaitForNewPid(const std::string& home, pid_t old_pid,
                    int timeout_ms = 20000);

// Waits for our child `pid` to end and reaps it. True with its wait status
// in *status when it ended within timeout_ms.
bool WaitForExit(pid_t pid, int timeout_ms, int* status);

// Whether a process with this pid exists (a zombie counts as gone).
bool IsAlive(pid_t pid);

// SIGTERM, a bounded wait, SIGKILL, and reaping. Sets pid to -1. Returns the
// wait status when the daemon ended on SIGTERM within the bound, -1 when it
// had to be killed or could not be reaped.
int StopDaemon(pid_t& pid);

// Runs registryd to its end with the home and options of StartDaemon: the
// status, and what it wrote. The bound covers a detaching start, whose first
// process ends once the daemon is serving.
struct RunResult {
  bool ended = false;
  int status = -1;  // the wait status when ended
  std::string out;
  std::string err;
};
RunResult RunDaemon(const std::string& home, const DaemonOptions& options,
                    int timeout_ms = 30000);

// A socket listening on a loopback port that the kernel picked, for tests
// that need a port already taken. Returns the descriptor (the caller closes
// it) and the port in *port, or -1.
int ListenOnSomePort(int* port);

// A port that the kernel picked, free on every address, kept from everyone
// else until a daemon of the test listens on it. A port that a test merely
// closes again is free for any bind to port 0 on the machine (other tests'
// daemons among them) until its own daemon binds it; this one stays bound
// to the wildcard address, without listening and with SO_REUSEADDR, so
// connections to it are refused, no bind to port 0 on any address picks
// it, and a daemon (which binds with SO_REUSEADDR, to any address) still
// takes it. Returns the descriptor, to close once the daemon listens or the
// test is done, and the port in *port; or -1.
int ReservePort(int* port);

// The same for a port that a daemon of the test has just given up (stopped
// or killed) and is to take again: kept from every bind to port 0 between
// its end and its restart. Returns the descriptor, to close once the
// daemon listens again, or -1 (another socket holds the port: a listener,
// or one without SO_REUSEADDR, on any address).
int HoldPort(int port);

}  // namespace norvtest

#endif
