// The client cache against a real daemon: filled by a watch, kept current
// by it, answering as the daemon would, and falling back to requests while
// it holds no copy.

#include <string>

#include <gtest/gtest.h>

#include "client/clientcache.h"
#include "proto/changeline.h"
#include "client/registry.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

ConstString C(const char* s) { return ConstString(s); }

// Changes reach the cache over its own connection, a moment after the
// answer to the request that made them: a check of the cache waits for
// them, with a bound that only a hang reaches.
const int kArrivalMs = 10000;

class CacheTest : public norvtest::ClientDaemonTest {
 protected:
  void SetUp() override {
    ClientDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    AdminAdd("cc!lines", "l1\nl2");
    AdminAdd("cc!a", "1");
    AdminAdd("cc!b!c", "2");
    AdminAdd("cc!sp", "  padded  ");
    AdminAdd("ccx!a", "sibling");
    ASSERT_EQ(0, reg.SetAccess(C("cc!b"), C("ops"), C("admin"),
                               C(kAdminPassword)));
  }
  // Through an object that is not connected: only the cache can answer.
  std::string Offline(const char* key, Registry::RegType* type = nullptr) {
    Registry off;
    String value;
    if (off.Get(C(key), value, type) < 0)
      return "<" + Text(off.error_msg) + ">";
    return Text(value);
  }
  // Offline(key) once it answers `expected`, or its last answer when the
  // bound ran out first.
  std::string OfflineBecomes(const char* key, const std::string& expected,
                             int bound_ms = kArrivalMs) {
    long long until = norvtest::NowMs() + bound_ms;
    std::string got = Offline(key);
    while (got != expected && norvtest::NowMs() < until) {
      norvtest::SleepMs(20);
      got = Offline(key);
    }
    return got;
  }
  void Admin(int rc) {
    EXPECT_EQ(0, rc) << Text(reg.error_msg);
  }
  const ConstString admin = C("admin");
  const ConstString password = C(kAdminPassword);
};

TEST_F(CacheTest, AnswersReadsBelowItsBranchWithoutARequest) {
  Registry::SetCache(C("cc"));
  ASSERT_TRUE(ClientCache::Current()->Filled());
  static const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"cc!a", "1"},
      {"cc!b!c", "2"},
      {"cc!b", ""},  // a branch is found, with no value
      {"cc!sp", "  padded  "},
      {"cc!lines", "l1\nl2"},
      {"cc!none", "<Not Found>"},
      {"ccx!a", "<No registry connection>"},  // not below "cc"
      {"cc", "<No registry connection>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, Offline(c.key)) << c.key;
  Registry::RegType type;
  EXPECT_EQ("<No registry connection>", Offline("cc!a", &type));
}

TEST_F(CacheTest, FollowsEveryChangeThatReachesIt) {
  Registry::SetCache(C("cc"));
  Admin(reg.Set(C("cc!a"), C("changed"), admin, password));
  AdminAdd("cc!new!deep", "n");
  Admin(reg.Rename(C("cc!b"), C("moved"), admin, password));
  Admin(reg.Delete(C("cc!lines"), admin, password));
  // Changes come in the order they were made: once the last has arrived,
  // every earlier one has too.
  EXPECT_EQ("<Not Found>", OfflineBecomes("cc!lines", "<Not Found>"));
  static const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"cc!a", "changed"},       {"cc!new!deep", "n"},
      {"cc!moved!c", "2"},       {"cc!b!c", "<Not Found>"},
      {"cc!b", "<Not Found>"},   {"cc!sp", "  padded  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, Offline(c.key)) << c.key;

  // The cached branch itself may go and come back.
  Admin(reg.Delete(C("cc"), admin, password));
  EXPECT_EQ("<Not Found>", OfflineBecomes("cc!a", "<Not Found>"));
  AdminAdd("cc!a", "again");
  EXPECT_EQ("again", OfflineBecomes("cc!a", "again"));

  Registry::ClearCache();
  EXPECT_EQ("<No registry connection>", Offline("cc!a"));
}

// A value's line break is a byte of the value: it hides no sibling and
// makes no key that the registry does not hold. Anyone may write such a
// value below dynamic!, so a forged key there would fool every reader that
// trusts its cache.
TEST_F(CacheTest, ValuesWithLineBreaksForgeNoKeys) {
  const std::string forged = "real\n- forged 666";
  AdminAdd("c!f", forged);
  AdminAdd("c!g", "after");
  ASSERT_EQ(0, reg.Add(C("dynamic!c!f"),
                       ConstString(forged.data(), forged.size()), C(""),
                       C(""), Registry::text, 1 /* makeparents */));
  for (const char* branch : {"c", "dynamic!c"}) {
    Registry::SetCache(C(branch));
    std::string b = branch;
    EXPECT_EQ(forged, Offline((b + "!f").c_str())) << b;
    EXPECT_EQ("<Not Found>", Offline((b + "!forged").c_str())) << b;
  }
  Registry::SetCache(C("c"));
  EXPECT_EQ("after", Offline("c!g"));
  String value;
  ASSERT_EQ(-1, reg.Get(C("c!forged"), value, nullptr));
  EXPECT_EQ(2, reg.result_code);
}

// The daemon answers 6 for a user's digest; the cache holds no digest and
// answers no read of one, whatever it holds around it.
TEST_F(CacheTest, UsersDigestsAnswerAccessDeniedAsTheDaemonDoes) {
  Registry::SetCache(C("conf"));
  ASSERT_TRUE(ClientCache::Current()->Filled());
  String value;
  EXPECT_EQ(-1, reg.Get(C("conf!reg!users!admin"), value, nullptr));
  EXPECT_EQ(6, reg.result_code);
  EXPECT_EQ("Access denied: wrong user name or password, or no right to this key (see its access list, and those above it)",
            Text(reg.error_msg));
  EXPECT_EQ("", Text(value));
  EXPECT_EQ(-1, reg.Get(C("conf!reg!users!nobody"), value, nullptr));
  EXPECT_EQ(2, reg.result_code);
  EXPECT_EQ("<No registry connection>", Offline("conf!reg!users!admin"));
  EXPECT_EQ("", Offline("conf!reg!users"));  // the branch is no secret
}

TEST_F(CacheTest, LostWatchFallsBackToRequestsUntilFilledAgain) {
  Registry::SetCache(C("cc"));
  ASSERT_EQ("1", Offline("cc!a"));
  norvtest::StopDaemon(pid);
  EXPECT_EQ("<No registry connection>",
            OfflineBecomes("cc!a", "<No registry connection>"));
  EXPECT_FALSE(ClientCache::Current()->Filled());

  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  ASSERT_EQ(0, reg.Connect());
  Admin(reg.Set(C("cc!a"), C("after the restart"), admin, password));
  // Filled again by a read, at most a pause after the last attempt.
  EXPECT_EQ("after the restart",
            OfflineBecomes("cc!a", "after the restart",
                           kArrivalMs + ClientCache::refill_pause_ms));
  EXPECT_TRUE(ClientCache::Current()->Filled());
}

TEST_F(CacheTest, UnreachableDaemonOrMissingBranchLeaveReadsToTheDaemon) {
  Registry::SetCache(C("nosuch"));
  ASSERT_NE(nullptr, ClientCache::Current());
  EXPECT_FALSE(ClientCache::Current()->Filled());
  EXPECT_EQ("<No registry connection>", Offline("nosuch!a"));
  String value;
  EXPECT_EQ(-1, reg.Get(C("nosuch!a"), value, nullptr));
  EXPECT_EQ(2, reg.result_code);

  norvtest::StopDaemon(pid);
  Registry::SetCache(C("cc"));
  EXPECT_FALSE(ClientCache::Current()->Filled());
  EXPECT_EQ("<No registry connection>", Offline("cc!a"));
}

// Lines that do not fit the copy tell the cache that it is no copy any
// more; the caller drops it rather than answer from a broken tree.
TEST(CacheApply, RefusesLinesThatDoNotFitTheCopy) {
  ClientCache cache(C("k"));
  static const struct {
    const char* line;
    int rc;
  } script[] = {
      {"branch k", 0},
      {"add text k!a YQ==", 0},
      {"access k!a ops", 0},
      {"set k!a Yg==", 0},
      {"branch k!b", 0},
      {"branch k!b", 0},  // a branch that exists stays as it is
      {"add text k!b!c Yw==", 0},
      {"set k!none Yg==", -1},
      {"set k!b Yg==", -1},        // a branch has no value
      {"add text k!x!y YQ==", -1},  // no parent
      {"add text k!a!y YQ==", -1},  // a value is no parent
      {"branch other", -1},
      {"branch kk!a", -1},
      {"del k!none", -1},
      {"access k!none ops", -1},
      {"del k!b", 0},
  };
  for (const auto& s : script) {
    ChangeLine line;
    ASSERT_EQ(0, line.Parse(C(s.line))) << s.line;
    EXPECT_EQ(s.rc, cache.Apply(line)) << s.line;
  }
  String out;
  cache.root->Print(out, 0);
  EXPECT_EQ("+  \n   - a b\n", Text(out));
  ChangeLine gone;
  ASSERT_EQ(0, gone.Parse(C("del k")));
  EXPECT_EQ(0, cache.Apply(gone));
  EXPECT_EQ(nullptr, cache.root);
}

}  // namespace
