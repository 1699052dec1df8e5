/*
 * Holds the calendar, the formats, the date readers and both clocks against known seconds and
 * text. Rows that must fail expect the value the object started with, which shows that a refused
 * text changes nothing. The class-wide state of Time is shared by all the tests, so those that
 * clear autoupdate set it back to 1, and the TimeLocal fixture restores the zone variable and
 * initialises the clock again after each test.
 */
#include "ntypes/ntime.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text.h"

namespace {

using norvtest::Text;

// "YYYY-MM-DD hh:mm:ss w=<weekday> y=<day of year>", straight from the fields.
std::string Fields(const tm& t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d w=%d y=%d",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, t.tm_wday, t.tm_yday);
  return buf;
}

std::string Gmt(unsigned seconds) {
  tm t;
  Time(seconds).GMT(t, 0);
  return Fields(t);
}

TEST(TimeGMT, ConvertsAcrossTheRange) {
  // The rows sit at the turns of the arithmetic: one second either side of 1995-01-01, where the
  // year loop changes its starting point; the last day of a leap year, yday 365; 29 February and
  // the day after; values past 2^31; and the largest value, in 2106.
  static const struct { unsigned seconds; const char* fields; } cases[] = {
      {0, "1970-01-01 00:00:00 w=4 y=0"},
      {788918399, "1994-12-31 23:59:59 w=6 y=364"},
      {788918400, "1995-01-01 00:00:00 w=0 y=0"},
      {788918401, "1995-01-01 00:00:01 w=0 y=0"},
      {852033600, "1996-12-31 12:00:00 w=2 y=365"},
      {951829445, "2000-02-29 13:04:05 w=2 y=59"},
      {951868800, "2000-03-01 00:00:00 w=3 y=60"},
      {978307199, "2000-12-31 23:59:59 w=0 y=365"},
      {2147483648u, "2038-01-19 03:14:08 w=2 y=18"},
      // 2100 is not a leap year.
      {4107542399u, "2100-02-28 23:59:59 w=0 y=58"},
      {4107542400u, "2100-03-01 00:00:00 w=1 y=59"},
      {4133894400u, "2100-12-31 00:00:00 w=5 y=364"},
      {4294967295u, "2106-02-07 06:28:15 w=0 y=37"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fields, Gmt(c.seconds)) << c.seconds;
}

TEST(TimeGMT, AgreesWithTheSystemCalendarEverywhere) {
  // Steps of a prime number of seconds land on every time of day and every
  // day of the month over the years.
  for (uint64_t s = 0; s <= 0xffffffffu; s += 9999991) {
    time_t system_time = (time_t)s;
    // Compared through Fields and not byte for byte, because GMT leaves tm_isdst and some other
    // fields of got unset.
    tm expected, got;
    ASSERT_NE(nullptr, gmtime_r(&system_time, &expected));
    Time((unsigned)s).GMT(got, 0);
    ASSERT_EQ(Fields(expected), Fields(got)) << s;
  }
}

TEST(TimeGMT, ZeroSecondsMeansTheObjectsOwnValue) {
  Time t(788918400);
  tm own, other;
  t.GMT(own, 0);
  EXPECT_EQ("1995-01-01 00:00:00 w=0 y=0", Fields(own));
  t.GMT(other, 951829445);
  EXPECT_EQ("2000-02-29 13:04:05 w=2 y=59", Fields(other));
}

TEST(TimeFormat, ConvertsEachSpecifier) {
  const unsigned leap_day = 951829445;  // Tue 2000-02-29 13:04:05 UTC
  // A lone % at the end and an unknown letter must both add nothing. Midnight on a Sunday tests
  // two zero fields at once: hour 0 shown as 12 AM and weekday 0 shown as 7.
  static const struct {
    unsigned seconds; const char* format; const char* out;
  } cases[] = {
      {leap_day, "%D", "02/29/00"},
      {leap_day, "%j", "060"},
      {leap_day, "%C", "20"},
      {leap_day, "%Y", "2000"},
      {leap_day, "%y", "00"},
      {leap_day, "%a %A %b %h %B", "Tue Tuesday Feb Feb February"},
      {leap_day, "%d|%e|%m", "29|29|02"},
      {leap_day, "%H %I %M %S %p", "13 01 04 05 PM"},
      {leap_day, "%r|%R|%T", "01:04:05 PM|13:04|13:04:05"},
      {leap_day, "%u %w", "2 2"},
      {leap_day, "%Z", "GMT"},
      {leap_day, "a%%b%nc%td", "a%b\nc\td"},
      {leap_day, "abc%", "abc"},
      {leap_day, "%q", ""},
      {leap_day, "x%qy", "xy"},
      {leap_day, "", ""},
      // Fri 2024-07-05: a single-digit day.
      {1720137600, "%e|%d", " 5|05"},
      // Midnight on Sun 2024-07-07.
      {1720310400, "%u %w %I %p %H", "7 0 12 AM 00"},
      {0, "%Y-%m-%d %T %a %j", "1970-01-01 00:00:00 Thu 001"},
      {4294967295u, "%C %Y %y %D", "21 2106 06 02/07/06"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, Text(Time(c.seconds).Format(ConstString(c.format), 1)))
        << c.seconds << " " << c.format;
}

TEST(TimeFormat, FixedFormats) {
  Time t(784111777);  // Sun 1994-11-06 08:49:37 UTC
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", Text(t.HeadDate()));
  String out("Date: ");
  t.HeadDate(out);
  EXPECT_EQ("Date: Sun, 06 Nov 1994 08:49:37 GMT", Text(out));
  EXPECT_EQ("941106084937Z", Text(t.X509Date()));
}

TEST(TimeX509, ReadsWhatX509DateWrites) {
  static const struct { const char* text; int rc; unsigned seconds; } cases[] = {
      {"941106084937Z", 0, 784111777},
      {"941106084937", 0, 784111777},
      {"000229130405Z", 0, 951829445},  // below 70: 20yy
      {"700101000000Z", 0, 0},
      {"94110608493", -1, 1},           // too short
      {"9411060849x7Z", -1, 1},         // not a digit
      {"941306084937Z", -1, 1},         // no 13th month
  };
  for (const auto& c : cases) {
    // Starts at 1, which no good row yields, so a failed read that wrote to the value would show.
    Time t(1);
    EXPECT_EQ(c.rc, t.X509_Set(String(c.text), 1)) << c.text;
    EXPECT_EQ(c.seconds, t.Seconds()) << c.text;
  }
  // Two-digit years reach to the end of 2069.
  Time last(3155759999u), back;
  // 3155759999 is the last second of 2069. One second later the year would be written as 70, which
  // reads back as 1970.
  EXPECT_EQ("691231235959Z", Text(last.X509Date()));
  ASSERT_EQ(0, back.X509_Set(last.X509Date(), 1));
  EXPECT_EQ(last.Seconds(), back.Seconds());
}

TEST(TimeSet, ReadsLenientDates) {
  // Rows with gmt 0 hold GMT in their text, so the result does not depend on the zone the tests
  // run in. Fields a row leaves out come from 1970-01-01 00:00:00, which makes "1995" alone the
  // first second of that year.
  static const struct {
    const char* text; Boolean gmt; int rc; unsigned seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0, 0, 784111777},
      {"Sun Nov  6 08:49:37 1994", 1, 0, 784111777},
      {"11/06/94 08:49:37", 1, 0, 784111777},
      {"29 february 2000 13:04:05", 1, 0, 951829445},
      {"1 mar 2100", 1, 0, 4107542400u},
      {"1995", 1, 0, 788918400},
      {"", 1, -1, 7},
      {"nonsense words", 1, -1, 7},
      {"1 jan 2107", 1, -1, 7},  // past the end of the clock
  };
  for (const auto& c : cases) {
    Time t(7);
    EXPECT_EQ(c.rc, t.Set(ConstString(c.text), c.gmt, 0)) << c.text;
    EXPECT_EQ(c.seconds, t.Seconds()) << c.text;
  }
}

TEST(TimeSet, TakesMissingFieldsFromNow) {
  tm before, got, after;
  Time::Now().GMT(before, 0);
  Time t;
  ASSERT_EQ(0, t.Set(ConstString("08:49:37"), 1, 1));
  Time::Now().GMT(after, 0);
  t.GMT(got, 0);
  EXPECT_EQ(8, got.tm_hour);
  EXPECT_EQ(49, got.tm_min);
  EXPECT_EQ(37, got.tm_sec);
  // Today's date, whichever side of midnight the clock was read on.
  std::string date = Fields(got).substr(0, 10);
  EXPECT_TRUE(date == Fields(before).substr(0, 10) ||
              date == Fields(after).substr(0, 10))
      << date;
}

TEST(TimeClock, NowFollowsTheCellAndAutoupdate) {
  Time::Init();
  unsigned before = (unsigned)time(0);
  unsigned now = Time::Now().Seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 60);
  EXPECT_EQ(now, *Time::gtime);

  Time::autoupdate = 0;
  *Time::gtime = 12345;
  EXPECT_EQ(12345u, Time::Now().Seconds()) << "without autoupdate, the cell";
  // Update refreshes the cell even while autoupdate is clear; the flag governs Now, not Update.
  Time::Update();
  EXPECT_GE(*Time::gtime, before);
  Time::autoupdate = 1;
  *Time::gtime = 12345;
  // 12345 is stale, so a result no lower than before shows that Now refreshed the cell first.
  EXPECT_GE(Time::Now().Seconds(), before);
}

// The interval clock is the system's monotonic one, held like the wall
// clock while autoupdate is clear, and unmoved by the wall clock's cell.
TEST(TimeClock, TheIntervalClockIsMonotonicAndHeldWithoutAutoupdate) {
  struct timespec system;
  clock_gettime(CLOCK_MONOTONIC, &system);
  long long before = system.tv_sec * 1000LL + system.tv_nsec / 1000000;
  long long now = Time::MonotonicMs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 60000);
  *Time::gtime = 12345;  // the wall clock's cell is nothing to it
  EXPECT_GE(Time::MonotonicMs(), now);

  Time::autoupdate = 0;
  // 7999 tells cutting from rounding: the seconds must be 7, not 8.
  Time::monotonic_ms = 7999;
  EXPECT_EQ(7999, Time::MonotonicMs());
  EXPECT_EQ(7u, Time::MonotonicSeconds());
  Time::autoupdate = 1;
  EXPECT_GE(Time::MonotonicMs(), now);
}

// An interval never comes out as the unsigned wrap of a later `since`.
TEST(TimeClock, ElapsedIsNeverNegativeNorWrapped) {
  // Plain subtraction would turn the third row into 4294967266 and the last into 1, an error too
  // small to notice.
  static const struct {
    unsigned since, now, elapsed;
  } cases[] = {
      {100, 130, 30},
      {100, 100, 0},
      {130, 100, 0},  // a `since` from ahead of the clock: no time has passed
      {0, 4294967295u, 4294967295u},
      {4294967295u, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.elapsed, Time::Elapsed(c.since, c.now)) << c.since << " " << c.now;
}

// Runs each test under a chosen zone, with the clock initialised afresh,
// and puts the process's own zone back afterwards.
class TimeLocal : public ::testing::Test {
 protected:
  // The value is copied because setenv may overwrite what getenv returned, and had_tz tells an
  // unset variable from an empty one.
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz = tz != nullptr;
    if (tz) saved_tz = tz;
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", saved_tz.c_str(), 1);
    else
      unsetenv("TZ");
    // Comes after the zone is back, so that later tests see the offset of the process's own zone.
    Restart();
  }
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    Restart();
  }
  // Init does nothing while initialised is set, so the flag is cleared to make InitOnce take
  // tz_offset and n_tzone again under the new zone.
  static void Restart() {
    tzset();
    Time::initialised = 0;
    Time::Init();
  }
  std::string Local(unsigned seconds, const char* format) {
    return Text(Time(seconds).Format(ConstString(format), 0));
  }
  bool had_tz = false;
  std::string saved_tz;
};

TEST_F(TimeLocal, ShiftsByTheZoneOffset) {
  // The TZ notation counts hours west as positive, the reverse of tz_offset: XYZ-2 is two hours
  // east and gives 200. IST-5:30 shows the unit, 5.5 hours in hundredths being 550. The first and
  // third rows also cross midnight into the next day.
  static const struct {
    const char* tz; int offset; const char* name; const char* local;
  } zones[] = {
      // 2024-01-15 22:05:00 UTC
      {"XYZ-2", 200, "XYZ", "2024-01-16 00:05 XYZ"},
      {"ABC+5", -500, "ABC", "2024-01-15 17:05 ABC"},
      {"IST-5:30", 550, "IST", "2024-01-16 03:35 IST"},
      {"UTC0", 0, "UTC", "2024-01-15 22:05 UTC"},
  };
  for (const auto& z : zones) {
    UseZone(z.tz);
    EXPECT_EQ(z.offset, Time::tz_offset) << z.tz;
    EXPECT_EQ(z.name, Text(Time::n_tzone)) << z.tz;
    EXPECT_EQ(z.local, Local(1705356300, "%Y-%m-%d %H:%M %Z")) << z.tz;
  }
}

TEST_F(TimeLocal, HourJustAfterLocalMidnightReadsAsZero) {
  UseZone("XYZ-2");
  String hour = Time(1705356300).Format("%H", 0);
  EXPECT_EQ("00", Text(hour));
  EXPECT_EQ(0, hour.ToInt());
}

TEST_F(TimeLocal, LogDateCarriesTheOffset) {
  // Both rows are the same instant. The second puts -500 in five characters, sign included.
  static const struct { const char* tz; const char* log; } zones[] = {
      {"XYZ-2", "[16/Jan/2024:00:05:00 +0200]"},
      {"ABC+5", "[15/Jan/2024:17:05:00 -0500]"},
  };
  for (const auto& z : zones) {
    UseZone(z.tz);
    String out;
    Time(1705356300).LogDate(out);
    EXPECT_EQ(z.log, Text(out)) << z.tz;
  }
}

// The offset is taken once, in the season the process starts in, and applies
// to dates of either season from then on.
TEST_F(TimeLocal, KeepsTheStartingSeasonsOffset) {
  // One hour east in winter, two from the last Sunday of March to the last Sunday of October.
  // Which case is tested depends on the day the test runs, so the system is asked first.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  time_t now = time(0);
  tm system_now;
  ASSERT_NE(nullptr, localtime_r(&now, &system_now));
  bool summer = system_now.tm_isdst > 0;
  EXPECT_EQ(summer ? 200 : 100, Time::tz_offset);
  EXPECT_EQ(summer ? "CEST" : "CET", Text(Time::n_tzone));

  const char* hour = summer ? "14" : "13";  // 12:00 UTC
  EXPECT_EQ(hour, Local(1705320000, "%H")) << "a winter date";
  EXPECT_EQ(hour, Local(1721044800, "%H")) << "a summer date";
}

TEST_F(TimeLocal, LocalTextIsShiftedBackWhenRead) {
  UseZone("XYZ-2");
  Time t;
  // Reading takes the offset off: 00:05 on the 16th less 7200 seconds is 22:05 UTC on the 15th.
  // With GMT in the text nothing is taken off, so the second result is 7200 higher. X509_Set with
  // gmt 0 must agree with the first.
  ASSERT_EQ(0, t.Set(ConstString("16 jan 2024 00:05:00"), 0, 0));
  EXPECT_EQ(1705356300u, t.Seconds());
  ASSERT_EQ(0, t.Set(ConstString("16 jan 2024 00:05:00 GMT"), 0, 0));
  EXPECT_EQ(1705356300u + 7200, t.Seconds());
  ASSERT_EQ(0, t.X509_Set(String("240116000500Z"), 0));
  EXPECT_EQ(1705356300u, t.Seconds());
}

}  // namespace
