#ifndef TESTS_SUPPORT_DAEMON_FIXTURE_H
#define TESTS_SUPPORT_DAEMON_FIXTURE_H

// A GoogleTest fixture that owns a scratch installation directory and at
// most one running registryd on it, always stopped by its pid in TearDown,
// also when SetUp or the test failed.
//
//   TEST_F(DaemonTest, AnswersGet) {
//     ASSERT_TRUE(Start({"-p"}));
//     EXPECT_EQ("2", Send("get no!such!key"));
//   }
//
// Start runs registryd in the foreground (-g is added) on a port the kernel
// picks, waits until the pid file names it, and connects the fixture's
// client. Restart-signal tests follow the daemon through its restart in
// place with FollowRestart.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvtest {

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts registryd -g with these arguments and connects `client`.
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {},
                                   DaemonOptions options = DaemonOptions());

  // SIGTERM; succeeds when the daemon ended with status 0 and took its pid
  // file with it.
  ::testing::AssertionResult Stop();

  // After a restart signal (SIGHUP; the daemon runs with -g, so it restarts
  // in place): waits for the connection of `client`, which must be open
  // before the signal, to close, then for the same pid to be written again
  // with the same port, and reconnects.
  ::testing::AssertionResult FollowRestart();

  // One request line over `client` (reconnecting when the daemon closed
  // it) and the first line of the answer.
  std::string Send(const std::string& request);

  // Base64 of raw bytes, as values travel.
  static std::string B64(const std::string& raw);

  std::string home;
  pid_t pid = -1;
  int port = 0;
  LineClient client;
};

}  // namespace norvtest

#endif
