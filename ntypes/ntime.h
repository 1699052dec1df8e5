#ifndef NTYPES_NTIME_H
#define NTYPES_NTIME_H

#include <time.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The library's clocks and calendar.
//
// Two clocks, for two questions. The wall clock (Now) says what time it is,
// for what people read: the stamps of log lines, dates, the hour of the
// daily compaction. Anyone may set it, and NTP steps it, back as well as
// forward; a length of time measured on it would be as wrong as the step.
// So every interval (a time-out, an age, a pause, a deadline) is measured
// on the interval clock (MonotonicMs), which only ever moves forward at the
// pace of real time, whatever is done to the wall clock.
//
// The wall clock is one process-wide cell of seconds since 1970-01-01
// 00:00:00 UTC that the whole program reads instead of asking the system
// each time. Update refreshes it; while autoupdate is set, Now does
// so first.
//
// Calendar conversion is our own arithmetic: no system call and no time-zone
// machinery after start-up. Local time is UTC shifted by one offset taken
// when the clock is first initialised, daylight saving of that moment
// included, and kept for the life of the process: a daemon started in
// summer shows summer time all winter. The calendar is the Gregorian one,
// century rule included, over the whole unsigned 32-bit range (to 2106).
//
// A Time value is a plain count of seconds; copy it freely.
class Time {
 public:
  explicit Time(unsigned seconds = 0) : value(seconds) {}

  // --- The process clock ---------------------------------------------------

  // Runs InitOnce the first time it is called; later calls do nothing.
  // Every user of the clock calls it first (Update and Now do so).
  static void Init();
  // Sets up the class-wide state: allocates the cell and stores the system
  // time in it, takes tz_offset and n_tzone from the system's zone settings
  // as they apply now, and sets initialised.
  static void InitOnce();
  // Stores the system time in the cell (initialising first if needed).
  static void Update();
  // The cell's value, refreshed first while autoupdate is set.
  static Time Now();

  // The cell: seconds since the epoch as of the last Update. Programs read
  // the clock through Now().Seconds(), which refreshes the cell as
  // autoupdate says; a test that clears autoupdate sets the cell itself to
  // hold the clock still.
  static unsigned* gtime;
  // Non-zero: every Now refreshes the cell first. Starts as 1.
  static int autoupdate;
  // 0 until InitOnce has run.
  static int initialised;
  // The local offset from UTC in hundredths of an hour (units of 36
  // seconds): +100 is one hour east of Greenwich.
  static int tz_offset;
  // The local zone's abbreviation, empty when the system could not say.
  static String n_tzone;

  // --- The interval clock --------------------------------------------------

  // Milliseconds on the system's monotonic clock (CLOCK_MONOTONIC): counted
  // from an arbitrary moment (the machine's start), never set, never
  // stepped. While autoupdate is clear it answers the cell monotonic_ms
  // instead, which a test sets to hold this clock still as it holds the
  // wall clock.
  static long long MonotonicMs();
  // The same in whole seconds, the unit of the daemon's time-outs.
  static unsigned MonotonicSeconds();
  // The seconds from `since` to `now`, both read from MonotonicSeconds; 0
  // when now is earlier (a value that was never set, a clock held by a
  // test), never the huge difference that unsigned arithmetic would give.
  static unsigned Elapsed(unsigned since, unsigned now) {
    return now > since ? now - since : 0;
  }
  // The held value of MonotonicMs while autoupdate is clear.
  static long long monotonic_ms;

  // --- One value -----------------------------------------------------------

  void Set(unsigned seconds) { value = seconds; }
  unsigned Seconds() const { return value; }

  // Fills out with the UTC calendar fields of `seconds`, or of this value
  // when `seconds` is 0: tm_sec, tm_min, tm_hour, tm_mday (1-31), tm_mon
  // (0-11), tm_year (since 1900), tm_wday (0 is Sunday), tm_yday (0-365).
  // tm_isdst and any other field are left as they were.
  void GMT(tm& out, unsigned seconds = 0) const;
  // GMT of this value shifted by tz_offset.
  void Local(tm& out) const;

  // This value formatted as `format` says, from the UTC fields when gmt is
  // true and the local ones otherwise. Bytes other than "%" are copied; "%"
  // and the byte after it are replaced by a conversion:
  //   %a %A  weekday, short and long    %b %h %B  month, short and long
  //   %C  century, 2 digits             %d  day of month, 2 digits
  //   %e  day of month, blank-padded    %H %I  hour, 24 and 12 h, 2 digits
  //   %j  day of year, 1-366, 3 digits  %m %M %S  month 01-12, min, sec
  //   %p  "AM" or "PM"                  %y %Y  year, 2 and 4 digits
  //   %u  weekday 1-7, Sunday 7         %w  weekday 0-6, Sunday 0
  //   %D = %m/%d/%y  %r = %I:%M:%S %p  %R = %H:%M  %T = %H:%M:%S
  //   %n newline  %t tab  %% "%"       %Z  "GMT" for gmt, else n_tzone
  // An unknown conversion adds nothing (both bytes are consumed), and a "%"
  // at the very end adds nothing.
  String Format(const StringBase& format, Boolean gmt) const;
  String Format(const char* format, Boolean gmt) const {
    return Format(ConstString(format), gmt);
  }

  // --- Fixed formats (offered to other programs; not used here) ------------

  // Appends local time as "[dd/Mon/yyyy:hh:mm:ss +zzzz]", the zone being
  // tz_offset in 4 digits after "+", or with its "-" in 5 characters.
  void LogDate(String& out) const;
  // UTC as "Sun, 06 Nov 1994 08:49:37 GMT"; the second form appends it.
  String HeadDate() const;
  void HeadDate(String& out) const;
  // UTC as "yymmddhhmmssZ".
  String X509Date() const;
  // Reads "yymmddhhmmss" (more may follow), years below 70 being 20yy,
  // into this value; the text is local time unless gmt is true. Returns 0,
  // or -1 with the value unchanged for a text shorter than 12 bytes, a
  // non-digit among the 12, or a month outside 01-12.
  int X509_Set(const String& text, Boolean gmt);
  // A lenient date reader. Words may be hh:mm:ss, dd-Mon-yy, mm/dd/yy, a
  // month name (its first three letters are enough), or a bare number: below
  // 32 a day, otherwise a year (two-digit years below 70 are 20yy, others
  // 19yy). Weekday names and other words are skipped; commas count as
  // blanks. Missing fields come from the current time when
  // defaults_from_now is true, else from 1970-01-01 00:00:00. The text is
  // UTC when it holds "GMT" or gmt is true, local time otherwise. Returns 0,
  // or -1 with the value unchanged when no word was understood or the date
  // lies outside the clock's range.
  int Set(const StringBase& text, Boolean gmt, Boolean defaults_from_now);

 private:
  unsigned value;  // seconds since 1970-01-01 00:00:00 UTC
};

#endif
