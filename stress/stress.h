#ifndef STRESS_STRESS_H
#define STRESS_STRESS_H

// What the fault and load programs share: base64 as values travel, the
// records of a database file read directly, a daemon's CPU time, and the
// descriptor limit of the program itself. The daemons themselves are
// started and stopped with tests/support/daemon.h.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "tests/support/records.h"

namespace norvstress {

inline std::string B64(const std::string& raw) {
  String s(raw.data(), raw.size());
  s.PemEncode();
  return std::string(s.Chars(), s.Len());
}

// The first line of the answer to a "get" of a text value holding `raw`.
inline std::string TextAnswer(const std::string& raw) {
  return "1  text " + B64(raw);
}

using norvtest::Records;

// Writes a new database file holding `records` (key, record), in GDBM's
// fast mode: far quicker than a seed file for a large tree. True on
// success.
inline bool WriteDatabase(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& records) {
  DBM db;
  if (db.Open(String(path.c_str()), DBM::ReadWriteCreate, 1) < 0) return false;
  for (const auto& r : records) {
    String key(r.first.data(), r.first.size());
    String record(r.second.data(), r.second.size());
    if (db.Insert(key, record, 1 /* replace */) < 0) return false;
  }
  db.Close();
  return true;
}

// User plus system CPU time of a live process in milliseconds, or -1.
inline long long CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: count fields after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Raises this program's soft limit on open descriptors to at least `want`
// (never past the hard limit). True when the limit is now at least `want`.
inline bool RaiseDescriptorLimit(rlim_t want) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace norvstress

#endif
