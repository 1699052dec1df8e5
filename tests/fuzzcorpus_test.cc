// Replays every kept input of the fuzz targets (fuzz/corpus/<target>/)
// under the normal build's sanitizers: the inputs that once found a fault
// stay fixed, and the seeds keep every target's main paths running.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/targets.h"

// No input of a few kilobytes has a use for a gigabyte at once: a single
// allocation past that is a fault, as it is for the fuzzer's memory limit,
// and not a slow pass.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=1024";
}

namespace {

std::vector<std::string> Inputs(const std::string& dir) {
  std::vector<std::string> paths;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return paths;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
  closedir(d);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the target over the inputs in a child, which names each input on the
// pipe before it runs it: a fault ends the child (abort, a sanitizer's exit,
// a leak found at exit), and the last name read is the input to blame.
// Returns "" when all passed, else what failed.
std::string Replay(const FuzzTarget& t, const std::vector<std::string>& paths) {
  int names[2];
  if (pipe(names) < 0) return "no pipe";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(names[0]);
    for (const std::string& path : paths) {
      std::string line = path + "\n";
      if (write(names[1], line.data(), line.size()) < 0) _exit(2);
      std::string data = Contents(path);
      t.run(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
    exit(0);  // through atexit, so that the leak check runs
  }
  close(names[1]);
  std::string read_names;
  char buffer[4096];
  for (ssize_t n; (n = read(names[0], buffer, sizeof buffer)) > 0;)
    read_names.append(buffer, n);
  close(names[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string last;
  std::istringstream lines(read_names);
  for (std::string l; std::getline(lines, l);) last = l;
  return "ended with status " + std::to_string(status) + " on " + last;
}

TEST(FuzzCorpus, EveryKeptInputPasses) {
  for (unsigned i = 0; i < fuzz_target_count; i++) {
    const FuzzTarget& t = fuzz_targets[i];
    std::vector<std::string> paths =
        Inputs(std::string(NORV_FUZZ_CORPUS) + "/" + t.name);
    EXPECT_FALSE(paths.empty()) << "no corpus for " << t.name;
    EXPECT_EQ("", Replay(t, paths)) << t.name;
  }
}

}  // namespace
