/*
 * Checks the conversion of restrict payloads at two levels. The parsing functions run on tables of
 * inputs and need no connection. The RestrictTest cases pass payloads through Restrict to a
 * running daemon and read the written keys back. Rules stay in place between conversions of one
 * test, so the order of the calls decides the expected numbers.
 */
#include "upgrade/accessrules.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/client_helpers.h"
#include "upgrade/upgrade.h"

namespace {

// Pops until the stack is empty, so items appear in reverse push order; the brackets make blanks
// inside an item visible.
std::string Drain(Stack<String>& items) {
  std::string out;
  String item;
  while (items.Pop(item) == 0) out += "<" + std::string(item.Chars()) + ">";
  return out;
}

TEST(ParseRestrict, SortsItemsByTheirSign) {
  // Items as they come off the stacks: the last of the line first.
  static const struct {
    const char* payload;
    const char* url;
    const char* allow;
    const char* deny;
  } cases[] = {
      {"/private:+10.0.0.1,-badhost", "/private", "<10.0.0.1>", "<badhost>"},
      {"/x:+a,+b", "/x", "<b><a>", ""},
      {"/x:xnosign,*star,-", "/x", "", "<star><nosign>"},
      {"/x:+ spaced ,,+a,:+ignored", "/x", "<a>< spaced >", ""},
      {"/x:+,-,", "/x", "", ""},
      {"/x:", "/x", "", ""},
      {"/x", "/x", "", ""},
      {"", "", "", ""},
      {":+a", "", "<a>", ""},
  };
  for (const auto& c : cases) {
    ConstString payload(c.payload);
    String url;
    Stack<String> allow, deny;
    ParseRestrict(payload, url, allow, deny);
    EXPECT_EQ(c.url, std::string(url.Chars())) << c.payload;
    EXPECT_EQ(c.allow, Drain(allow)) << c.payload;
    EXPECT_EQ(c.deny, Drain(deny)) << c.payload;
  }
}

TEST(IsAddressItem, DigitsAndDotsOnly) {
  static const struct {
    const char* item;
    Boolean address;
  } cases[] = {
      {"10.0.0.1", 1}, {"...", 1},  {"7", 1},         {"", 0},
      {"10.0.0.0/8", 0}, {"1a", 0}, {" 10.0.0.1", 0}, {"host.example", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.address, IsAddressItem(ConstString(c.item))) << c.item;
}

// The conversion's own connection pointed at a real daemon, as the
// administrator, writing below one server.
class RestrictTest : public norvtest::ClientDaemonTest {
 protected:
  void SetUp() override {
    norvtest::ClientDaemonTest::SetUp();
    ASSERT_EQ(0, ::reg.Connect());
    user = "admin";
    passwd = kAdminPassword;
    // Keys are made by plain concatenation, so the prefix must end in "!".
    regbase = "conf!web!servers!site!";
  }

  void Convert(const char* payload) {
    // Restrict consumes its argument through a non-const reference, so it needs a named view.
    ConstString view(payload);
    Restrict(view);
  }
  std::string Value(const std::string& key) {
    String value;
    if (reg.Get(ConstString(key.c_str()), value, nullptr) < 0)
      return "<missing>";
    return value.Chars();
  }
  // Joins type, url and item into one string. The item keys are added only when present, so a rule
  // holding both ips and hosts would not match.
  std::string Rule(int n) {
    std::string key =
        "conf!web!servers!site!modules!access!rules!" + std::to_string(n);
    std::string rule = Value(key + "!type") + " " + Value(key + "!url");
    std::string ips = Value(key + "!ips"), hosts = Value(key + "!hosts");
    if (ips != "<missing>") rule += " ips " + ips;
    if (hosts != "<missing>") rule += " hosts " + hosts;
    return rule;
  }
};

TEST_F(RestrictTest, NumbersRulesAfterTheBaseRule) {
  // Both items are empty once their sign is removed, so Restrict returns before NextRule can set
  // the enabled key.
  Convert("/none:+,-");
  EXPECT_EQ("<missing>", Value("conf!web!servers!site!modules!access!enabled"));

  Convert("/private:+10.0.0.1,-badhost");
  Convert("/x:+a,+b");
  static const char* const kRules[] = {
      "deny /",
      "allow /private ips 10.0.0.1",
      "deny /private hosts badhost",
      "allow /x hosts b",
      "allow /x hosts a",
      "<missing> <missing>",
  };
  for (int n = 0; n < 6; n++) EXPECT_EQ(kRules[n], Rule(n)) << n;
  EXPECT_EQ("yes", Value("conf!web!servers!site!modules!access!enabled"));
  EXPECT_EQ(5, NextRule());
}

TEST_F(RestrictTest, NumbersPastTheLargestExistingRule) {
  AdminAdd("conf!web!servers!site!modules!access!rules!7!type", "deny");
  AdminAdd("conf!web!servers!site!modules!access!rules!2!type", "deny");
  // The largest number found is 7, so the new rule gets 8; since rules exist, base rule 0 is not
  // created.
  Convert("/y:-h");
  EXPECT_EQ("deny /y hosts h", Rule(8));
  EXPECT_EQ("<missing> <missing>", Rule(0));
}

}  // namespace
