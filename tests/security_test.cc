// The registry under attack, from outside: each test makes on a real daemon
// the move that an outsider, a local user without rights or a user with a
// few rights would make, and checks that it gains nothing. The daemon runs
// on a scratch installation whose administrator "admin" comes from
// etc/reg.admin, on a port the kernel picks.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

// The administrator's password word: a digest text as the registry stores
// it. The daemon compares it byte for byte, so no real password is needed.
const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
// Another user's, for a user "bob" with a few rights.
const char kBobDigest[] = "Qm9iRGlnZXN0T2ZUZXN0cw==";

class SecurityTest : public DaemonTest {
 protected:
  // Starts the daemon with "admin" made from etc/reg.admin and a user "bob".
  ::testing::AssertionResult StartWithUsers(DaemonOptions options = {}) {
    if (!WriteFile(home + "/etc/reg.admin",
                   std::string(kAdminDigest) + "\n", 0600))
      return ::testing::AssertionFailure() << "cannot write reg.admin";
    ::testing::AssertionResult started = Start({}, options);
    if (!started) return started;
    if (Admin("add", "encrypted conf!reg!users!bob " + B64(kBobDigest)) != "1")
      return ::testing::AssertionFailure() << "cannot add bob";
    return ::testing::AssertionSuccess();
  }

  // A change made by the administrator: "<command> admin <digest> <rest>".
  std::string Admin(const std::string& command, const std::string& rest) {
    return Send(command + " admin " + kAdminDigest + " " + rest);
  }
  std::string Bob(const std::string& command, const std::string& rest) {
    return Send(command + " bob " + kBobDigest + " " + rest);
  }
};

// A quoted access name with a blank in it was stored as one name and came
// back as two after a restart, on every replica too: one of them was a
// grant nobody made.
TEST_F(SecurityTest, AccessNamesWithBlanksAreRefused) {
  ASSERT_TRUE(StartWithUsers());
  ASSERT_EQ("1", Admin("addbr", "qa"));
  for (const char* names :
       {"\"eve admin2\" bob", "bob \"eve\tadmin2\"", "\"eve \"", "\" bob\""}) {
    EXPECT_EQ("3", Admin("setaccess", std::string("qa ") + names)) << names;
    EXPECT_EQ("1 ", Send("getaccess qa")) << names;
  }
  // Quotes round a plain name, and commas between names, are still fine.
  EXPECT_EQ("1", Admin("setaccess", "qa \"eve\" bob, ops"));
  EXPECT_EQ("1 " + B64("ops bob eve"), Send("getaccess qa"));
  EXPECT_EQ("1", Admin("setaccess", "qa \"eve\","));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  EXPECT_EQ("1 " + B64("eve"), Send("getaccess qa"));
}

}  // namespace
}  // namespace norvtest
