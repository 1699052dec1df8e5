// Watchers, the replication lag and a replica's return to its master, and
// the administrator's import and export:
// the requests whose cost is in what the daemon sends to others or takes
// in one piece.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

namespace {

// Raises the soft limit on open files to at least `want` (never past the
// hard limit); 0, or -1 when the hard limit is lower.
int RaiseFileLimit(rlim_t want) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) < 0) return -1;
  if (lim.rlim_cur >= want) return 0;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    fprintf(stderr, "the hard limit on open files is %lu, below %lu\n",
            (unsigned long)lim.rlim_max, (unsigned long)want);
    return -1;
  }
  // Only the soft limit changes; rlim_max goes back as it was read.
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int OpenWatchers(const struct sockaddr_in& addr, const std::string& key,
                 long n, std::vector<int>& fds) {
  // The 64 on top of the watchers leave room for the descriptors the process holds besides them,
  // such as the standard streams, the writer's connection and the epoll descriptor.
  if (RaiseFileLimit(static_cast<rlim_t>(n) + 64) < 0) return -1;
  for (long i = 0; i < n; i++) {
    int fd = Connect(addr);
    if (fd < 0) {
      fprintf(stderr, "watcher %ld cannot connect: %s\n", i, strerror(errno));
      return -1;
    }
    fds.push_back(fd);
    std::string request = "watch - - " + key + "\n";
    if (write(fd, request.data(), request.size()) != (ssize_t)request.size() ||
        ReadExport(fd, false) < 0) {
      fprintf(stderr, "watcher %ld was refused\n", i);
      return -1;
    }
    // The request and its first answer need a blocking socket, so the switch comes after them.
    // FanOut relies on it: it reads each watcher until nothing is left, and a blocking read would
    // hang there.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

int MakeBranch(const struct sockaddr_in& addr, const std::string& key) {
  int fd = Connect(addr);
  if (fd < 0) return -1;
  std::string answer = Request(fd, "addbr - - " + key);
  close(fd);
  // Two answers count as success, "1" and "4"; any other, an empty one included, fails.
  return answer == "1" || answer == "4" ? 0 : -1;
}

int MeasureLag(const Options& o) {
  struct sockaddr_in master, replica;
  // The replica is looked up with a copy of the options in which its address replaces the master's
  // and the home is cleared, so that the master's home cannot decide where the replica is.
  Options at_replica = o;
  at_replica.address = o.replica;
  at_replica.home.clear();
  if (FindServer(o, &master) < 0 || FindServer(at_replica, &replica) < 0) {
    fprintf(stderr, "lag: give the master (-a or -H) and the replica (-L)\n");
    return -1;
  }
  int to_master = Connect(master);
  int to_replica = Connect(replica);
  if (to_master < 0 || to_replica < 0) {
    fprintf(stderr, "lag: cannot connect: %s\n", strerror(errno));
    return -1;
  }
  std::string from_master, from_replica;
  const std::string key = "dynamic!lagprobe";
  if (AskLine(to_master, "add - - text " + key + " " + Base64("start"),
              from_master) != "1") {
    fprintf(stderr, "lag: the master refused the probe key\n");
    return -1;
  }
  std::vector<double> lags;
  double end = Now() + o.seconds;
  for (long n = 0; Now() < end; n++) {
    // Each round sets a value not used before in this run, so a matching answer from the replica
    // can only come from this round's set, not from an earlier one.
    std::string value = Base64("probe" + std::to_string(n));
    if (AskLine(to_master, "set - - " + key + " " + value, from_master) != "1") {
      fprintf(stderr, "lag: a set failed\n");
      return -1;
    }
    // The clock starts when the master's answer has arrived, so the time of the set itself is not
    // in the lag. Even a replica that already has the value shows about one round trip of a get.
    double acknowledged = Now();
    std::string want = "1  text " + value;
    // Asks again without a pause, so the lag is resolved to about one round trip. An older value
    // is simply asked for again; the 30 s limit is checked after each such answer.
    for (;;) {
      std::string got = AskLine(to_replica, "get " + key, from_replica);
      if (got.empty()) {
        fprintf(stderr, "lag: the replica went away\n");
        return -1;
      }
      if (got == want) break;
      if (Now() > acknowledged + 30) {
        fprintf(stderr, "lag: the replica did not follow within 30 s\n");
        return -1;
      }
    }
    lags.push_back((Now() - acknowledged) * 1000);
  }
  close(to_master);
  close(to_replica);
  std::sort(lags.begin(), lags.end());
  auto at = [&lags](double q) {
    // The index is cut down to a whole number: with 200 samples, q=0.99 gives 0.99 * 199 = 197.01,
    // so index 197. It needs the sort above.
    return lags.empty() ? 0 : lags[static_cast<size_t>(q * (lags.size() - 1))];
  };
  printf("lag samples=%zu p50=%.3fms p99=%.3fms max=%.3fms\n", lags.size(),
         at(0.5), at(0.99), lags.empty() ? 0 : lags.back());
  return 0;
}

namespace {

// A blocking connection whose reads give up after 10 s, so that a daemon
// that does not answer fails the wait instead of holding it; -1 when none
// can be made now.
int ConnectBounded(const struct sockaddr_in& addr) {
  int fd = Connect(addr);
  if (fd < 0) return -1;
  struct timeval bound = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// "stats" over *fd, connecting first when it is -1; on failure the
// connection is closed (*fd -1 again) and the next call connects afresh.
int StatsOver(const struct sockaddr_in& addr, int* fd,
              std::map<std::string, std::string>& figures) {
  if (*fd < 0) *fd = ConnectBounded(addr);
  if (*fd < 0) return -1;
  if (AskStats(*fd, figures) == 0) return 0;
  // After a timeout the answer may still arrive; on a kept connection it would be taken for the
  // reply to the next request. Closing discards it.
  close(*fd);
  *fd = -1;
  return -1;
}

// Adds both ways a replica can take up its master, so that a new link raises the sum whether it
// came by a download or by a resume. A figure that is absent counts as 0, since the lookup yields
// an empty string.
long LinksMade(std::map<std::string, std::string>& figures) {
  return atol(figures["replica_downloads"].c_str()) +
         atol(figures["replica_resumes"].c_str());
}

}  // namespace

// Takes a baseline of the replica's links and the master's pid, announces it, then polls until the
// replica is connected over a newer link and shows the master's revision. Each unmet condition
// goes on to the next poll; the sleep stands in the loop's header, so those polls are paced too.
int Follow(const Options& o) {
  struct sockaddr_in master, replica;
  Options at_replica = o;
  at_replica.address = o.replica;
  at_replica.home.clear();
  if (o.home.empty() || FindServer(o, &master) < 0 ||
      FindServer(at_replica, &replica) < 0) {
    fprintf(stderr, "follow: give the master's home (-H) and the replica (-L)\n");
    return -1;
  }
  const std::string pidfile = o.home + "/etc/reg.pid";
  // Read before the "watching" line goes out, since the caller may restart the master from then on
  // and the old pid would be lost.
  const std::string pid_before = ReadWhole(pidfile);
  int to_replica = -1, to_master = -1;
  std::map<std::string, std::string> at, there;
  // The links it had made before; a replica that serves nothing yet (its
  // first download) has made none.
  long before = StatsOver(replica, &to_replica, at) == 0 ? LinksMade(at) : 0;
  // The caller cuts the link or stops the master once this is out.
  printf("watching links=%ld\n", before);
  // Into a pipe or a file stdout is buffered in blocks, and the caller would wait for a line that
  // had not left the process.
  fflush(stdout);
  double ready = 0;
  long polls = 0;
  const int step = o.interval_ms > 0 ? o.interval_ms : 10;
  for (double end = Now() + o.seconds; Now() < end; SleepMs(step)) {
    // Records when a poll first finds a new, running pid in the master's file, to the precision of
    // one step. It stays 0 when only the link was cut and the master kept its pid.
    if (ready == 0) {
      std::string pid = ReadWhole(pidfile);
      if (!pid.empty() && pid != pid_before && Running(atoi(pid.c_str())))
        ready = Now();
    }
    if (StatsOver(replica, &to_replica, at) < 0) continue;
    polls++;
    // "Connected" alone could still describe the old link just after the cut. With 3 links before,
    // the sum must reach 4.
    if (at["replica_connected"] != "1" || LinksMade(at) <= before) continue;
    // Taken before the master is asked, so that the time of that request does not count as part of
    // the replica's return.
    double seen = Now();
    if (StatsOver(master, &to_master, there) < 0) continue;
    // The two revisions are read one after the other; if the master moved on in between they
    // differ, and the next poll compares afresh.
    if (at["revision"] != there["revision"]) continue;
    printf("followed t=%.6f ready=%.6f revision=%s downloads=%s resumes=%s "
           "polls=%ld\n",
           seen, ready, at["revision"].c_str(),
           at["replica_downloads"].c_str(), at["replica_resumes"].c_str(),
           polls);
    if (to_replica >= 0) close(to_replica);
    if (to_master >= 0) close(to_master);
    return 0;
  }
  fprintf(stderr, "follow: the replica did not follow its master at its "
          "revision within %.0f s (replica_connected %s, revision %s; "
          "master revision %s)\n", o.seconds,
          at["replica_connected"].c_str(), at["revision"].c_str(),
          there["revision"].c_str());
  return -1;
}

int FanOut(const Options& o, const struct sockaddr_in& addr) {
  long n = o.watchers > 0 ? o.watchers : 1000;
  if (MakeBranch(addr, "dynamic!fan") < 0) return -1;
  int writer = Connect(addr);
  if (writer < 0) return -1;
  // The key is added before any watcher exists, so the lines timed below come from the sets and
  // not from this add.
  if (Request(writer, "add - - text dynamic!fan!v " + Base64("0")) != "1")
    return -1;
  std::vector<int> fds;
  double opened = Now();
  if (OpenWatchers(addr, "dynamic!fan", n, fds) < 0) return -1;
  opened = Now() - opened;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); i++) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    // Carries the index, not the descriptor, because got and fds are both looked up by it.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> latency;
  std::vector<struct epoll_event> events(1024);
  char buf[4096];
  for (int round = 0; round < o.runs; round++) {
    std::vector<char> got(fds.size(), 0);
    size_t left = fds.size();
    // Starts before the set is sent, so each latency includes the master's handling of it. The
    // answer is read before the first epoll_wait; lines that arrive meanwhile are still reported,
    // as the registration is level-triggered.
    double start = Now();
    std::string answer = Request(writer, "set - - dynamic!fan!v " +
                                             Base64(std::to_string(round + 1)));
    if (answer != "1") return -1;
    while (left > 0) {
      // The 30 s bound each wait, not the whole round: every batch of events starts it again.
      int k = epoll_wait(ep, events.data(), (int)events.size(), 30000);
      if (k <= 0) {
        fprintf(stderr, "fanout: %zu watchers had no line after 30 s\n", left);
        return -1;
      }
      // One reading serves the whole batch, so the time spent reading earlier watchers does not
      // add to the later ones.
      double now = Now();
      for (int e = 0; e < k; e++) {
        size_t i = events[e].data.u64;
        ssize_t r;
        // Reads until the socket is empty, so that no rest of this round wakes the next one. Only
        // a watcher's first newline in a round is counted; without got, further lines would lower
        // left too far.
        while ((r = read(fds[i], buf, sizeof buf)) > 0)
          if (!got[i] && memchr(buf, '\n', r)) {
            got[i] = 1;
            left--;
            latency.push_back((now - start) * 1000);
          }
      }
    }
  }
  printf("fanout watchers=%ld rounds=%d p50=%.2fms p99=%.2fms max=%.2fms "
         "opened=%.2fs\n",
         n, o.runs, Percentile(latency, 0.5), Percentile(latency, 0.99),
         Percentile(latency, 1.0), opened);
  for (int fd : fds) close(fd);
  close(ep);
  close(writer);
  return 0;
}

// Builds the whole request in memory before connecting, so the time covers sending it and waiting
// for the answer, not generating the keys. The line and byte counts are set only on success.
int ImportOnce(const Options& o, const struct sockaddr_in& addr,
               const std::string& prefix, double* seconds, long* lines_sent,
               size_t* bytes) {
  std::string password = AdminPassword(o);
  if (password.empty()) {
    fprintf(stderr, "no administrator's password in %s/etc/reg.admin\n",
            o.home.c_str());
    return -1;
  }
  Options space_options = o;
  space_options.prefix = prefix;
  KeySpace space(space_options);
  std::string value = Base64(PlainValue(o.value_bytes));
  std::string lines;
  long count = 0;
  for (long i = 0; i < o.keys; i++) {
    // A branch line precedes the keys of its group. With 10 keys in groups of 4, branches go out
    // at 0, 4 and 8, so count ends at 13. The group size must not be 0.
    if (i % o.group == 0) {
      lines += "branch " + space.Branch(i) + "\n";
      count++;
    }
    lines += "add text " + space.Key(i) + " " + value + "\n";
    count++;
  }
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "import: cannot connect: %s\n", strerror(errno));
    return -1;
  }
  // The header announces the number of lines, so any line added to the body must also be counted.
  std::string request = "import admin " + password + " " +
                        std::to_string(count) + "\n" + lines;
  double start = Now();
  size_t sent = 0;
  // A write may take only part of a large request; the loop goes on from the first byte not yet
  // taken.
  while (sent < request.size()) {
    ssize_t w = write(fd, request.data() + sent, request.size() - sent);
    if (w <= 0) {
      close(fd);
      fprintf(stderr, "import: the daemon stopped reading\n");
      return -1;
    }
    sent += w;
  }
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  *seconds = Now() - start;
  close(fd);
  if (answer != "1") {
    fprintf(stderr, "import answered \"%s\"\n", answer.c_str());
    return -1;
  }
  *lines_sent = count;
  *bytes = request.size();
  return 0;
}

int TimeImport(const Options& o, const struct sockaddr_in& addr) {
  double seconds;
  long count;
  size_t bytes;
  if (ImportOnce(o, addr, "dynamic!import", &seconds, &count, &bytes) < 0)
    return -1;
  // The rate is in keys, not lines: the branch lines are part of the time but not of the figure.
  printf("import keys=%ld lines=%ld bytes=%zu seconds=%.3f rate=%.0f/s\n",
         o.keys, count, bytes, seconds, o.keys / seconds);
  return 0;
}

int TimeExport(const Options& o, const struct sockaddr_in& addr) {
  std::string password = AdminPassword(o);
  if (password.empty()) return -1;
  std::vector<double> exports, dumps;
  // The times are collected over all runs, but the byte counts keep the last run's only.
  long export_bytes = 0, dump_bytes = 0;
  for (int run = 0; run < o.runs; run++) {
    // Each run times one export and then one dump, so a drift in the machine's load touches both
    // series alike.
    for (int dump = 0; dump < 2; dump++) {
      int fd = Connect(addr);
      if (fd < 0) return -1;
      std::string request = dump ? "slave admin " + password + "\n"
                                 : "export admin " + password + " !\n";
      double start = Now();
      if (write(fd, request.data(), request.size()) != (ssize_t)request.size())
        return -1;
      long bytes = ReadExport(fd, dump);
      double seconds = Now() - start;
      close(fd);
      if (bytes < 0) {
        fprintf(stderr, "%s failed\n", dump ? "slave" : "export");
        return -1;
      }
      (dump ? dumps : exports).push_back(seconds);
      (dump ? dump_bytes : export_bytes) = bytes;
    }
  }
  // With an even number of runs this takes the upper middle one: for two, 0.5 * 1 + 0.5 = 1, the
  // slower. A ratio above 1 means the export took longer than the dump.
  double e = Percentile(exports, 0.5), d = Percentile(dumps, 0.5);
  printf("export runs=%d export=%.3fs export_bytes=%ld dump=%.3fs "
         "dump_bytes=%ld ratio=%.2f\n",
         o.runs, e, export_bytes, d, dump_bytes, d > 0 ? e / d : 0);
  return 0;
}

}  // namespace regbench
