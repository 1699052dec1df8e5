// The daemon as a process: its start-up time and memory, the CPU time it
// used, its figures ("stats") and the memory of it and its children under
// load.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

namespace {

// The value in kB of a "Name:  N kB" line of /proc/<pid>/status, or -1.
long StatusKb(pid_t pid, const char* name) {
  // The name must include its colon: the 1 added to its length steps over the separator after it,
  // and atol skips further blanks and stops before "kB".
  std::string text = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(name);
  return at == std::string::npos ? -1
                                 : atol(text.c_str() + at + strlen(name) + 1);
}

// The parent gets the child's pid, or -1 when fork failed, and must reap the child, which
// StopDaemon does. The child never returns from here: it becomes the daemon or exits.
pid_t StartDaemon(const Options& o) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The daemon gets SIGTERM when the thread that forked it ends, so an interrupted benchmark does
  // not leave it running. The setting outlasts an ordinary exec.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  setenv("NORVHOME", o.home.c_str(), 1);
  unsetenv("NORVREG");
  unsetenv("REGLOGFILE");
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  execl(o.registryd.c_str(), o.registryd.c_str(), "-g", (char*)nullptr);
  // Reached only when execl failed. _exit leaves alone the stdio buffers copied from the parent,
  // which exit would print a second time; TimeStartup notices the end through waitpid.
  _exit(127);
}

// SIGTERM, a bounded wait, SIGKILL; reaps and fills *usage.
void StopDaemon(pid_t pid, struct rusage* usage) {
  int status;
  kill(pid, SIGTERM);
  // 1000 waits of 10 ms allow the daemon about 10 s to end by itself. After SIGKILL the wait can
  // block, as the signal cannot be ignored.
  for (int i = 0; i < 1000; i++) {
    if (wait4(pid, &status, WNOHANG, usage) == pid) return;
    SleepMs(10);
  }
  kill(pid, SIGKILL);
  wait4(pid, &status, 0, usage);
}

// The kB of a "Name: N kB" line of a /proc file's text, or -1.
long KbIn(const std::string& text, const char* name) {
  size_t at = text.find(name);
  return at == std::string::npos ? -1
                                 : atol(text.c_str() + at + strlen(name));
}

// The child processes of pid (of its main thread, which forks them).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::string list = ReadWhole("/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  const char* p = list.c_str();
  char* end;
  // At the end of the list strtol finds no number and returns 0, which ends the loop; an empty or
  // unreadable list gives no children.
  for (long child; (child = strtol(p, &end, 10)) > 0; p = end)
    children.push_back(static_cast<pid_t>(child));
  return children;
}

}  // namespace

std::string ReadWhole(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

double ProcessCpu(pid_t pid) {
  if (pid <= 0) return -1;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold blanks and parentheses, so fields
  // can be counted only from the last ")".
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13; utime and stime are 14, 15.
  const char* p = stat.c_str() + paren + 2;
  // p starts at field 3, the state, and each round steps over one blank; after 11 rounds it is at
  // field 14. The first strtod leaves end behind utime, where the second finds stime.
  for (int field = 3; field < 14; field++) {
    p = strchr(p, ' ');
    if (!p) return -1;
    p++;
  }
  char* end;
  double ticks = strtod(p, &end);
  ticks += strtod(end, nullptr);
  return ticks / sysconf(_SC_CLK_TCK);
}

bool Running(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

pid_t ServerPid(const Options& o) {
  if (o.server > 0 || o.home.empty()) return o.server;
  // A missing or empty pid file gives 0, which ProcessCpu and Running both refuse.
  return atoi(ReadWhole(o.home + "/etc/reg.pid").c_str());
}

int TimeStartup(const Options& o) {
  const std::string pidfile = o.home + "/etc/reg.pid";
  std::vector<double> ready, cpu, rss, anon, file, peak;
  for (int run = 0; run < o.runs; run++) {
    // A pid file left by an earlier run must not be taken for this one's, so it goes before the
    // clock starts.
    unlink(pidfile.c_str());
    double t0 = Now();
    pid_t pid = StartDaemon(o);
    if (pid < 0) return -1;
    const std::string want = std::to_string(pid);
    int status;
    // The daemon counts as ready once the file holds exactly its pid: a half-written "12" for 1234
    // does not match. With a poll each millisecond, the time is no finer than that.
    while (ReadWhole(pidfile) != want) {
      bool died = waitpid(pid, &status, WNOHANG) == pid;
      if (died || Now() - t0 > 300) {
        fprintf(stderr, "registryd did not come up (see %s -g)\n",
                o.registryd.c_str());
        // A child that died was already reaped by waitpid, and its pid may belong to another
        // process by now, so only a living one is signalled.
        if (!died) StopDaemon(pid, nullptr);
        return -1;
      }
      SleepMs(1);
    }
    double t = Now() - t0;
    // The memory figures must be read while the daemon lives. The CPU time comes from reaping it,
    // so it covers the process up to its exit, shutdown included.
    long now_kb = StatusKb(pid, "VmRSS:");
    long anon_kb = StatusKb(pid, "RssAnon:");
    long file_kb = StatusKb(pid, "RssFile:");
    long hwm_kb = StatusKb(pid, "VmHWM:");
    struct rusage usage;
    StopDaemon(pid, &usage);
    ready.push_back(t);
    cpu.push_back(CpuSeconds(usage));
    rss.push_back(now_kb / 1024.0);
    anon.push_back(anon_kb / 1024.0);
    file.push_back(file_kb / 1024.0);
    peak.push_back(hwm_kb / 1024.0);
    printf("startup run=%d ready=%.3fs cpu=%.3fs rss=%.1fMB anon=%.1fMB "
           "file=%.1fMB peak_rss=%.1fMB\n",
           run + 1, t, cpu.back(), rss.back(), anon.back(), file.back(),
           peak.back());
  }
  printf("startup median of %d: ready=%.3fs cpu=%.3fs rss=%.1fMB "
         "anon=%.1fMB file=%.1fMB peak_rss=%.1fMB\n",
         o.runs, Median(ready), Median(cpu), Median(rss), Median(anon),
         Median(file), Median(peak));
  return 0;
}

int AskStats(int fd, std::map<std::string, std::string>& figures) {
  figures.clear();
  if (WriteAll(fd, "stats\n") < 0) return -1;
  std::string in;
  long len = 0;
  bool ok = false;
  char buf[4096];
  ssize_t n;
  // The framing is tested before each read, so the loop stops as soon as the answer is complete
  // rather than blocking for more. LIST is passed because the first line counts the lines after
  // it. A connection that closes early leaves len at 0.
  while ((len = RegistryAnswer(in, 0, LIST, &ok)) == 0 &&
         (n = read(fd, buf, sizeof buf)) > 0)
    in.append(buf, static_cast<size_t>(n));
  if (len <= 0 || !ok) return -1;
  size_t at = in.find('\n') + 1;
  while (at < static_cast<size_t>(len)) {
    size_t end = in.find('\n', at);
    size_t blank = in.find(' ', at);
    // The name ends at the first blank, so a value may contain more of them. In a line without
    // one, the blank found lies beyond end or is npos, and the line is skipped.
    if (blank < end)
      figures[in.substr(at, blank - at)] = in.substr(blank + 1, end - blank - 1);
    at = end + 1;
  }
  return 0;
}

int PrintStats(const struct sockaddr_in& addr) {
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "stats: cannot connect: %s\n", strerror(errno));
    return -1;
  }
  const std::string request = "stats\n";
  std::string in;
  long len = 0;
  bool ok = false;
  if (write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
    char buf[4096];
    ssize_t n;
    while ((len = RegistryAnswer(in, 0, LIST, &ok)) == 0 &&
           (n = read(fd, buf, sizeof buf)) > 0)
      in.append(buf, n);
  }
  close(fd);
  if (len <= 0 || !ok) {
    fprintf(stderr, "stats answered \"%s\"\n",
            in.substr(0, in.find('\n')).c_str());
    return -1;
  }
  size_t first = in.find('\n') + 1;
  fwrite(in.data() + first, 1, len - first, stdout);
  return 0;
}

int SampleMemory(const Options& o) {
  pid_t pid = o.server;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  long samples = 0, child_samples = 0, peak_rss = 0, peak_child = 0;
  long peak_total = 0, total_rss = 0, total_child = 0;
  std::vector<pid_t> seen;
  double end = Now() + o.seconds;
  int interval = o.interval_ms > 0 ? o.interval_ms : 10;
  // Without -w, wait_pid is -1, Running is false and the time alone decides.
  while (Now() < end || Running(o.wait_pid)) {
    long rss = KbIn(ReadWhole(status), "VmRSS:");
    // A process that has ended but is not yet reaped has no VmRSS line either, so it counts as
    // gone.
    if (rss < 0) {
      fprintf(stderr, "rss: process %d is gone\n", (int)pid);
      return -1;
    }
    long child_kb = 0;
    bool child = false;
    for (pid_t c : ChildrenOf(pid)) {
      // Pages that a forked child still shares with the daemon are not private, so adding this
      // figure to the daemon's RSS does not count them twice.
      long kb = KbIn(ReadWhole("/proc/" + std::to_string(c) + "/smaps_rollup"),
                     "Private_Dirty:");
      if (kb < 0) continue;  // ended meanwhile
      child = true;
      child_kb += kb;
      if (std::find(seen.begin(), seen.end(), c) == seen.end())
        seen.push_back(c);
    }
    samples++;
    child_samples += child;
    peak_rss = std::max(peak_rss, rss);
    peak_child = std::max(peak_child, child_kb);
    // The total is the highest sum within one sample, kept with its two parts, while peak_rss and
    // peak_child may come from different samples. Samples of 100+0 and 80+40 give a peak_total of
    // 120, made of 80 and 40, but a peak_rss of 100.
    if (rss + child_kb > peak_total) {
      peak_total = rss + child_kb;
      total_rss = rss;
      total_child = child_kb;
    }
    SleepMs(interval);
  }
  printf("rss pid=%d samples=%ld child_samples=%ld children=%zu "
         "peak_total=%.1fMB total_rss=%.1fMB total_child=%.1fMB "
         "peak_rss=%.1fMB peak_child=%.1fMB\n",
         (int)pid, samples, child_samples, seen.size(), peak_total / 1024.0,
         total_rss / 1024.0, total_child / 1024.0, peak_rss / 1024.0,
         peak_child / 1024.0);
  return 0;
}

}  // namespace regbench
