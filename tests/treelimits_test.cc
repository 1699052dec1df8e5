// The bounds of the tree on a real registryd: keys too long or too deep
// for a request, answers too large to build, repeated displays that must
// still show every change, and a chain far deeper than any request may make,
// loaded from the database, that the daemon walks on a 1 MiB stack.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class TreeLimitsTest : public DaemonTest {};

// The first line of the answer, and the count of the lines that followed.
std::string DisplayHead(LineClient& client, const std::string& key,
                        std::string* body = nullptr) {
  std::string answer = client.RequestBody("display " + key, 60000);
  size_t eol = answer.find('\n');
  if (body != nullptr)
    *body = eol == std::string::npos ? "" : answer.substr(eol + 1);
  return answer.substr(0, eol);
}

TEST_F(TreeLimitsTest, KeysPastTheBoundsAreRefusedWithThree) {
  ASSERT_TRUE(Start({"-p", "-K40", "-D4"}));
  static const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"addbr - - dynamic!a", "1"},
      {"addbr - - dynamic!a!b", "1"},
      {"addbr - - dynamic!a!b!c", "1"},
      {"addbr - - dynamic!a!b!c!d", "3"},  // a fifth level
      {"add - - text dynamic!a!b!v YQ==", "1"},
      // 40 bytes, then 41.
      {"addbr - - dynamic!a!012345678901234567890123456789", "1"},
      {"addbr - - dynamic!a!0123456789012345678901234567890", "3"},
      // The new key would fit, but not every key below it.
      {"rename - - dynamic!a 0123456789012345678901234567", "3"},
      {"rename - - dynamic!a!b 0123456789012345678901234567", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, Send(c.request)) << c.request;
  EXPECT_EQ("2", Send("get dynamic!a!0123456789012345678901234567890"));
  EXPECT_EQ("1  text YQ==",
            Send("get dynamic!a!0123456789012345678901234567!v"));
}

TEST_F(TreeLimitsTest, AnAnswerPastTheBoundIsRefusedAndTheClientServed) {
  ASSERT_TRUE(Start({"-p", "-R2000"}));
  ASSERT_EQ("1", Send("addbr - - dynamic!big"));
  std::string value = B64(std::string(100, 'v'));
  for (int i = 0; i < 30; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!big!v" + std::to_string(i) +
                        " " + value));
  EXPECT_EQ("3", DisplayHead(client, "dynamic!big"));
  EXPECT_EQ("1 0", DisplayHead(client, "dynamic!big!v0"));
  EXPECT_EQ("1", Send("del - - dynamic!big!v1"));
  EXPECT_EQ("1  text " + value, Send("get dynamic!big!v0"));
}

// Every kind of change shows in the next display, however often the same
// display was answered before.
TEST_F(TreeLimitsTest, RepeatedDisplaysShowEveryChange) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("addbr - - dynamic!s"));
  static const struct {
    const char* change;
    const char* shown;
  } steps[] = {
      {"add - - text dynamic!s!a YQ==", "- a a\n"},
      {"set - - dynamic!s!a Yg==", "- a b\n"},
      {"setaccess - - dynamic!s!a joe", "- a b\n* a joe\n"},
      {"rename - - dynamic!s!a c", "- c b\n* c joe\n"},
      {"addbr - - dynamic!s!d", "+ d\n- c b\n* c joe\n"},
      {"del - - dynamic!s!c", "+ d\n"},
  };
  for (const auto& s : steps) {
    std::string body;
    DisplayHead(client, "dynamic!s", &body);  // kept for the next one
    ASSERT_EQ("1", Send(s.change)) << s.change;
    DisplayHead(client, "dynamic!s", &body);
    EXPECT_EQ(s.shown, body) << s.change;
  }
}

// A chain of 6,000 levels (the protocol refuses more than 1,000) comes in
// through the seed file, as an older database could hold it. On a 1 MiB
// stack the daemon loads it, displays it whole, deletes it and loads what
// is left after a restart.
TEST_F(TreeLimitsTest, ADeepChainFromTheDatabaseIsWalkedOnASmallStack) {
  const int levels = 6000;
  std::string seed, key = "dynamic";
  for (int i = 0; i < levels; i++) {
    key += "!d";
    seed += key + " + = \n";
  }
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", seed));
  std::string wrapper = home + "/registryd-small-stack";
  ASSERT_TRUE(WriteFile(wrapper,
                        "#!/bin/sh\nulimit -s 1024 || exit 1\nexec " +
                            RegistrydPath() + " \"$@\"\n",
                        0755));
  DaemonOptions options;
  options.program = wrapper;
  ASSERT_TRUE(Start({"-p"}, options));

  std::string body;
  EXPECT_EQ("1 " + std::to_string(levels), DisplayHead(client, "dynamic", &body));
  std::string deepest(3 * (levels - 1), ' ');
  EXPECT_NE(std::string::npos, body.find("\n" + deepest + "+ d\n"));
  EXPECT_EQ("1 0", DisplayHead(client, key));
  EXPECT_EQ("3", Send("addbr - - " + key + "!e"));

  EXPECT_EQ("1", Send("del - - dynamic!d"));
  EXPECT_EQ("1 0", DisplayHead(client, "dynamic"));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}, options));
  EXPECT_EQ("1 0", DisplayHead(client, "dynamic"));
  EXPECT_EQ("2", Send("get " + key));
}

}  // namespace
}  // namespace norvtest
