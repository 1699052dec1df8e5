// The loop: the probe, which measures what every client of the
// single-threaded daemon waits while other requests hold its loop, and the
// loads that bench/run starts beside it.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

// One connection, one "get" of a small key at a time, for -t seconds and,
// with -w, until that process has ended: the latency that every other
// client of the daemon sees while the loads beside it run.
int Probe(const Options& o, const struct sockaddr_in& addr) {
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "probe: cannot connect: %s\n", strerror(errno));
    return -1;
  }
  KeySpace space(o);
  const std::string request = "get " + space.Key(0) + "\n";
  pid_t server = ServerPid(o);
  double server_before = ProcessCpu(server);
  std::vector<float> latencies;
  latencies.reserve(4000000);
  long errors = 0;
  std::string in;
  char buf[4096];
  double started = Now(), end = started + o.seconds;
  // A bound for a load that never ends: the probe is not to run forever.
  double hard_end = end + 1800;
  double now = started;
  while ((now < end || Running(o.wait_pid)) && now < hard_end) {
    double sent = Now();
    if (WriteAll(fd, request) < 0) {
      fprintf(stderr, "probe: the daemon closed the connection\n");
      return -1;
    }
    size_t nl;
    while ((nl = in.find('\n')) == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fprintf(stderr, "probe: the daemon closed the connection\n");
        return -1;
      }
      in.append(buf, n);
    }
    now = Now();
    latencies.push_back(now - sent);
    errors += in.compare(0, 2, "1 ") != 0;
    in.erase(0, nl + 1);
  }
  close(fd);
  PrintLatencies("probe", std::move(latencies), now - started, errors, server,
                 server_before);
  return 0;
}

// Rounds of -P (1000) "stats" requests in one write, followed by a "ping"
// whose bare "1" ends the round, for -t seconds; the answers in between are
// read whatever their number (the daemon may answer only the last of
// requests that arrive together).
int PipeStats(const Options& o, const struct sockaddr_in& addr) {
  int depth = o.depth > 1 ? o.depth : 1000;
  std::string batch;
  for (int i = 0; i < depth; i++) batch += "stats\n";
  batch += "ping\n";
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "pipestats: cannot connect: %s\n", strerror(errno));
    return -1;
  }
  long rounds = 0, answers = 0;
  double longest = 0, started = Now(), end = started + o.seconds;
  std::string in;
  std::vector<char> buf(1 << 16);
  while (Now() < end) {
    double t0 = Now();
    if (WriteAll(fd, batch) < 0) {
      fprintf(stderr, "pipestats: the daemon closed the connection\n");
      return -1;
    }
    long skip = 0;
    size_t from = 0;
    for (bool done = false; !done;) {
      size_t nl;
      while (!done && (nl = in.find('\n', from)) != std::string::npos) {
        const char* line = in.c_str() + from;
        size_t len = nl - from;
        from = nl + 1;
        if (skip > 0) {
          skip--;
        } else if (len == 1 && line[0] == '1') {
          done = true;
        } else if (len > 2 && line[0] == '1' && line[1] == ' ') {
          skip = atol(line + 2);
          answers++;
        } else {
          fprintf(stderr, "pipestats: an answer it cannot read: %.*s\n",
                  (int)len, line);
          return -1;
        }
      }
      in.erase(0, from);
      from = 0;
      if (done) break;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fprintf(stderr, "pipestats: the daemon closed the connection\n");
        return -1;
      }
      in.append(buf.data(), n);
    }
    rounds++;
    longest = std::max(longest, Now() - t0);
  }
  close(fd);
  printf("pipestats depth=%d rounds=%ld stats_answers=%ld seconds=%.2f "
         "longest_round=%.3fs\n",
         depth, rounds, answers, Now() - started, longest);
  return 0;
}

// -c (4) connections, each exporting the whole tree as the administrator
// one export after another for -t seconds (each started in time is read to
// its end): one process each, so that they read at once.
int Exports(const Options& o, const struct sockaddr_in& addr) {
  std::string password = AdminPassword(o);
  if (password.empty()) {
    fprintf(stderr, "no administrator's password in %s/etc/reg.admin\n",
            o.home.c_str());
    return -1;
  }
  const std::string request = "export admin " + password + " !\n";
  int report[2];
  if (pipe(report) < 0) return -1;
  double started = Now(), end = started + o.seconds;
  std::vector<pid_t> children;
  for (int i = 0; i < o.conns; i++) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      close(report[0]);
      long done = 0, bytes = 0;
      double longest = 0;
      int rc = 0;
      while (Now() < end) {
        double t0 = Now();
        int fd = Connect(addr);
        if (fd < 0 || WriteAll(fd, request) < 0 ||
            (bytes = ReadExport(fd, false)) < 0) {
          rc = 1;
          break;
        }
        close(fd);
        done++;
        longest = std::max(longest, Now() - t0);
      }
      char line[128];
      int n = snprintf(line, sizeof line, "%d %ld %ld %.3f\n", rc, done,
                       bytes, longest);
      if (write(report[1], line, n) != n) rc = 1;
      _exit(rc);
    }
    children.push_back(pid);
  }
  close(report[1]);
  std::string lines;
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) lines.append(buf, n);
  close(report[0]);
  int failed = 0;
  for (pid_t pid : children) {
    int status;
    waitpid(pid, &status, 0);
    failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  long exports = 0, bytes = 0;
  double longest = 0;
  const char* p = lines.c_str();
  int rc;
  long done, b;
  double l;
  int used;
  while (sscanf(p, "%d %ld %ld %lf\n%n", &rc, &done, &b, &l, &used) == 4) {
    exports += done;
    bytes = std::max(bytes, b);
    longest = std::max(longest, l);
    p += used;
  }
  if (failed > 0) {
    fprintf(stderr, "exports: %d of %d connections failed\n", failed,
            o.conns);
    return -1;
  }
  printf("exports conns=%d exports=%ld export_bytes=%ld seconds=%.2f "
         "longest=%.3fs\n",
         o.conns, exports, bytes, Now() - started, longest);
  return 0;
}

// Imports of -k keys each, one after another for -t seconds (at least one),
// each below a branch of its own: dynamic!import1, dynamic!import2 ...
int Imports(const Options& o, const struct sockaddr_in& addr) {
  double started = Now(), end = started + o.seconds, longest = 0;
  int done = 0;
  long lines = 0;
  size_t bytes = 0;
  do {
    double seconds;
    if (ImportOnce(o, addr, "dynamic!import" + std::to_string(done + 1),
                   &seconds, &lines, &bytes) < 0)
      return -1;
    longest = std::max(longest, seconds);
    done++;
  } while (Now() < end);
  printf("imports keys=%ld lines=%ld bytes=%zu imports=%d seconds=%.2f "
         "longest=%.3fs\n",
         o.keys, lines, bytes, done, Now() - started, longest);
  return 0;
}

// -c (10) connections at once, each from an address of its own (bound
// before it connects): -b, then the addresses that follow it. Each sends
// "ping" and waits for its answer or for the daemon to close it, as it
// does for a client its lists refuse. The time of each, and how it ended.
int NewAddresses(const Options& o, const struct sockaddr_in& addr) {
  struct in_addr first;
  if (inet_pton(AF_INET, o.bind_from.c_str(), &first) != 1) {
    fprintf(stderr, "newaddrs: -b takes an IPv4 address\n");
    return -1;
  }
  struct Client {
    int fd;
    double began, ended;
    int outcome;  // 0 waiting, 1 answered, 2 closed
  };
  std::vector<Client> clients(o.conns);
  double started = Now();
  for (int i = 0; i < o.conns; i++) {
    Client& c = clients[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(ntohl(first.s_addr) + i);
    if (c.fd < 0 ||
        bind(c.fd, reinterpret_cast<struct sockaddr*>(&from), sizeof from) <
            0) {
      fprintf(stderr, "newaddrs: cannot bind client %d: %s\n", i,
              strerror(errno));
      return -1;
    }
    c.began = Now();
    c.ended = 0;
    c.outcome = 0;
    if (connect(c.fd, reinterpret_cast<const struct sockaddr*>(&addr),
                sizeof addr) < 0 &&
        errno != EINPROGRESS) {
      c.outcome = 2;
      c.ended = Now();
    }
  }
  std::vector<char> sent(o.conns, 0);
  int left = o.conns;
  for (const Client& c : clients) left -= c.outcome != 0;
  while (left > 0) {
    std::vector<struct pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < o.conns; i++) {
      if (clients[i].outcome != 0) continue;
      fds.push_back({clients[i].fd, (short)(sent[i] ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return -1;
    if (Now() - started > 600) {
      fprintf(stderr, "newaddrs: %d clients had nothing after 600 s\n", left);
      return -1;
    }
    for (size_t k = 0; k < fds.size(); k++) {
      Client& c = clients[which[k]];
      short ev = fds[k].revents;
      if (ev == 0) continue;
      if (!sent[which[k]] && (ev & POLLOUT)) {
        sent[which[k]] = 1;
        if (write(c.fd, "ping\n", 5) == 5) continue;
      }
      char buf[256];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      c.outcome = n > 0 ? 1 : 2;
      c.ended = Now();
      left--;
    }
  }
  std::vector<double> times;
  int answered = 0;
  for (Client& c : clients) {
    times.push_back((c.ended - c.began) * 1000);
    answered += c.outcome == 1;
    close(c.fd);
  }
  printf("newaddrs conns=%d from=%s answered=%d closed=%d p50=%.1fms "
         "max=%.1fms seconds=%.2f\n",
         o.conns, o.bind_from.c_str(), answered, o.conns - answered,
         Percentile(times, 0.5), Percentile(times, 1.0), Now() - started);
  return 0;
}

// A name server that never answers: binds a UDP socket at -a (127.0.0.1:0,
// a port the kernel picks), prints its port and reads and drops every
// query until it is stopped.
int SilentDns(const Options& o) {
  std::string where = o.address.empty() ? "127.0.0.1:0" : o.address;
  size_t colon = where.find(':');
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(colon == std::string::npos
                            ? 0
                            : atoi(where.c_str() + colon + 1));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  if (fd < 0 ||
      inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) !=
          1 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    fprintf(stderr, "silentdns: cannot bind %s: %s\n", where.c_str(),
            strerror(errno));
    return -1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  char buf[2048];
  for (;;)
    if (recv(fd, buf, sizeof buf, 0) < 0 && errno != EINTR) return -1;
}

// As the administrator, sets KEY to the text VALUE, adding it when it is
// missing (its branch must exist).
int SetKey(const Options& o, const struct sockaddr_in& addr) {
  std::string password = AdminPassword(o);
  if (password.empty()) {
    fprintf(stderr, "no administrator's password in %s/etc/reg.admin\n",
            o.home.c_str());
    return -1;
  }
  const std::string& key = o.words[0];
  const std::string value = Base64(o.words[1]);
  int fd = Connect(addr);
  if (fd < 0) return -1;
  std::string answer =
      Request(fd, "set admin " + password + " " + key + " " + value);
  if (answer == "2")
    answer = Request(fd, "add admin " + password + " text " + key + " " +
                             value);
  close(fd);
  if (answer != "1") {
    fprintf(stderr, "setkey %s answered \"%s\"\n", key.c_str(),
            answer.c_str());
    return -1;
  }
  return 0;
}

}  // namespace regbench
