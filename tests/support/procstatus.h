#ifndef TESTS_SUPPORT_PROCSTATUS_H
#define TESTS_SUPPORT_PROCSTATUS_H

// A process's memory as /proc/<pid>/status reports it, for tests and load
// programs that bound what a daemon holds.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace norvtest {

// The value in kB of a field of /proc/<pid>/status ("VmRSS", resident now;
// "VmHWM", the peak resident size), or -1 when the process or the field is
// not there.
inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
    return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace norvtest

#endif
