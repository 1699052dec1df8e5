// The client cache: parsing the daemon's rendering into a snapshot, and
// reads below the cached branch answered from it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clientcache.h"
#include "client/registry.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

ConstString C(const char* s) { return ConstString(s); }

// A snapshot of "k" filled from a given rendering rather than a daemon.
class Snapshot {
 public:
  explicit Snapshot(const std::string& rendering) : cache(C("k")) {
    cache.root = new CacheNode(C(""));
    cache.root->isbranch = 1;
    ConstString text(rendering.data(), rendering.size());
    cache.InsertData(cache.root, text, 0);
  }
  // The value of a key below "k", or "<Not Found>".
  std::string Get(const std::string& relative) {
    String value;
    if (cache.Get(ConstString(("k!" + relative).c_str()), value, reg) < 0)
      return "<" + Text(reg.error_msg) + ">";
    return Text(value);
  }
  ClientCache cache;
  Registry reg;
};

TEST(CacheParser, PlacesEveryNodeUnderItsBranch) {
  // Access lines come right after the line of their node, a branch's before
  // its children; none of them may end the branch or lose what follows.
  Snapshot s(
      "+ a\n"
      "* a ops\n"
      "   - x 1\n"
      "   * x bob\n"
      "   + b\n"
      "   * b web ops\n"
      "      - y   two words  \r\n"
      "      + empty\n"
      "   - z 3\n"
      "- top v\n"
      "+ last\n"
      "* last ops\n");
  static const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"a!x", "1"},       {"a!b!y", "two words"}, {"a!b!empty", ""},
      {"a!z", "3"},       {"top", "v"},           {"a", ""},
      {"last", ""},       {"x", "<Not Found>"},   {"z", "<Not Found>"},
      {"a!y", "<Not Found>"}, {"a!b!z", "<Not Found>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, s.Get(c.key)) << c.key;
  EXPECT_EQ(3u, s.cache.root->children.count);
  EXPECT_EQ(1, s.cache.root->Find(C("a!b"))->isbranch);
  EXPECT_EQ(0, s.cache.root->Find(C("a!z"))->isbranch);
}

TEST(CacheParser, LaterNodeOfTheSameNameReplacesTheFirst) {
  Snapshot s("- a 1\n+ a\n   - b 2\n");
  EXPECT_EQ("", s.Get("a"));
  EXPECT_EQ("2", s.Get("a!b"));
  EXPECT_EQ(1u, s.cache.root->children.count);
}

TEST(CacheParser, ListsAndPrintsTheSnapshot) {
  Snapshot s("+ a\n   - x 1\n");
  String name;
  int isbranch = 0;
  EXPECT_EQ(0, s.cache.List(C("k!a"), 0, name, &isbranch, s.reg));
  EXPECT_EQ("x", Text(name));
  EXPECT_EQ(0, isbranch);
  EXPECT_EQ(-1, s.cache.List(C("k!a"), 1, name, &isbranch, s.reg));
  EXPECT_EQ(-1, s.cache.List(C("k!none"), 0, name, &isbranch, s.reg));
  EXPECT_EQ("Not Found", Text(s.reg.error_msg));

  String out;
  s.cache.root->Find(C("a"))->Print(out, 0);
  EXPECT_EQ("+ a \n   - x 1\n", Text(out));
}

class CacheTest : public norvtest::ClientDaemonTest {
 protected:
  void SetUp() override {
    ClientDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // The rendering shows a value's line break as it is, and counts the
    // value as one line: the value renders last here, so the line that
    // goes unread is its own second one.
    AdminAdd("cc!lines", "l1\nl2");
    AdminAdd("cc!a", "1");
    AdminAdd("cc!b!c", "2");
    AdminAdd("cc!sp", "  padded  ");
    AdminAdd("ccx!a", "sibling");
    ASSERT_EQ(0, reg.SetAccess(C("cc!b"), C("ops"), C("admin"),
                               C(kAdminPassword)));
  }
  // Through an object that is not connected: only the cache can answer.
  std::string Offline(const char* key,
                      Registry::RegType* type = nullptr) {
    Registry off;
    String value;
    if (off.Get(C(key), value, type) < 0)
      return "<" + Text(off.error_msg) + ">";
    return Text(value);
  }
  std::string Online(const char* key) {
    String value;
    if (reg.Get(C(key), value, nullptr) < 0)
      return "<" + Text(reg.error_msg) + ">";
    return Text(value);
  }
};

TEST_F(CacheTest, AnswersReadsBelowItsBranchWithoutARequest) {
  Registry::SetCache(C("cc"));
  static const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"cc!a", "1"},
      {"cc!b!c", "2"},
      {"cc!b", ""},  // a branch is found, with no value
      {"cc!sp", "padded"},
      {"cc!lines", "l1"},
      {"cc!none", "<Not Found>"},
      {"ccx!a", "<No registry connection>"},  // not below "cc"
      {"cc", "<No registry connection>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, Offline(c.key)) << c.key;
  Registry::RegType type;
  EXPECT_EQ("<No registry connection>", Offline("cc!a", &type));
}

TEST_F(CacheTest, KeepsItsSnapshotUntilTakenAgain) {
  Registry::SetCache(C("cc"));
  ASSERT_EQ(0, reg.Set(C("cc!a"), C("changed"), C("admin"),
                       C(kAdminPassword)));
  AdminAdd("cc!new", "n");
  EXPECT_EQ("1", Online("cc!a"));
  EXPECT_EQ("<Not Found>", Online("cc!new"));
  EXPECT_EQ(2, reg.result_code);
  String value;
  Registry::RegType type = Registry::binary;
  ASSERT_EQ(0, reg.Get(C("cc!a"), value, &type));  // a typed read asks
  EXPECT_EQ("changed", Text(value));
  EXPECT_EQ(Registry::text, type);

  Registry::SetCache(C("cc"));  // a new snapshot replaces the old
  EXPECT_EQ("changed", Offline("cc!a"));
  EXPECT_EQ("n", Offline("cc!new"));

  Registry::ClearCache();
  Registry::ClearCache();
  EXPECT_EQ("<No registry connection>", Offline("cc!a"));
  EXPECT_EQ("changed", Online("cc!a"));
}

TEST_F(CacheTest, UnreachableDaemonLeavesAnEmptySnapshot) {
  norvtest::StopDaemon(pid);
  Registry::SetCache(C("cc"));
  ASSERT_NE(nullptr, ClientCache::Current());
  EXPECT_EQ("<Not Found>", Offline("cc!a"));
  EXPECT_EQ("<No registry connection>", Offline("ccx!a"));
}

}  // namespace
