/*
 * Checks the key test and the two registry writes of the conversion. The table test needs no
 * daemon; the others run the writes through the shared connection, user, password and key prefix,
 * which the fixture sets afresh before each test. They then compare the warnings on standard
 * error, the recorded fatal report and what the registry holds afterwards.
 */
#include "upgrade/upgrade.h"

#include <string>

#include <gtest/gtest.h>

#include "ntypes/fatal.h"
#include "tests/support/client_helpers.h"

namespace {

// The limit is byte 32: a tab (9), a CR (13) and the blank itself fail, while 0x7f (127) and 0xe9
// (233, read as unsigned) pass.
TEST(KeyFitsRequest, RefusesBlanksAndControlBytes) {
  static const struct {
    const char* key;
    Boolean fits;
  } cases[] = {
      {"conf!web!servers!a", 1}, {"", 1},      {"a!/icons!x", 1},
      {"\xe9t\xe9", 1},          {"a b", 0},   {"a\tb", 0},
      {"a\rb", 0},               {"tail ", 0}, {"\x7f", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fits, KeyFitsRequest(ConstString(c.key))) << c.key;
}

std::string fatal_report;
// Returns instead of ending the process, so the code after FATAL runs on in the test.
void RecordFatal(const char* report) { fatal_report = report; }

// The conversion's connection to a real daemon, writing below "conf!web!".
class AddTest : public norvtest::ClientDaemonTest {
 protected:
  void SetUp() override {
    norvtest::ClientDaemonTest::SetUp();
    ASSERT_EQ(0, ::reg.Connect());
    user = "admin";
    passwd = kAdminPassword;
    regbase = "conf!web!";
    fatal_report.clear();
  }
  void TearDown() override {
    // Done here so that no later test inherits RecordFatal.
    SetFatal(nullptr);
    norvtest::ClientDaemonTest::TearDown();
  }
  std::string Value(const std::string& key) {
    String value;
    if (reg.Get(ConstString(key.c_str()), value, nullptr) < 0)
      return "<missing>";
    return value.Chars();
  }
};

TEST_F(AddTest, WritesBelowTheBaseWithParents) {
  testing::internal::CaptureStderr();
  AddValue("servers!a!port", "80", Registry::integer);
  AddSubBranch("servers!b!modules");
  AddSubBranch("servers!b!modules");  // an existing branch is fine
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("80", Value("conf!web!servers!a!port"));
  String name;
  EXPECT_EQ(0, reg.List(ConstString("conf!web!servers!b"), 0, name, nullptr));
  EXPECT_STREQ("modules", name.Chars());
}

TEST_F(AddTest, WarnsAndGoesOnAfterARefusal) {
  testing::internal::CaptureStderr();
  AddValue("port", "", Registry::integer);
  AddValue("port", "eighty", Registry::integer);
  // The blank makes AddValue refuse the key before sending; the warning names the key without
  // regbase.
  AddValue("servers!my site!docroot", "/srv", Registry::text);
  AddSubBranch("servers!my site");
  AddValue("user", "www", Registry::text);
  EXPECT_EQ(
      "Warning, error adding value 'port,' : Type-check failure\n"
      "Warning, error adding value 'port,eighty' : Type-check failure\n"
      "Warning, error adding value 'servers!my site!docroot,/srv' : "
      "Invalid Key\n"
      "Warning, error adding branch 'servers!my site' : Invalid Key\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ("<missing>", Value("conf!web!port"));
  String name;  // nothing was sent for the keys with a blank
  EXPECT_EQ(-1, reg.List(ConstString("conf!web!servers"), 0, name, nullptr));
  EXPECT_EQ(2, reg.result_code);
  EXPECT_EQ("www", Value("conf!web!user"));
}

TEST_F(AddTest, AWrongPasswordStopsTheRun) {
  passwd = "wrong";
  SetFatal(RecordFatal);
  testing::internal::CaptureStderr();
  AddValue("user", "www", Registry::text);
  EXPECT_EQ("Permission denied - you probably typed the wrong password",
            fatal_report);
  // Cleared so that the next check can only pass on a report from AddSubBranch itself.
  fatal_report.clear();
  AddSubBranch("servers");
  EXPECT_EQ("Permission denied - you probably typed the wrong password",
            fatal_report);
  // StopOnAccessDenied answers 1 once the handler returns, so both writes return before their
  // warning.
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("<missing>", Value("conf!web!user"));
}

}  // namespace
