#include "server/mainloop.h"

#include <gtest/gtest.h>

namespace {

TEST(CompactionSchedule, FirstRunsAtHalfPastThreeOnTheSecondNightThenDaily) {
  const unsigned day = 86400;
  static const struct {
    int hour, minute, second;
    unsigned first_due;  // seconds after start of the first compaction
  } cases[] = {
      // Monday 10:00:00: Tuesday 03:30:00 plus a day and a second, which is
      // Wednesday 03:30:01.
      {10, 0, 0, 14 * 3600 + 12600 + day + 1},
      {23, 59, 59, 1 + 12600 + day + 1},
      {0, 0, 0, day + 12600 + day + 1},
      {3, 30, 0, 20 * 3600 + 30 * 60 + 12600 + day + 1},
  };
  const unsigned start = 1700000000;
  for (const auto& c : cases) {
    CompactionSchedule schedule;
    schedule.Start(start, c.hour, c.minute, c.second);
    EXPECT_FALSE(schedule.Due(start + c.first_due - 1)) << c.hour << ":" << c.minute;
    EXPECT_TRUE(schedule.Due(start + c.first_due)) << c.hour << ":" << c.minute;
  }

  CompactionSchedule schedule;
  schedule.Start(start, 10, 0, 0);
  unsigned late = start + 5 * day;  // the loop may come late; it runs then
  ASSERT_TRUE(schedule.Due(late));
  schedule.Done(late);
  EXPECT_FALSE(schedule.Due(late + day));
  EXPECT_TRUE(schedule.Due(late + day + 1));
}

}  // namespace
