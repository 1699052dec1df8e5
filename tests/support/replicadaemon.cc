/*
 * Runs a replica daemon on a scratch home and reads its statistics over the line protocol. Start
 * writes the digest file before it launches the process and stores the port, which Stat then
 * queries afresh on each call. The destructor stops the process before it removes the home.
 */
#include "tests/support/replicadaemon.h"

#include <signal.h>
#include <unistd.h>

#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvtest {

std::map<std::string, std::string> StatsAt(int port) {
  std::map<std::string, std::string> stats;
  LineClient c;
  if (port <= 0 || !c.Connect(port)) return stats;
  std::string body = c.RequestBody("stats");
  size_t at = body.find('\n');
  // Starting at the first newline skips the answer's status line. From "x\na 5\n" the loop stores
  // "5" under "a"; a last line without a newline is still taken, since substr stops at the end.
  while (at != std::string::npos && at + 1 < body.size()) {
    size_t end = body.find('\n', at + 1);
    std::string line = body.substr(at + 1, end - at - 1);
    size_t blank = line.find(' ');
    if (blank != std::string::npos)
      stats[line.substr(0, blank)] = line.substr(blank + 1);
    at = end;
  }
  return stats;
}

ReplicaDaemon::ReplicaDaemon(const std::string& admin_digest)
    : home(MakeScratchHome()), digest(admin_digest) {}

ReplicaDaemon::~ReplicaDaemon() {
  // The check matters: kill with pid -1 would signal every process this user may signal.
  if (pid > 0) kill(pid, SIGCONT);
  StopDaemon(pid);
  RemoveTree(home);
}

::testing::AssertionResult ReplicaDaemon::Start(int master_port) {
  if (!WriteFile(home + "/etc/reg.admin", digest + "\n", 0600))
    return ::testing::AssertionFailure() << "cannot write reg.admin";
  int wanted = 0;
  int holder = ReservePort(&wanted);
  if (holder < 0) return ::testing::AssertionFailure() << "no port";
  pid = StartDaemon(home, {"-g", "-b" + std::to_string(wanted),
                           "-s127.0.0.1:" + std::to_string(master_port)});
  port = WaitForPort(home, pid, 60000);
  close(holder);
  if (port != wanted)
    return ::testing::AssertionFailure() << DaemonOutput(home);
  return ::testing::AssertionSuccess();
}

std::string ReplicaDaemon::Stat(const std::string& name) const {
  auto stats = StatsAt(port);
  auto found = stats.find(name);
  return found == stats.end() ? std::string() : found->second;
}

}  // namespace norvtest
