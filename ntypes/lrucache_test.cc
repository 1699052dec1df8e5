#include "ntypes/lrucache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every value that the cache hands to KillValue, so the tests see
// what was dropped or replaced and in which order.
class RecordingCache : public LRUcache<unsigned, std::string> {
 public:
  RecordingCache(unsigned limit, unsigned maxage)
      : LRUcache<unsigned, std::string>(limit, maxage) {}
  void KillValue(std::string& value) override { killed.push_back(value); }
  std::vector<std::string> killed;
};

std::string Get(RecordingCache& cache, unsigned key) {
  std::string value;
  return cache.Lookup(key, value) == 0 ? value : "<miss>";
}

// Holds the interval clock still, so that ages are under the test's
// control.
class FrozenClock {
 public:
  FrozenClock() {
    saved_auto = Time::autoupdate;
    saved_now = Time::monotonic_ms;
    Time::autoupdate = 0;
  }
  ~FrozenClock() {
    Time::monotonic_ms = saved_now;
    Time::autoupdate = saved_auto;
  }
  void Set(unsigned seconds) { Time::monotonic_ms = seconds * 1000LL; }

 private:
  int saved_auto;
  long long saved_now;
};

TEST(LRUcache, FullCacheDropsTheLeastRecentlyUsed) {
  RecordingCache cache(3, 0);
  cache.Insert(1, "one");
  cache.Insert(2, "two");
  cache.Insert(3, "three");
  EXPECT_EQ("one", Get(cache, 1));  // 2 is now the least recently used
  cache.Insert(4, "four");
  EXPECT_EQ(3u, cache.Count());
  EXPECT_EQ(std::vector<std::string>{"two"}, cache.killed);
  EXPECT_EQ("<miss>", Get(cache, 2));
  EXPECT_EQ("one", Get(cache, 1));
  EXPECT_EQ("three", Get(cache, 3));
  EXPECT_EQ("four", Get(cache, 4));
}

TEST(LRUcache, ReplacingMovesToFrontAndKillsTheOldValue) {
  RecordingCache cache(3, 0);
  cache.Insert(1, "one");
  cache.Insert(2, "two");
  cache.Insert(1, "ONE");  // 2 is now the least recently used
  EXPECT_EQ(std::vector<std::string>{"one"}, cache.killed);
  EXPECT_EQ(2u, cache.Count());
  cache.Insert(3, "three");
  cache.Insert(4, "four");
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), cache.killed);
  EXPECT_EQ("ONE", Get(cache, 1));
  EXPECT_EQ("<miss>", Get(cache, 2));

  // A full cache makes room before it looks for the key, so even replacing
  // a present key drops the least recently used one.
  RecordingCache full(2, 0);
  full.Insert(1, "one");
  full.Insert(2, "two");
  full.Insert(2, "TWO");
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), full.killed);
  EXPECT_EQ(1u, full.Count());
  EXPECT_EQ("TWO", Get(full, 2));
}

TEST(LRUcache, KeysSharingAChainStayApart) {
  // With 4 chains, 1, 5 and 9 share one; deleting from the middle and the
  // ends of the chain must leave the others reachable.
  RecordingCache cache(4, 0);
  for (unsigned k : {1u, 5u, 9u}) cache.Insert(k, std::to_string(k));
  EXPECT_EQ(0, cache.Delete(5));
  EXPECT_EQ(-1, cache.Delete(5));
  EXPECT_EQ("1", Get(cache, 1));
  EXPECT_EQ("9", Get(cache, 9));
  EXPECT_EQ(0, cache.Delete(9));
  EXPECT_EQ(0, cache.Delete(1));
  EXPECT_EQ(0u, cache.Count());
  // Emptied, the cache works as new: head and tail were both reset.
  cache.Insert(13, "13");
  cache.Insert(2, "2");
  cache.DeleteLeastUsed();
  EXPECT_EQ("<miss>", Get(cache, 13));
  EXPECT_EQ("2", Get(cache, 2));
}

TEST(LRUcache, EveryLookupRefreshesTheUseOrder) {
  // Fill, touch all but one in a scrambled order, then insert one more: the
  // untouched key must be the one to go, whatever its position in the chain.
  RecordingCache cache(100, 0);
  for (unsigned k = 0; k < 100; k++) cache.Insert(k * 7, std::to_string(k));
  for (unsigned k = 99; k > 0; k--) {
    unsigned key = ((k * 37) % 100) * 7;
    if (key != 42 * 7) {
      EXPECT_NE("<miss>", Get(cache, key)) << key;
    }
  }
  EXPECT_NE("<miss>", Get(cache, 0));
  cache.Insert(1000, "new");
  EXPECT_EQ(std::vector<std::string>{"42"}, cache.killed);
  EXPECT_EQ("<miss>", Get(cache, 42 * 7));
}

TEST(LRUcache, EntriesExpireAfterMaxAge) {
  FrozenClock clock;
  clock.Set(1000);
  RecordingCache cache(10, 5);
  cache.Insert(1, "one");
  cache.Insert(2, "two");
  clock.Set(1004);
  cache.Insert(2, "TWO");  // replacing restarts the age
  clock.Set(1005);
  EXPECT_EQ("one", Get(cache, 1));  // exactly maxage old: still valid
  clock.Set(1006);
  EXPECT_EQ("<miss>", Get(cache, 1));
  EXPECT_EQ(1u, cache.Count());
  EXPECT_EQ("TWO", Get(cache, 2));

  RecordingCache forever(10, 0);
  clock.Set(1000);
  forever.Insert(1, "one");
  clock.Set(4000000000u);
  EXPECT_EQ("one", Get(forever, 1));
}

TEST(LRUcacheDeathTest, ZeroLimitIsAnAssertion) {
  EXPECT_EXIT((RecordingCache(0, 0)), ::testing::ExitedWithCode(1),
              "ASSERT FAILED at ntypes/lrucache");
}

}  // namespace
