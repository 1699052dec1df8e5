/*
 * Checks the list's links, ends and count after inserting, emptying and refilling. The two helpers
 * copy the items out by following next from head and prev from tail, so comparing both results
 * covers each link direction separately.
 */
#include "ntypes/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> FromHead(const List<String>& list) {
  std::vector<std::string> items;
  for (ListItem* i = list.head; i; i = i->next)
    items.push_back(std::string(i->value.ToChars(), i->value.Len()));
  return items;
}

std::vector<std::string> FromTail(const List<String>& list) {
  std::vector<std::string> items;
  for (ListItem* i = list.tail; i; i = i->prev)
    items.push_back(std::string(i->value.ToChars(), i->value.Len()));
  return items;
}

// Insert's return values are kept to show that the first item ends up as tail and the last as
// head.
TEST(List, GrowsAtItsHeadAndWalksNewestFirst) {
  List<String> list;
  String word("a");
  ListItem* first = list.Insert(word);
  word = "changed";  // the list keeps its own copy
  list.Insert(String("b"));
  ListItem* last = list.Insert(String("c"));

  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), FromHead(list));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), FromTail(list));
  EXPECT_EQ(first, list.tail);
  EXPECT_EQ(last, list.head);
  EXPECT_EQ(nullptr, list.head->prev);
  EXPECT_EQ(3u, list.count);
}

TEST(List, EmptyFreesEverythingAndTheListCanBeRefilled) {
  List<String> list;
  for (const char* s : {"a", "b", "c"}) list.Insert(String(s));
  list.Empty();
  EXPECT_EQ(nullptr, list.head);
  EXPECT_EQ(nullptr, list.tail);
  EXPECT_EQ(0u, list.count);
  // Emptying an empty list must be harmless.
  list.Empty();
  EXPECT_EQ(0u, list.count);

  // Insert sets tail only when it is null, so a tail left over from before Empty would show here.
  ListItem* d = list.Insert(String("d"));
  EXPECT_EQ(d, list.head);
  EXPECT_EQ(d, list.tail) << "the first item after Empty is the tail again";
  EXPECT_EQ(1u, list.count);
}

}  // namespace
