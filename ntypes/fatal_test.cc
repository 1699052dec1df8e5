/*
 * Checks both endings of a fatal report. Where the process must exit, the call runs in a
 * death-test child whose status and standard error are matched; where a handler takes over, Record
 * keeps the last text and a count in globals that the test then reads.
 */
#include "ntypes/fatal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string last_report;
int reports = 0;

void Record(const char* report) {
  last_report = report;
  reports++;
}

TEST(FatalDeathTest, ReportsOnStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(FATAL("x", nullptr, 0), ::testing::ExitedWithCode(1), "^x\n$");
  EXPECT_EXIT(FATAL(nullptr, "f", 3), ::testing::ExitedWithCode(1),
              "^NULL at f:3\n$");
  EXPECT_EXIT(ASSERT(1 + 1 == 3, "ntypes/somewhere"),
              ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at ntypes/somewhere:[0-9]+\n$");
}

TEST(FatalDeathTest, ExitHandlersRunAndOutputIsFlushed) {
  // Buffered standard output reaches the pipe only through exit().
  EXPECT_EXIT(
      {
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("buffered", stdout);
        dup2(2, 1);
        FATAL("stop", nullptr, 0);
      },
      ::testing::ExitedWithCode(1), "^stop\nbuffered$");
}

TEST(Fatal, HandlerReceivesTheReportAndFatalReturns) {
  SetFatal(Record);
  reports = 0;
  FATAL("Invalid type", nullptr, 0);
  EXPECT_EQ("Invalid type", last_report);
  FATAL(nullptr, nullptr, 0);
  EXPECT_EQ("NULL", last_report);
  // ASSERT reports its own __LINE__, so line is one more than the number here.
  int line = __LINE__ + 1;
  ASSERT(false, "string");
  EXPECT_EQ("ASSERT FAILED at string:" + std::to_string(line), last_report);
  ASSERT(true, "string");
  // Two FATAL calls and one failed ASSERT; the true one reports nothing.
  EXPECT_EQ(3, reports);
  SetFatal(nullptr);
  EXPECT_EXIT(FATAL("default again", nullptr, 0),
              ::testing::ExitedWithCode(1), "^default again\n$");
}

}  // namespace
