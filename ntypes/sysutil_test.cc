/*
 * Checks the texts nerror gives for known and unknown error numbers, and that nsleep waits about
 * as long as asked.
 */
#include "ntypes/sysutil.h"

#include <errno.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(Nerror, GivesTheSystemTextOrUnknownError) {
  EXPECT_STREQ("No such file or directory", nerror(ENOENT));
  EXPECT_STREQ("Unknown error", nerror(99999));
  EXPECT_STREQ("Unknown error", nerror(-3));
}

TEST(Nsleep, SleepsForSecondsPlusMicroseconds) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  nsleep(0, 300000);
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond difference is negative when a second boundary falls between the readings; the
  // seconds term makes up for it.
  double took = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(took, 0.25);
  EXPECT_LE(took, 10.0);
}

}  // namespace
