/*
 * Runs one registryd per test and keeps the scratch home, the child's pid and a connected client
 * in step. Start fills in pid and port, which Send and FollowRestart then rely on. Stop and
 * TearDown hand pid to StopDaemon, which sets it back to -1, so after Stop a test can Start again
 * on the same home. Steps that can fail answer an AssertionResult with the reason.
 */
#include "tests/support/daemon_fixture.h"

#include <signal.h>
#include <sys/wait.h>

namespace norvtest {

void DaemonTest::SetUp() {
  home = MakeScratchHome();
  ASSERT_FALSE(home.empty()) << "no scratch directory";
}

// The daemon has to end before its home goes, or it could still write into the tree being removed.
void DaemonTest::TearDown() {
  client.Close();
  StopDaemon(pid);
  RemoveTree(home);
}

::testing::AssertionResult DaemonTest::Start(
    const std::vector<std::string>& args, DaemonOptions options) {
  if (pid > 0) return ::testing::AssertionFailure() << "already running";
  // args replaces whatever options.args held, and -g goes in front: {"-p"} reaches registryd as -g
  // -p.
  options.args = args;
  options.args.insert(options.args.begin(), "-g");
  pid = StartDaemon(home, options);
  if (pid <= 0) return ::testing::AssertionFailure() << "fork failed";
  // pid stays set when this wait or the connect fails, so TearDown still stops the process.
  port = WaitForPort(home, pid);
  if (port <= 0)
    return ::testing::AssertionFailure()
           << "registryd did not come up ("
           << (IsAlive(pid) ? "still running, no port" : "it ended") << ")\n"
           << DaemonOutput(home);
  if (!client.Connect(port))
    return ::testing::AssertionFailure() << "cannot connect to port " << port;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonTest::Stop() {
  client.Close();
  // StopDaemon overwrites pid, so the number is kept for the failure message.
  pid_t target = pid;
  int status = StopDaemon(pid);
  // -1 is tested first because it is not a wait status that the macros could decode.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure()
           << "registryd " << target << " did not end cleanly: " << status
           << "\n" << DaemonOutput(home);
  if (!ReadFile(home + "/etc/reg.pid").empty())
    return ::testing::AssertionFailure() << "the pid file is still there";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonTest::FollowRestart() {
  // The restart closes every connection before it executes the program
  // again, and removes the pid file before that: once `client` sees its
  // connection close, a pid file naming `pid` is the new start's.
  if (client.Descriptor() < 0)
    return ::testing::AssertionFailure()
           << "FollowRestart needs the client connected before the signal";
  if (!client.WaitForClose(20000))
    return ::testing::AssertionFailure() << "the daemon did not restart\n"
                                         << DaemonOutput(home);
  client.Close();
  // A closed connection also fits a daemon that died, so the process is checked before waiting for
  // its port.
  if (!IsAlive(pid))
    return ::testing::AssertionFailure()
           << "the process " << pid << " ended instead of restarting in "
           << "place\n" << DaemonOutput(home);
  int again = WaitForPort(home, pid);
  if (again <= 0)
    return ::testing::AssertionFailure()
           << "the restarted daemon wrote no pid file\n" << DaemonOutput(home);
  if (again != port)
    return ::testing::AssertionFailure()
           << "the port changed from " << port << " to " << again;
  if (!client.Connect(port))
    return ::testing::AssertionFailure() << "cannot reach the new start";
  return ::testing::AssertionSuccess();
}

std::string DaemonTest::Send(const std::string& request) {
  if (client.Descriptor() < 0 && !client.Connect(port))
    return LineClient::kClosed;
  std::string answer = client.Request(request);
  // The request is not sent again, as the daemon may already have acted on it. Closing makes the
  // descriptor negative, so the next Send connects afresh.
  if (answer == LineClient::kClosed) client.Close();
  return answer;
}

std::string DaemonTest::B64(const std::string& raw) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    unsigned n = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 |
                 (unsigned char)raw[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  if (i < raw.size()) {
    // One or two bytes are left over. "M" gives "TQ==" and "Ma" gives "TWE=": missing bits count
    // as zero and '=' fills the group to four characters.
    unsigned n = (unsigned char)raw[i] << 16;
    if (i + 1 < raw.size()) n |= (unsigned char)raw[i + 1] << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < raw.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace norvtest
