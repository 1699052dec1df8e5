// The registry under attack, from outside: each test makes on a real daemon
// the move that an outsider, a local user without rights or a user with a
// few rights would make, and checks that it gains nothing. The daemon runs
// on a scratch installation whose administrator "admin" comes from
// etc/reg.admin, on a port the kernel picks.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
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

  // Options that give the daemon a request log, read with Log().
  DaemonOptions Logged() {
    DaemonOptions options;
    options.env = {"REGLOGFILE=" + home + "/requests.log"};
    return options;
  }
  std::string Log() { return Unstamped(ReadFile(home + "/requests.log")); }
};

// A quoted access name with a blank in it was stored as one name and came
// back as two after a restart, on every replica too: one of them was a
// grant nobody made. Names are therefore never quoted: a double quote in
// a list is refused, as is a control byte.
TEST_F(SecurityTest, AccessNamesWithBlanksAreRefused) {
  ASSERT_TRUE(StartWithUsers());
  ASSERT_EQ("1", Admin("addbr", "qa"));
  for (const char* names : {"\"eve admin2\" bob", "bob \"eve\tadmin2\"",
                            "\"eve \"", "\" bob\"", "\"eve\"", "a\"b",
                            "z\" \"eve", "bob\tcarol"}) {
    EXPECT_EQ("3", Admin("setaccess", std::string("qa ") + names)) << names;
    EXPECT_EQ("1 ", Send("getaccess qa")) << names;
  }
  // Blanks and commas between names are still fine.
  EXPECT_EQ("1", Admin("setaccess", "qa eve bob, ops"));
  EXPECT_EQ("1 " + B64("ops bob eve"), Send("getaccess qa"));
  EXPECT_EQ("1", Admin("setaccess", "qa eve,"));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  EXPECT_EQ("1 " + B64("eve"), Send("getaccess qa"));
}

// A command word in the wrong case is unknown, so the line is refused, but
// it was logged with the password word in the clear.
TEST_F(SecurityTest, PasswordWordsOfUnknownCommandsAreMasked) {
  ASSERT_TRUE(StartWithUsers(Logged()));
  for (const std::string& request :
       {std::string("Validate admin ") + kAdminDigest,
        std::string("SET admin ") + kAdminDigest + " dynamic!x eA==",
        std::string("frobnicate admin ") + kAdminDigest + " more words"}) {
    EXPECT_EQ(LineClient::kClosed, Send(request)) << request;
  }
  EXPECT_EQ("1", Admin("validate", ""));
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find(kAdminDigest)) << log;
  EXPECT_NE(std::string::npos, log.find("req:  Validate admin ********\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("req:  frobnicate admin ******** more words\n"))
      << log;
}

// Wrong guesses from one address once shut out every client of that
// address, the administrator with the right password included; now they
// slow the guessed user's checks alone, and close the guessing connection.
TEST_F(SecurityTest, GuessingSlowsTheGuessedUserAndShutsOutNobody) {
  ASSERT_TRUE(StartWithUsers(Logged()));
  LineClient other;  // opened before the guessing starts, same address
  ASSERT_TRUE(other.Connect(port));
  ASSERT_EQ("1", other.Request("validate - -"));

  // One connection's guesses: each answered 6, the tenth ends it.
  LineClient guesser;
  ASSERT_TRUE(guesser.Connect(port));
  long long started = NowMs();
  for (int i = 0; i < 10; i++)
    EXPECT_EQ("6", guesser.Request("validate admin guess" + std::to_string(i) +
                                   "AAAAAAAAAAAAAAA==", 30000))
        << i;
  EXPECT_TRUE(guesser.WaitForClose(30000));
  // Five free, then turns 100, 200, 400, 800 ms apart.
  EXPECT_GE(NowMs() - started, 1400);

  // From the same address: a new connection is served, the anonymous user
  // and another user at once, the administrator's right password at his
  // turn, and every answer is the right one.
  LineClient again;
  ASSERT_TRUE(again.Connect(port));
  EXPECT_EQ("1", again.Request("validate - -"));
  long long asked = NowMs();
  EXPECT_EQ("1", again.Request(std::string("validate bob ") + kBobDigest));
  EXPECT_LT(NowMs() - asked, 1000) << "bob's checks take no turns";
  EXPECT_EQ("1", other.Request(std::string("validate admin ") + kAdminDigest,
                               30000));
  EXPECT_EQ("1", other.Request("validate - -"));

  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("failed credential checks from "
                                        "127.0.0.1, the last for user admin"))
      << log;
  // The lines come at most one a second for an address, with the count.
  for (int i = 0; i < 3; i++) EXPECT_EQ("6", Send("validate bob wrong"));
  long long deadline = NowMs() + 10000;
  while (Log().find("from 127.0.0.1, the last for user bob") ==
             std::string::npos &&
         NowMs() < deadline)
    SleepMs(100);
  EXPECT_NE(std::string::npos,
            Log().find("from 127.0.0.1, the last for user bob"))
      << Log();
  EXPECT_EQ(std::string::npos, Log().find("guess")) << Log();
}

// A registry without admission lists admits every address on every
// interface. It still does, but says so at every start, with the value to
// set; a new installation prepared by scripts/newhome.sh (as `make run` and
// `make install` prepare theirs) admits this machine only.
TEST_F(SecurityTest, OpenAdmissionIsWarnedOfAtEveryStart) {
  const std::string warning =
      "registryd: warning: every address may connect, on every interface";
  auto Warnings = [this, &warning] {
    std::string err = ReadFile(home + "/registryd.err");
    int n = 0;
    for (size_t at = err.find(warning); at != std::string::npos;
         at = err.find(warning, at + 1))
      n++;
    return n;
  };
  ASSERT_TRUE(StartWithUsers());
  EXPECT_EQ(1, Warnings());
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err").find("conf!reg!allow!IP"));
  static const struct {
    const char* key;
    const char* list;
    int warned;  // at the next start
  } lists[] = {
      {"conf!reg!allow!IP", "127.", 0},
      {"conf!reg!allow!IP", "10., \"\"", 1},  // an empty item admits all
      {"conf!reg!allow!IP", "", 1},
      {"conf!reg!allow!DNS", ".example.org", 0},
  };
  ASSERT_EQ("1", Admin("addbr", "conf!reg!allow"));
  int seen = Warnings();
  for (const auto& l : lists) {
    ASSERT_EQ("1", Admin("add", std::string("text ") + l.key + " " +
                                    B64(l.list)));
    ASSERT_TRUE(Stop());
    ASSERT_TRUE(Start());
    EXPECT_EQ(seen + l.warned, Warnings()) << l.key << " " << l.list;
    seen = Warnings();
  }
}

TEST_F(SecurityTest, ANewInstallationAdmitsThisMachineOnly) {
  std::string fresh = home + "/installed";
  std::string script = std::string(NORV_SOURCE_DIR) + "/scripts/newhome.sh";
  ASSERT_EQ(0, system((script + " " + fresh).c_str()));
  DaemonOptions options;
  options.args = {"-g"};
  pid = StartDaemon(fresh, options);
  port = WaitForPort(fresh, pid);
  ASSERT_GT(port, 0) << DaemonOutput(fresh);
  EXPECT_EQ("1  text " + B64("127."), Send("get conf!reg!allow!IP"));
  EXPECT_EQ(std::string::npos,
            ReadFile(fresh + "/registryd.err").find("warning"))
      << DaemonOutput(fresh);
  struct stat info;
  ASSERT_EQ(0, stat((fresh + "/etc").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  // Run again on a registry in use, it changes nothing.
  ASSERT_EQ(0, system(("rm " + fresh + "/etc/reg.dist").c_str()));
  ASSERT_EQ(0, system((script + " " + fresh).c_str()));
  EXPECT_NE(0, access((fresh + "/etc/reg.dist").c_str(), F_OK));
}

}  // namespace
}  // namespace norvtest
