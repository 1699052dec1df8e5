/*
 * Turns counts of seconds into calendar fields and text, and reads dates back into seconds, by
 * integer arithmetic. Output runs from a value through GMT or Local into a tm, then through
 * AppendFields, which copies plain bytes and hands conversions to AppendConversion. Input runs the
 * other way: X509_Set and Set fill a tm, and ToSeconds checks the range before value is written,
 * so a refused text changes nothing. The static cells are shared by the whole process; tz_offset
 * means nothing until Init has run, so the paths that use local time call Init first.
 */
#include "ntypes/ntime.h"

#include <stdint.h>

#include "ntypes/conststring.h"

unsigned* Time::gtime = 0;
long long Time::monotonic_ms = 0;
int Time::autoupdate = 1;
int Time::initialised = 0;
int Time::tz_offset = 0;
String Time::n_tzone;

namespace {

const char* const short_days[7] = {"Sun", "Mon", "Tue", "Wed",
                                   "Thu", "Fri", "Sat"};
const char* const long_days[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const short_months[12] = {"Jan", "Feb", "Mar", "Apr",
                                      "May", "Jun", "Jul", "Aug",
                                      "Sep", "Oct", "Nov", "Dec"};
const char* const long_months[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
const char* const gmt_name = "GMT";

const unsigned DAY = 86400;
// 1995-01-01 00:00:00 UTC, a Sunday. Later values are counted from there,
// which saves 25 turns of the year loop for every date a program sees.
const unsigned EPOCH_1995 = 788918400;

// Days before the first of each month in a common year.
const unsigned month_start[13] = {0,   31,  59,  90,  120, 151, 181,
                                  212, 243, 273, 304, 334, 365};

bool IsLeap(unsigned year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 1970-01-01 to the given date; mon is 0-11, mday 1-31.
int64_t DaysSinceEpoch(int year, int mon, int mday) {
  // Whole years first, then the month, with one day more after February of a leap year. 2000-03-01
  // gives 10957 days for the years, 59 + 1 for the month and 1 - 1 for the day: 11017, or
  // 951868800 seconds.
  int64_t days = 0;
  for (int y = 1970; y < year; y++) days += IsLeap(y) ? 366 : 365;
  for (int y = year; y < 1970; y++) days -= IsLeap(y) ? 366 : 365;
  days += month_start[mon] + (mon > 1 && IsLeap(year) ? 1 : 0);
  return days + mday - 1;
}

// Seconds since the epoch of a date, less `shift` seconds; -1 when that
// falls outside the unsigned 32-bit clock.
int64_t ToSeconds(const tm& t, int64_t shift) {
  // Local dates a day either side of the range may still land inside it.
  if (t.tm_year + 1900 < 1969 || t.tm_year + 1900 > 2106) return -1;
  // The day count is signed and 64 bits wide, so a local date before 1970 stays negative until the
  // shift is taken off. 1969-12-31 23:00 at tz_offset -500 has a shift of -18000: -86400 + 82800 +
  // 18000 = 14400, which is 04:00 UTC on 1 January 1970.
  int64_t s = DaysSinceEpoch(t.tm_year + 1900, t.tm_mon, t.tm_mday) * DAY +
              t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec - shift;
  return s < 0 || s > 0xffffffffLL ? -1 : s;
}

// Two-digit years pivot at 70: 69 is 2069, 70 is 1970. From 100 up the number is taken as it
// stands, so 100 stays the year 100 and ToSeconds refuses it.
int FullYear(int y) {
  if (y < 70) return 2000 + y;
  if (y < 100) return 1900 + y;
  return y;
}

// Declared ahead because AppendConversion expands %D, %r, %R and %T by calling AppendFields again.
// Their formats hold none of those four, so the recursion ends after one level.
void AppendFields(String& out, const StringBase& format, const tm& t,
                  Boolean gmt);

void AppendFields(String& out, const char* format, const tm& t, Boolean gmt) {
  AppendFields(out, ConstString(format), t, gmt);
}

void AppendConversion(String& out, unsigned char c, const tm& t, Boolean gmt) {
  switch (c) {
    case '%': out += (unsigned char)'%'; break;
    case 'a': out += short_days[t.tm_wday]; break;
    case 'A': out += long_days[t.tm_wday]; break;
    case 'b':
    case 'h': out += short_months[t.tm_mon]; break;
    case 'B': out += long_months[t.tm_mon]; break;
    case 'C': out.AppendInt((t.tm_year + 1900) / 100, 2, '0'); break;
    case 'd': out.AppendInt(t.tm_mday, 2, '0'); break;
    case 'D': AppendFields(out, "%m/%d/%y", t, gmt); break;
    case 'e': out.AppendInt(t.tm_mday, 2, ' '); break;
    case 'H': out.AppendInt(t.tm_hour, 2, '0'); break;
    case 'I': out.AppendInt(t.tm_hour % 12 ? t.tm_hour % 12 : 12, 2, '0'); break;
    case 'j': out.AppendInt(t.tm_yday + 1, 3, '0'); break;
    case 'm': out.AppendInt(t.tm_mon + 1, 2, '0'); break;
    case 'M': out.AppendInt(t.tm_min, 2, '0'); break;
    case 'n': out += (unsigned char)'\n'; break;
    case 'p': out += t.tm_hour < 12 ? "AM" : "PM"; break;
    case 'r': AppendFields(out, "%I:%M:%S %p", t, gmt); break;
    case 'R': AppendFields(out, "%H:%M", t, gmt); break;
    case 'S': out.AppendInt(t.tm_sec, 2, '0'); break;
    case 't': out += (unsigned char)'\t'; break;
    case 'T': AppendFields(out, "%H:%M:%S", t, gmt); break;
    case 'u': out.AppendInt(t.tm_wday ? t.tm_wday : 7, 0, ' '); break;
    case 'w': out.AppendInt(t.tm_wday, 0, ' '); break;
    case 'y': out.AppendInt((t.tm_year + 1900) % 100, 2, '0'); break;
    case 'Y': out.AppendInt(t.tm_year + 1900, 4, '0'); break;
    // The local name belongs to the season in which the clock was initialised, not to the date
    // being formatted.
    case 'Z':
      if (gmt)
        out += gmt_name;
      else
        out += Time::n_tzone;
      break;
    default: break;  // unknown: nothing
  }
}

void AppendFields(String& out, const StringBase& format, const tm& t,
                  Boolean gmt) {
  const unsigned char* p = format.TouChars();
  unsigned n = format.Len();
  unsigned plain = 0;  // start of the run of bytes copied as they are
  for (unsigned i = 0; i < n; i++) {
    // Plain bytes are gathered into a run and appended only when a % or the end is met. In "x%qy"
    // the % at 1 flushes "x", q is consumed and adds nothing, plain becomes 3, and the tail after
    // the loop adds "y".
    if (p[i] != '%') continue;
    out.AppendData(p + plain, i - plain);
    if (i + 1 < n) AppendConversion(out, p[++i], t, gmt);
    plain = i + 1;
  }
  if (plain < n) out.AppendData(p + plain, n - plain);
}

}  // namespace

// --- The process clock -----------------------------------------------------

void Time::Init() {
  if (!initialised) InitOnce();
}

void Time::InitOnce() {
  // A second run, after initialised has been cleared, keeps the same cell, so copies of the
  // pointer stay valid.
  if (!gtime) gtime = new unsigned;
  time_t now = time(0);
  *gtime = (unsigned)now;
  // localtime also loads the zone settings into timezone and tzname.
  struct tm* local = localtime(&now);
  // timezone counts seconds west of UTC, hence the sign, and leaves daylight saving out. Two hours
  // east is -7200, which gives 200; a daylight hour is another 3600 / 36 = 100.
  tz_offset = (int)(-timezone / 36);
  if (local) {
    if (local->tm_isdst > 0) tz_offset += 100;
    n_tzone = tzname[local->tm_isdst > 0 ? 1 : 0];
  } else {
    tz_offset = 0;
    n_tzone = "";
  }
  initialised = 1;
}

void Time::Update() {
  Init();
  *gtime = (unsigned)time(0);
}

Time Time::Now() {
  if (autoupdate)
    Update();
  else
    Init();
  return Time(*gtime);
}

long long Time::MonotonicMs() {
  if (!autoupdate) return monotonic_ms;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before the multiplication, so a narrow time_t cannot overflow; the fraction is cut,
  // not rounded.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

unsigned Time::MonotonicSeconds() {
  return static_cast<unsigned>(MonotonicMs() / 1000);
}

// --- Calendar --------------------------------------------------------------

void Time::GMT(tm& out, unsigned seconds) const {
  unsigned rest = seconds ? seconds : value;
  unsigned year = 1970, wday = 4;  // 1970-01-01 was a Thursday
  if (rest > EPOCH_1995) {
    year = 1995;
    rest -= EPOCH_1995;
    wday = 0;
  }
  // On each turn rest counts the seconds since 1 January of year, and wday is that day's weekday,
  // not yet reduced modulo 7. A common year is 52 weeks and 1 day, so the weekday moves on by 1,
  // or by 2 after a leap year.
  for (;;) {
    bool leap = IsLeap(year);
    unsigned length = (leap ? 366 : 365) * DAY;
    if (rest < length) break;
    rest -= length;
    wday += leap ? 2 : 1;
    year++;
  }
  unsigned yday = rest / DAY;
  rest %= DAY;

  // Take 29 February out of a leap year so that the common months apply.
  unsigned day = yday;
  bool leap_day = false;
  // Day 59 is 1 March in a common year and 29 February in a leap one. Later days step back by one:
  // 31 December 2000 is yday 365, becomes 364, and 364 - 334 = 30 makes mday 31.
  if (IsLeap(year) && yday >= 59) {
    if (yday == 59)
      leap_day = true;
    else
      day--;
  }
  unsigned mon = 0;
  if (leap_day) {
    mon = 1;
    day = 28;  // 29 February, counted from the first
  } else {
    while (day >= month_start[mon + 1]) mon++;
    day -= month_start[mon];
  }

  out.tm_year = (int)year - 1900;
  out.tm_yday = (int)yday;
  out.tm_wday = (int)((wday + yday) % 7);
  out.tm_mon = (int)mon;
  out.tm_mday = (int)day + 1;
  out.tm_hour = (int)(rest / 3600);
  out.tm_min = (int)(rest / 60 % 60);
  out.tm_sec = (int)(rest % 60);
}

void Time::Local(tm& out) const {
  if (!initialised) Init();
  // A negative offset works through unsigned wrap-around: at tz_offset -500 the sum comes out
  // 18000 seconds lower.
  GMT(out, value + (unsigned)(tz_offset * 36));
}

String Time::Format(const StringBase& format, Boolean gmt) const {
  tm t;
  if (gmt)
    GMT(t, 0);
  else
    Local(t);
  String out;
  AppendFields(out, format, t, gmt);
  return out;
}

// --- Fixed formats -----------------------------------------------------------

void Time::LogDate(String& out) const {
  tm t;
  Local(t);
  out += (unsigned char)'[';
  out.AppendInt(t.tm_mday, 2, '0');
  out += (unsigned char)'/';
  out += short_months[t.tm_mon];
  out += (unsigned char)'/';
  out.AppendInt(t.tm_year + 1900, 4, '0');
  AppendFields(out, ":%H:%M:%S ", t, 0);
  if (tz_offset >= 0) {
    out += (unsigned char)'+';
    out.AppendInt(tz_offset, 4, '0');
  } else {
    out.AppendInt(tz_offset, 5, '0');
  }
  out += (unsigned char)']';
}

void Time::HeadDate(String& out) const {
  tm t;
  GMT(t, 0);
  AppendFields(out, "%a, %d %b %Y %H:%M:%S GMT", t, 1);
}

String Time::HeadDate() const {
  String out;
  HeadDate(out);
  return out;
}

String Time::X509Date() const { return Format(ConstString("%y%m%d%H%M%SZ"), 1); }

int Time::X509_Set(const String& text, Boolean gmt) {
  if (text.Len() < 12) return -1;
  int field[6];
  for (int i = 0; i < 6; i++) {
    unsigned char hi = text.uChar(2 * i), lo = text.uChar(2 * i + 1);
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return -1;
    field[i] = (hi - '0') * 10 + (lo - '0');
  }
  // The month must be checked here because DaysSinceEpoch uses it as an index into month_start.
  if (field[1] < 1 || field[1] > 12) return -1;
  tm t;
  t.tm_year = FullYear(field[0]) - 1900;
  t.tm_mon = field[1] - 1;
  t.tm_mday = field[2];
  t.tm_hour = field[3];
  t.tm_min = field[4];
  t.tm_sec = field[5];
  if (!gmt) Init();
  int64_t s = ToSeconds(t, gmt ? 0 : (int64_t)tz_offset * 36);
  if (s < 0) return -1;
  value = (unsigned)s;
  return 0;
}

// --- The lenient reader ------------------------------------------------------

namespace {

// A view of bytes owned by the text being read: no copy, no terminator, and good only while that
// text lives.
struct Piece {
  const unsigned char* p;
  unsigned n;
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool AllDigits(const Piece& w) {
  if (w.n == 0) return false;
  for (unsigned i = 0; i < w.n; i++)
    if (!IsDigit(w.p[i])) return false;
  return true;
}

int Number(const Piece& w) {
  int v = 0;
  // Stopping at nine digits keeps the result below 1000000000, within an int. Callers check
  // AllDigits first.
  for (unsigned i = 0; i < w.n && i < 9; i++) v = v * 10 + (w.p[i] - '0');
  return v;
}

// The month (0-11) that a word names by its first three letters, or -1.
int MonthOf(const Piece& w) {
  if (w.n < 3) return -1;
  for (int m = 0; m < 12; m++) {
    ConstString word(w.p, 3);
    if (word.CompareI(short_months[m]) == 0) return m;
  }
  return -1;
}

// Splits w at every `sep` into at most `max` parts; returns how many.
int Split(const Piece& w, unsigned char sep, Piece* parts, int max) {
  int k = 0;
  unsigned start = 0;
  for (unsigned i = 0; i <= w.n && k < max; i++) {
    // The end of the word counts as a last separator, so the final part is stored too: "06-Nov-94"
    // gives 06, Nov and 94.
    if (i == w.n || w.p[i] == sep) {
      parts[k].p = w.p + start;
      parts[k].n = i - start;
      k++;
      start = i + 1;
    }
  }
  return k;
}

// Reads one word into t; returns whether it was understood.
bool ReadWord(const Piece& w, tm& t) {
  // Each form is checked in full before t is touched, so a refused word leaves the fields that
  // earlier words set. Punctuation picks the form, colon before slash before dash. The word must
  // not be empty, as the last test reads its first byte; Set passes no empty word.
  Piece part[3];
  bool has_colon = false, has_slash = false, has_dash = false;
  for (unsigned i = 0; i < w.n; i++) {
    has_colon |= w.p[i] == ':';
    has_slash |= w.p[i] == '/';
    has_dash |= w.p[i] == '-';
  }
  if (has_colon) {  // hh:mm or hh:mm:ss
    int k = Split(w, ':', part, 3);
    for (int i = 0; i < k; i++)
      if (!AllDigits(part[i])) return false;
    if (k < 2 || Number(part[0]) > 23 || Number(part[1]) > 59) return false;
    // 60 admits a leap second; ToSeconds merely adds it, so 23:59:60 becomes 00:00:00 of the next
    // day.
    if (k == 3 && Number(part[2]) > 60) return false;
    t.tm_hour = Number(part[0]);
    t.tm_min = Number(part[1]);
    t.tm_sec = k == 3 ? Number(part[2]) : 0;
    return true;
  }
  if (has_slash) {  // mm/dd/yy
    if (Split(w, '/', part, 3) != 3) return false;
    for (int i = 0; i < 3; i++)
      if (!AllDigits(part[i])) return false;
    int mon = Number(part[0]), mday = Number(part[1]);
    if (mon < 1 || mon > 12 || mday < 1 || mday > 31) return false;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_year = FullYear(Number(part[2])) - 1900;
    return true;
  }
  if (has_dash) {  // dd-Mon-yy
    if (Split(w, '-', part, 3) != 3) return false;
    int mon = MonthOf(part[1]);
    if (!AllDigits(part[0]) || !AllDigits(part[2]) || mon < 0) return false;
    int mday = Number(part[0]);
    if (mday < 1 || mday > 31) return false;
    t.tm_mday = mday;
    t.tm_mon = mon;
    t.tm_year = FullYear(Number(part[2])) - 1900;
    return true;
  }
  // 31 is a day, 32 the year 2032, 94 the year 1994; 0 is neither and is refused.
  if (AllDigits(w)) {
    int n = Number(w);
    if (n >= 1 && n < 32)
      t.tm_mday = n;
    else if (n >= 32)
      t.tm_year = FullYear(n) - 1900;
    else
      return false;
    return true;
  }
  if (IsAlpha(w.p[0])) {
    int mon = MonthOf(w);
    if (mon < 0) return false;
    t.tm_mon = mon;
    return true;
  }
  return false;
}

}  // namespace

int Time::Set(const StringBase& text, Boolean gmt, Boolean defaults_from_now) {
  // This must come before the default fields are chosen, since those are UTC or local according to
  // gmt.
  if (text.Contains(ConstString(gmt_name))) gmt = 1;
  Init();
  tm t;
  if (defaults_from_now) {
    Time now = Now();
    if (gmt)
      now.GMT(t, 0);
    else
      now.Local(t);
  } else {
    // An all-zero tm has mday 0 and year 1900, so both are moved on; the zero month is already
    // January.
    t = tm();
    t.tm_year = 70;
    t.tm_mday = 1;
  }

  const unsigned char* p = text.TouChars();
  unsigned n = text.Len(), i = 0;
  bool understood = false;
  while (i < n) {
    while (i < n && (p[i] <= 32 || p[i] == ',')) i++;
    unsigned start = i;
    while (i < n && p[i] > 32 && p[i] != ',') i++;
    if (i > start) {
      Piece w = {p + start, i - start};
      if (ReadWord(w, t)) understood = true;
    }
  }
  if (!understood) return -1;
  int64_t s = ToSeconds(t, gmt ? 0 : (int64_t)tz_offset * 36);
  if (s < 0) return -1;
  value = (unsigned)s;
  return 0;
}
