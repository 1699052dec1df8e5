#include "server/tree/ptrset.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

// The set never dereferences its members, so made-up addresses serve.
static void* P(uintptr_t n) { return (void*)(n * 8); }

// The home slot as the set computes it, to build chains on purpose.
static unsigned HomeOf(void* p, unsigned slots) {
  return ((uint32_t)((uintptr_t)p >> 3) * 2654435761u) % slots;
}

// `count` addresses whose home in a set of `slots` slots is `home`.
static std::vector<void*> SameHome(unsigned home, unsigned slots, int count) {
  std::vector<void*> out;
  for (uintptr_t n = 1; (int)out.size() < count; n++)
    if (HomeOf(P(n), slots) == home) out.push_back(P(n));
  return out;
}

static std::multiset<void*> Walk(PtrSet& set) {
  std::multiset<void*> seen;
  int cursor = 0;
  while (void* p = set.Iterate(cursor)) seen.insert(p);
  return seen;
}

TEST(PtrSet, GrowsWhenMoreThanHalfFull) {
  // Eight addresses with distinct homes in 13 slots: no chain, so only the
  // fill level can make the set grow.
  PtrSet set(13);
  std::vector<void*> members;
  std::set<unsigned> homes;
  for (uintptr_t n = 1; members.size() < 8; n++)
    if (homes.insert(HomeOf(P(n), 13)).second) members.push_back(P(n));
  for (int i = 0; i < 7; i++) set.Insert(members[i]);
  EXPECT_EQ(13, set.Slots());
  set.Insert(members[7]);
  EXPECT_EQ(29, set.Slots());
  EXPECT_EQ(8, set.Count());
  for (void* p : members) EXPECT_EQ(1, set.Contains(p)) << p;
  EXPECT_EQ(std::multiset<void*>(members.begin(), members.end()), Walk(set));
}

TEST(PtrSet, LongChainsForceARehash) {
  // Four members sharing one home make a chain of length 3; the fifth makes
  // it 4, and 4 * 4 > 13 asks for a larger array.
  PtrSet set(13);
  std::vector<void*> chain = SameHome(5, 13, 5);
  for (int i = 0; i < 4; i++) set.Insert(chain[i]);
  EXPECT_EQ(13, set.Slots());
  set.Insert(chain[4]);
  EXPECT_EQ(26, set.Slots());
  for (void* p : chain) EXPECT_EQ(1, set.Contains(p)) << p;
}

TEST(PtrSet, RemovalKeepsChainsAndAnswersAbsence) {
  PtrSet set(13);
  std::vector<void*> chain = SameHome(3, 13, 3);
  for (void* p : chain) set.Insert(p);

  EXPECT_EQ(-1, set.Remove(P(999999)));
  EXPECT_EQ(0, set.Remove(chain[0]));
  EXPECT_EQ(-1, set.Remove(chain[0]));
  EXPECT_EQ(0, set.Contains(chain[0]));
  // The later members of the chain lie behind the removed slot.
  EXPECT_EQ(1, set.Contains(chain[1]));
  EXPECT_EQ(1, set.Contains(chain[2]));
  // A member behind the marker is found again, not stored a second time.
  set.Insert(chain[2]);
  EXPECT_EQ(2, set.Count());
  EXPECT_EQ(std::multiset<void*>({chain[1], chain[2]}), Walk(set));
  // The marker's slot is reused.
  set.Insert(chain[0]);
  EXPECT_EQ(3, set.Count());
  EXPECT_EQ(std::multiset<void*>(chain.begin(), chain.end()), Walk(set));
}

TEST(PtrSet, WalkSurvivesRemovalOfTheCurrentMember) {
  // The master drops a failed slave while it walks the set.
  PtrSet set(13);
  for (uintptr_t n = 1; n <= 6; n++) set.Insert(P(n));
  std::multiset<void*> seen;
  int cursor = 0;
  while (void* p = set.Iterate(cursor)) {
    seen.insert(p);
    if ((uintptr_t)p / 8 % 2 == 0) {
      EXPECT_EQ(0, set.Remove(p));
    }
  }
  EXPECT_EQ(6u, seen.size());
  EXPECT_EQ(std::multiset<void*>({P(1), P(3), P(5)}), Walk(set));
}

TEST(PtrSet, AgreesWithAReferenceSetThroughGrowthAndRemoval) {
  PtrSet set(13);
  std::set<void*> model;
  // Addresses 8 apart, like objects from one allocator, plus some wider
  // strides that collide more.
  for (uintptr_t n = 1; n <= 2000; n++) {
    void* p = P(n % 3 ? n : n * 1024);
    set.Insert(p);
    model.insert(p);
    if (n % 3 == 0) {
      void* gone = P(n - 1);
      EXPECT_EQ(0, set.Remove(gone)) << n;
      model.erase(gone);
    }
  }
  EXPECT_EQ((int)model.size(), set.Count());
  std::multiset<void*> walked = Walk(set);
  EXPECT_EQ(std::multiset<void*>(model.begin(), model.end()), walked);
  for (uintptr_t n = 1; n <= 2000; n++) {
    void* p = P(n % 3 ? n : n * 1024);
    EXPECT_EQ((int)model.count(p), set.Contains(p)) << n;
  }
  // A rehash into the same size drops the markers and keeps the members.
  set.Grow(set.Slots());
  EXPECT_EQ(walked, Walk(set));
}

TEST(PtrSet, DrainingEmptiesTheSet) {
  PtrSet set(13);
  for (uintptr_t n = 1; n <= 5; n++) set.Insert(P(n));
  EXPECT_EQ(0, set.Remove(P(2)));
  std::multiset<void*> drained;
  int cursor = 0;
  while (void* p = set.IterateTillEmpty(cursor)) drained.insert(p);
  EXPECT_EQ(std::multiset<void*>({P(1), P(3), P(4), P(5)}), drained);
  EXPECT_EQ(0, set.Count());
  EXPECT_TRUE(Walk(set).empty());
  set.Insert(P(2));
  EXPECT_EQ(1, set.Contains(P(2)));
}

TEST(PtrSetDeathTest, RefusesMisuse) {
  EXPECT_EXIT({ PtrSet set(13); set.Insert(nullptr); },
              ::testing::ExitedWithCode(1), "ASSERT FAILED at ptrset");
  EXPECT_EXIT({ PtrSet set(13); set.Insert((void*)~(uintptr_t)0); },
              ::testing::ExitedWithCode(1), "ASSERT FAILED at ptrset");
  EXPECT_EXIT(
      {
        PtrSet set(13);
        set.Insert(P(1));
        set.Insert(P(2));
        int cursor = 0;
        set.IterateTillEmpty(cursor);
        set.Insert(P(3));
      },
      ::testing::ExitedWithCode(1), "ASSERT FAILED at ptrset");
}
