/*
 * Checks how Stack grows, that it pops in last-in first-out order, and what Pop does on an empty
 * stack. The items are Strings with known texts, so a popped value shows which push it came from.
 */
#include "ntypes/stack.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text.h"

namespace {

using norvtest::Text;

TEST(Stack, GrowsByPowersOfTwoAndPopsInReverseOrder) {
  Stack<String> stack;
  EXPECT_EQ(10u, stack.Capacity());
  // Capacity after each number of pushes.
  static const struct { int pushes; unsigned capacity; } steps[] = {
      {10, 10}, {11, 16}, {16, 16}, {17, 32}, {33, 64},
  };
  // pushed carries on from row to row, so a row adds only what is missing: the second one pushes
  // just "item10".
  int pushed = 0;
  for (const auto& s : steps) {
    for (; pushed < s.pushes; pushed++) {
      String item("item");
      item.AppendInt(pushed);
      stack.Push(item);
    }
    EXPECT_EQ(s.capacity, stack.Capacity()) << "after " << s.pushes;
    EXPECT_EQ((unsigned)s.pushes, stack.count);
  }
  for (int i = pushed - 1; i >= 0; i--) {
    String out;
    ASSERT_EQ(0, stack.Pop(out));
    EXPECT_EQ("item" + std::to_string(i), Text(out));
  }
  EXPECT_EQ(0u, stack.count);
}

TEST(Stack, PopOfEmptyStackLeavesOutAlone) {
  Stack<String> stack;
  String out("kept");
  EXPECT_EQ(-1, stack.Pop(out));
  EXPECT_EQ("kept", Text(out));

  stack.Push(String("x"));
  ASSERT_EQ(0, stack.Pop(out));
  EXPECT_EQ(-1, stack.Pop(out));
  EXPECT_EQ("x", Text(out));
}

}  // namespace
