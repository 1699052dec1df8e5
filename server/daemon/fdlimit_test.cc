#include "server/daemon/fdlimit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text.h"

namespace {

using norvtest::Text;

// The plans of the starts that matter: systemd's default soft limit under
// a high hard one, a soft limit already past the need (never lowered), a
// hard limit that holds fewer connections than asked, one that holds
// none, no hard limit at all, and TLS, whose children hold one more.
TEST(DescriptorPlan, RaisesTheSoftLimitOrLowersTheConnectionsToTheHardOne) {
  static const struct {
    unsigned long asked;
    bool tls;
    rlim_t soft, hard;
    unsigned long soft_after, connections;
  } cases[] = {
      // 64 fixed, 10000 sockets, 2500 children's pipes.
      {10000, false, 1024, 524288, 12564, 10000},
      {10000, true, 1024, 524288, 15064, 10000},
      {10000, false, 65536, 65536, 65536, 10000},
      {10000, false, 1024, RLIM_INFINITY, 12564, 10000},
      {10000, false, 1024, 4096, 4096, 3225},
      {10000, true, 1024, 4096, 4096, 2688},
      {1000, false, 32, 32, 32, 1},
      {1, false, 16, 16, 16, 1},
      {50, false, 100, 100, 100, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-c " + std::to_string(c.asked) + (c.tls ? " tls" : "") +
                 " soft " + std::to_string(c.soft) + " hard " +
                 std::to_string(c.hard));
    DescriptorPlan plan = PlanDescriptors(c.asked, c.tls, c.soft, c.hard);
    EXPECT_EQ(c.soft_after, plan.soft);
    EXPECT_EQ(c.connections, plan.connections);
    EXPECT_EQ(c.asked, plan.asked);
    EXPECT_EQ(c.connections < c.asked, bool(plan.Lowered()));
    EXPECT_EQ(c.soft_after > c.soft, bool(plan.Raised()));
    if (plan.Lowered() && plan.connections > 1) {
      EXPECT_LE(DescriptorsNeeded(plan.connections, c.tls), plan.soft);
      EXPECT_GT(DescriptorsNeeded(plan.connections + 1, c.tls), plan.soft);
    }
  }
}

// The fit is the largest count whose needs the descriptors cover, for
// every count of descriptors: the children's rounding moves it by one.
TEST(DescriptorPlan, ConnectionsFittingIsTheLargestThatFits) {
  for (bool tls : {false, true}) {
    unsigned long fit = 0;
    for (unsigned long descriptors = 0; descriptors < 2000; descriptors++) {
      while (DescriptorsNeeded(fit + 1, tls) <= descriptors) fit++;
      unsigned long expected =
          DescriptorsNeeded(fit, tls) <= descriptors ? fit : 0;
      if (descriptors <= DescriptorPlan::fixed_descriptors) expected = 0;
      ASSERT_EQ(expected, ConnectionsFitting(descriptors, tls))
          << descriptors << (tls ? " over TLS" : "");
    }
  }
}

TEST(DescriptorPlan, TheWarningNamesBothNumbersAndWhatToDo) {
  EXPECT_EQ("", Text(LoweredConnectionsWarning(
                    PlanDescriptors(100, false, 1024, 1024))));
  std::string line = Text(LoweredConnectionsWarning(
      PlanDescriptors(10000, false, 1024, 4096)));
  for (const char* part :
       {"-c 10000 needs 12564 descriptors", "may open only 4096",
        "at most 3225 client connections", "LimitNOFILE=", "ulimit -Hn",
        "lower -c to 3225"})
    EXPECT_NE(std::string::npos, line.find(part)) << part << " in " << line;
}

}  // namespace
