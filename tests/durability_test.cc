// A "1" means that the change is on disk: a daemon killed outright right
// after its answers loses none of the changes it acknowledged.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"

namespace norvtest {
namespace {

class DurabilityTest : public DaemonTest {};

TEST_F(DurabilityTest, AcknowledgedChangesSurviveAKill) {
  ASSERT_TRUE(Start({"-p"}));
  const int count = 300;
  for (int i = 0; i < count; i++) {
    std::string key = "dynamic!k" + std::to_string(i);
    ASSERT_EQ("1", Send("add - - text " + key + " " + B64("value " + std::to_string(i))))
        << key;
  }
  ASSERT_EQ("1", Send("addbr admin x app"));
  ASSERT_EQ("1", Send("setaccess admin x app ops"));
  ASSERT_EQ("1", Send("set - - dynamic!k0 " + B64("changed")));
  ASSERT_EQ("1", Send("del - - dynamic!k1"));

  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  client.Close();

  ASSERT_TRUE(Start());
  EXPECT_EQ("1  text " + B64("changed"), Send("get dynamic!k0"));
  EXPECT_EQ("2", Send("get dynamic!k1"));
  for (int i = 2; i < count; i++)
    EXPECT_EQ("1  text " + B64("value " + std::to_string(i)),
              Send("get dynamic!k" + std::to_string(i)))
        << i;
  EXPECT_EQ("1 " + B64("ops"), Send("getaccess app"));
}

}  // namespace
}  // namespace norvtest
