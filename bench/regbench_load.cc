// The request loads: C connections on non-blocking sockets in one poll
// loop, each with its requests in flight, until N answers arrived or T
// seconds passed; then one line of the rate and the latencies. With
// --tls-ca every connection speaks TLS (regbench_link.cc), its handshake
// done before the clock starts.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "bench/regbench.h"
#include "ntypes/tlssocket.h"

namespace regbench {

namespace {

// Makes "prefix" and the branches that keys first .. first + count - 1 live
// in; existing ones are fine.
int MakeBranches(const struct sockaddr_in& addr, TlsContext* tls,
                 const Options& o, long first, long count) {
  Link link;
  if (link.Open(addr, tls) < 0) return -1;
  KeySpace space(o);
  std::vector<std::string> keys;
  // Every branch along the prefix below "dynamic", which the daemon keeps.
  for (size_t bang = o.prefix.find('!'); bang != std::string::npos;
       bang = o.prefix.find('!', bang + 1))
    keys.push_back(o.prefix.substr(0, bang));
  keys.push_back(o.prefix);
  for (long i = first - first % o.group; i < first + count; i += o.group)
    keys.push_back(space.Branch(i));
  for (const std::string& key : keys) {
    if (key == "dynamic") continue;
    std::string answer = link.Ask("addbr - - " + key + "\n");
    if (answer != "1" && answer != "4") {
      fprintf(stderr, "addbr %s answered \"%s\"\n", key.c_str(),
              answer.c_str());
      return -1;
    }
  }
  return 0;
}

// One connection of the load: its requests in flight, oldest first.
struct Conn {
  Link link;
  std::string in, out;
  std::deque<std::pair<double, Op>> flight;  // sent at, operation
};

class Load {
 public:
  explicit Load(const Options& o)
      : opt(o),
        space(o),
        plain(PlainValue(o.value_bytes)),
        encoded(Base64(plain)) {
    for (int op = 0; op < OPS; op++) total_weight += opt.weight[op];
  }
  ~Load();

  int Run(const struct sockaddr_in& addr);
  void Report() const;

 private:
  Op NextOp();
  std::string RequestFor(Op op);
  // Tops the connection up to its depth and sends what it can.
  int Fill(Conn& c);
  int Flush(Conn& c);
  // Reads what arrived and takes every complete answer. -1 when the
  // connection failed, the server closed it or answered nonsense.
  int Receive(Conn& c);
  void Progress(double now);

  const Options& opt;
  TlsContext* tls = nullptr;  // null: plain text
  KeySpace space;
  std::string plain, encoded;
  int total_weight = 0;
  unsigned long long rng = 88172645463325252ULL;
  long issued = 0, added = 0, errors = 0;
  bool stopping = false;
  double started = 0, ended = 0, deadline = 0, next_progress = 0;
  std::vector<float> latencies;  // seconds
  std::vector<Conn> conns;
  struct rusage cpu_before, cpu_after;
  pid_t server = -1;
  double server_before = -1, server_after = -1;
};

unsigned long long NextRandom(unsigned long long& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

Op Load::NextOp() {
  int pick = NextRandom(rng) % total_weight;
  for (int op = 0; op < OPS; op++) {
    if (pick < opt.weight[op]) return static_cast<Op>(op);
    pick -= opt.weight[op];
  }
  return GET;
}

std::string Load::RequestFor(Op op) {
  if (op == ADD) {
    std::string key = space.Key(opt.first_new + added++);
    return opt.redis ? "SET " + key + " " + plain + "\r\n"
                     : "add - - text " + key + " " + encoded + "\n";
  }
  long i = NextRandom(rng) % opt.keys;
  switch (op) {
    case SET:
      return opt.redis ? "SET " + space.Key(i) + " " + plain + "\r\n"
                       : "set - - " + space.Key(i) + " " + encoded + "\n";
    case LIST:
      return "list " + space.Branch(i) + "\n";
    case DISPLAY:
      return "display " + space.Branch(i) + "\n";
    default:
      return opt.redis ? "GET " + space.Key(i) + "\r\n"
                       : "get " + space.Key(i) + "\n";
  }
}

// The links close before the context they share goes.
Load::~Load() {
  conns.clear();
  delete tls;
}

int Load::Flush(Conn& c) {
  while (!c.out.empty()) {
    long n = c.link.Write(c.out.data(), c.out.size());
    if (n < 0) return -1;
    if (n == 0) return 0;
    c.out.erase(0, n);
  }
  return 0;
}

int Load::Fill(Conn& c) {
  while (!stopping && (int)c.flight.size() < opt.depth) {
    if ((opt.requests >= 0 && issued >= opt.requests) || Now() >= deadline) {
      stopping = true;
      break;
    }
    Op op = NextOp();
    c.out += RequestFor(op);
    c.flight.emplace_back(Now(), op);
    issued++;
  }
  return Flush(c);
}

int Load::Receive(Conn& c) {
  char buf[65536];
  long n = c.link.Read(buf, sizeof buf);
  if (n <= 0) return n;
  c.in.append(buf, n);
  // What a TLS record held beyond buf: no readiness would announce it.
  while (c.link.Buffered() > 0) {
    n = c.link.Read(buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0) break;
    c.in.append(buf, n);
  }
  size_t used = 0;
  while (!c.flight.empty()) {
    bool ok = false;
    long len = opt.redis
                   ? RedisAnswer(c.in, used, &ok)
                   : RegistryAnswer(c.in, used, c.flight.front().second, &ok);
    if (len < 0) return -1;
    if (len == 0) break;
    used += len;
    latencies.push_back(Now() - c.flight.front().first);
    errors += !ok;
    c.flight.pop_front();
  }
  c.in.erase(0, used);
  return Fill(c);
}

void Load::Progress(double now) {
  if (opt.quiet || now < next_progress) return;
  next_progress = now + 5;
  double wall = now - started;
  fprintf(stderr, "%s: %.0fs %zu answers, %.0f/s, %ld errors\n",
          opt.mode.c_str(), wall, latencies.size(),
          latencies.size() / wall, errors);
}

int Load::Run(const struct sockaddr_in& addr) {
  if (!opt.tls_ca.empty() && (tls = TlsAuthorities(opt)) == nullptr)
    return -1;
  if (opt.weight[ADD] > 0 && !opt.redis &&
      MakeBranches(addr, tls, opt, opt.first_new, opt.requests) < 0)
    return -1;
  // Every handshake is over before the clock starts.
  conns.resize(opt.conns);
  for (Conn& c : conns)
    if (c.link.Open(addr, tls) < 0) return -1;
  latencies.reserve(std::min(opt.requests >= 0 ? opt.requests : LONG_MAX,
                             4000000L));
  server = opt.server;
  if (server <= 0 && !opt.home.empty())
    server = atoi(ReadWhole(opt.home + "/etc/reg.pid").c_str());
  server_before = ProcessCpu(server);
  getrusage(RUSAGE_SELF, &cpu_before);
  started = Now();
  deadline = started + opt.seconds;
  next_progress = started + 5;
  for (Conn& c : conns)
    if (Fill(c) < 0) {
      fprintf(stderr, "cannot send: %s\n", strerror(errno));
      return -1;
    }
  std::vector<struct pollfd> fds(conns.size());
  for (;;) {
    int waiting = 0;
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      fds[i].fd = c.flight.empty() ? -1 : c.link.Fd();
      fds[i].events = c.link.Events(!c.out.empty());
      waiting += !c.flight.empty();
    }
    if (waiting == 0) break;
    if (poll(fds.data(), fds.size(), 10000) <= 0) {
      fprintf(stderr, "no answer within 10 s\n");
      return -1;
    }
    for (size_t i = 0; i < conns.size(); i++) {
      short ev = fds[i].revents;
      if (ev == 0) continue;
      Conn& c = conns[i];
      // A TLS transfer may have waited for the other readiness than its
      // own: both are tried again at any readiness.
      int rc = 0;
      if ((ev & POLLOUT) || (c.link.Tls() && !c.out.empty())) rc = Flush(c);
      if (rc == 0 && ((ev & (POLLIN | POLLHUP | POLLERR)) || c.link.Tls()))
        rc = Receive(c);
      if (rc < 0) {
        fprintf(stderr, "a connection failed, was closed by the server, or "
                        "got an answer it could not read\n");
        return -1;
      }
    }
    Progress(Now());
  }
  ended = Now();
  getrusage(RUSAGE_SELF, &cpu_after);
  server_after = ProcessCpu(server);
  for (Conn& c : conns) c.link.Close();
  return 0;
}

void Load::Report() const {
  std::vector<float> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  double wall = ended - started;
  printf("%s%s%s conns=%d depth=%d requests=%zu seconds=%.2f rate=%.0f/s "
         "p50=%.3fms p90=%.3fms p99=%.3fms p99.9=%.3fms max=%.3fms "
         "errors=%ld client_cpu=%.2fs",
         opt.redis ? "redis-" : "", tls != nullptr ? "tls-" : "",
         opt.mode.c_str(), opt.conns, opt.depth,
         sorted.size(), wall, wall > 0 ? sorted.size() / wall : 0.0,
         LatencyMs(sorted, 0.5), LatencyMs(sorted, 0.9),
         LatencyMs(sorted, 0.99), LatencyMs(sorted, 0.999),
         LatencyMs(sorted, 1.0), errors,
         CpuSeconds(cpu_after) - CpuSeconds(cpu_before));
  if (server_before >= 0 && server_after >= 0)
    printf(" server_cpu=%.2fs", server_after - server_before);
  printf("\n");
}

}  // namespace

int RunLoad(const Options& o, const struct sockaddr_in& addr) {
  Load load(o);
  if (load.Run(addr) < 0) return -1;
  load.Report();
  return 0;
}

}  // namespace regbench
