/*
 * Exercises the chained hash table with String keys: growth, replacement, lookup by views, move to
 * front, iteration, rehashing and ownership. Fill stores Key(i) with the value Key(-i), so a test
 * can work out from i what a lookup must return. Chain reads one chain from its head and checks
 * the prev links on the way, while Walk collects the keys through a TableIterator. Lookup and
 * Insert reorder chains, so the tests of move to front and Rehash record the order before the step
 * they check.
 */
#include "ntypes/table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/text.h"

namespace {

typedef Table<String, String> StringTable;
typedef TableItem<String, String> Item;

using norvtest::Text;

String Key(int i) {
  String k("key");
  k.AppendInt(i);
  return k;
}

// The keys of one chain from its head, after checking that its prev links
// mirror its next links.
std::vector<std::string> Chain(const StringTable& t, unsigned chain) {
  std::vector<std::string> keys;
  const Item* before = 0;
  for (const Item* i = t.Head(chain); i; i = i->next) {
    EXPECT_EQ(before, i->prev) << "chain " << chain << " at " << Text(i->key);
    keys.push_back(Text(i->key));
    before = i;
  }
  return keys;
}

std::vector<std::string> Walk(const StringTable& t) {
  std::vector<std::string> keys;
  TableIterator<String, String> it(t);
  while (Item* i = it.Next()) keys.push_back(Text(i->key));
  return keys;
}

void Fill(StringTable& t, int from, int to) {
  for (int i = from; i < to; i++) t.Insert(Key(i), Key(-i));
}

TEST(Table, GrowsAlongThePrimesWhenCountPassesSizeTimesFactor) {
  StringTable t(11, 3);
  // The rows come in pairs around a limit: 11 * 3 = 33 entries still fit and the 34th brings 53
  // chains; 53 * 3 = 159, so the 160th brings 97; 97 * 3 = 291, so the 292nd brings 193.
  static const struct { int entries; unsigned size; } steps[] = {
      {33, 11}, {34, 53}, {159, 53}, {160, 97}, {291, 97}, {292, 193},
  };
  int have = 0;
  for (const auto& s : steps) {
    Fill(t, have, s.entries);
    have = s.entries;
    EXPECT_EQ(s.size, t.Size()) << "after " << s.entries << " entries";
    EXPECT_EQ((unsigned)s.entries, t.count);
    for (int i = 0; i < have; i++) {
      String value;
      ASSERT_EQ(0, t.Lookup(Key(i), value)) << Text(Key(i));
      EXPECT_EQ(Text(Key(-i)), Text(value));
    }
    // Runs after the lookups above, so it sees the links as both growth and the moves to the front
    // left them. The hash is taken from a new String, not from the stored key's cached one.
    for (unsigned c = 0; c < t.Size(); c++)
      for (const std::string& k : Chain(t, c))
        EXPECT_EQ(c, String(k.c_str()).Hash() % t.Size()) << k;
  }
}

TEST(Table, InsertOfPresentKeyReplacesValueWithoutCountingOrGrowing) {
  StringTable t(11, 3);
  Fill(t, 0, 33);  // count == size * factor: one more new key would grow it
  t.Insert(Key(7), String("new"));
  EXPECT_EQ(33u, t.count);
  EXPECT_EQ(11u, t.Size());
  String value;
  ASSERT_EQ(0, t.Lookup(Key(7), value));
  EXPECT_EQ("new", Text(value));
}

TEST(Table, EmptyTableAndAbsentKeysLeaveValueAndKeyAlone) {
  StringTable t(11, 3);
  String key("absent"), value("untouched");
  EXPECT_EQ(-1, t.Lookup(key, value));
  EXPECT_EQ(0u, key.HashHint()) << "an empty table must not hash the key";
  Fill(t, 0, 5);
  EXPECT_EQ(-1, t.Lookup(key, value));
  EXPECT_EQ("untouched", Text(value));
}

TEST(Table, LooksUpByAnyView) {
  Table<String, int> t(11, 3);
  t.Insert(String("conf"), 1);
  t.Insert(String("reg"), 2);
  const char path[] = "conf!reg!users";
  // The views point into path without a terminator of their own: offsets 0, 5 and 9 give conf, reg
  // and users.
  ConstString first(path, 4), second(path + 5, 3), third(path + 9, 5);
  int v = 0;
  EXPECT_EQ(0, t.Lookup(first, v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, t.Lookup(second, v));
  EXPECT_EQ(2, v);
  EXPECT_EQ(-1, t.Lookup(third, v));
  EXPECT_EQ(0, t.Lookup("reg", v));
}

// Moving an entry to the front must unlink it cleanly from wherever it
// stood: the head, the middle or the end of its chain.
TEST(Table, FoundEntryMovesToTheHeadOfItsChain) {
  for (int by_insert = 0; by_insert < 2; by_insert++) {
    for (int position = 0; position < 3; position++) {
      // Each case needs a new table, because the case before it has reordered the chain.
      StringTable t(11, 3);
      Fill(t, 0, 33);
      unsigned chain = 0;
      while (Chain(t, chain).size() < 3) chain++;  // 33 keys in 11 chains
      std::vector<std::string> before = Chain(t, chain);
      // The chain may hold more than three entries, so its end is taken from its size. With at
      // least three, the three positions differ and the middle one has a neighbour on both sides.
      size_t at = position == 0 ? 0 : position == 1 ? 1 : before.size() - 1;
      String key(before[at].c_str()), value;
      if (by_insert)
        t.Insert(key, String("v"));
      else
        ASSERT_EQ(0, t.Lookup(key, value));

      std::vector<std::string> expected = before;
      expected.erase(expected.begin() + at);
      expected.insert(expected.begin(), before[at]);
      EXPECT_EQ(expected, Chain(t, chain))
          << (by_insert ? "Insert" : "Lookup") << " of entry " << at;

      // Iteration shows it first among the entries of its chain.
      std::vector<std::string> walk = Walk(t), of_chain;
      for (const std::string& k : walk)
        if (String(k.c_str()).Hash() % t.Size() == chain) of_chain.push_back(k);
      EXPECT_EQ(expected, of_chain);
    }
  }
}

TEST(Table, IteratorReturnsEveryEntryOnceChainByChain) {
  StringTable t(11, 3);
  EXPECT_TRUE(Walk(t).empty());
  // 200 entries end up in 97 chains (the limit there is 291), so some chain holds several entries
  // and the cursor must step along chains as well as between them.
  Fill(t, 0, 200);
  std::vector<std::string> walk = Walk(t), expected;
  for (unsigned c = 0; c < t.Size(); c++)
    for (const std::string& k : Chain(t, c)) expected.push_back(k);
  EXPECT_EQ(expected, walk);
  EXPECT_EQ(200u, walk.size());

  TableIterator<String, String> it(t);
  while (it.Next()) {
  }
  // Next leaves its chain number at Size() when it runs out, so a further call finds no chain to
  // search.
  EXPECT_EQ(nullptr, it.Next()) << "an exhausted cursor stays exhausted";
}

TEST(Table, RehashReversesEntriesThatMeetInOneChain) {
  StringTable t(11, 3);
  Fill(t, 0, 20);
  std::vector<std::string> walk = Walk(t);
  // With a single chain all entries meet in chain 0. Rehash takes them in walk order and puts each
  // at the head, so the first one walked ends up last.
  t.Rehash(1);
  std::vector<std::string> reversed(walk.rbegin(), walk.rend());
  EXPECT_EQ(reversed, Chain(t, 0));
  EXPECT_EQ(20u, t.count);
  t.Rehash(7);
  String value;
  for (int i = 0; i < 20; i++) EXPECT_EQ(0, t.Lookup(Key(i), value)) << i;
}

struct Probe {
  explicit Probe(int* d) : deaths(d) {}
  ~Probe() { (*deaths)++; }
  int* deaths;
};

// Keys and String values are the table's (the leak checker sees any it
// keeps); what pointer values point at is not.
TEST(Table, DestructionLeavesPointedAtObjectsAlive) {
  int deaths = 0;
  std::vector<Probe*> probes;
  {
    Table<String, Probe*> t(11, 3);
    for (int i = 0; i < 40; i++) {
      probes.push_back(new Probe(&deaths));
      t.Insert(Key(i), probes.back());
    }
    // The value points at a table on the stack, which must not be deleted. Locals die in reverse
    // order, so settings is already gone when the destructor of sections runs, and that destructor
    // must not follow the pointer.
    Table<String, Table<String, String>*> sections(11, 3);
    StringTable settings(11, 3);
    Fill(settings, 0, 50);
    sections.Insert(String("general"), &settings);
  }
  EXPECT_EQ(0, deaths);
  for (Probe* p : probes) delete p;
  EXPECT_EQ(40, deaths);
}

}  // namespace
