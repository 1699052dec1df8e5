// regbench: a load generator for registryd (and, for comparison, Redis), a
// writer of large registry databases and a start-up timer.
//
//   regbench MIX [--redis] [-a host:port | -H home] [-c conns] [-n requests]
//            [-t seconds] [-k keys] [-o first-new] [-g children]
//            [-p prefix] [-v bytes] [-P depth] [-S pid] [-D] [-q]
//   regbench dbfile -H home [-k keys] [-g children] [-p prefix] [-v bytes]
//            [-D] [-A]
//   regbench startup -H home [-r runs] [-d registryd]
//   regbench lag [-a host:port | -H home] -L host:port [-t seconds]
//   regbench port
//   regbench fanout -H home [-W watchers] [-r rounds]
//   regbench import -H home [-k keys] [-g children] [-v bytes]
//   regbench export -H home [-r runs]
//   regbench stats [-a host:port | -H home]
//   regbench rss -S pid [-t seconds] [-i milliseconds] [-w pid]
//   regbench probe [-a host:port | -H home] [-t seconds] [-w pid]
//   regbench pipestats [-a host:port | -H home] [-P requests] [-t seconds]
//   regbench exports -H home [-c conns] [-t seconds]
//   regbench imports -H home [-k keys] [-t seconds]
//   regbench newaddrs [-a host:port | -H home] -b address [-c conns]
//   regbench silentdns [-a address:port]
//   regbench setkey -H home KEY VALUE
//
// MIX is one of get, set, add, list, display, or weights of several, as in
// "get=90,set=10". The load runs C connections on non-blocking sockets in
// one poll loop, each with one request in flight (send, wait for the whole
// answer, send the next), until N answers arrived or T seconds passed, and
// prints requests per second and latency percentiles; a run longer than a
// few seconds shows a progress line on standard error.
//
// The key space: key i (0 <= i < K) is "<prefix>!g<i / G>!" followed by a
// name of seven letters made from i (or "k<i % G>" with -D), so G children
// per branch, 1000 by default, the shape of a filled registry rather than one
// branch of all keys. get, set, list and display pick i at random below K
// (list and display name the branch of key i); add creates keys from the
// first new key (-o, default K) upwards, making the branches it needs before
// the clock starts. Writes go below "dynamic" as the anonymous user, which
// the daemon lets change that branch.
//
// --redis sends the same keys and values to a Redis server as inline
// commands: GET for get, SET for set and add. Only Redis may be given
// several requests in flight per connection (-P): the registry keeps one
// answer per connection and a newer one replaces the older.
//
// dbfile writes the key space straight into <home>/etc/reg.data in the
// daemon's record format (-A adds to an existing file), far faster than
// adding the keys through the daemon. A new file admits clients from
// 127.0.0.1 only. startup starts "registryd -g" on that
// installation R times and reports, for each start, the time until the pid
// file names the daemon (it is written once the database is loaded), its
// resident memory then (VmRSS, and of it the anonymous memory and the pages
// of mapped files, such as the database that GDBM maps) and at its peak
// (VmHWM), and its CPU time, and stops it by its pid.
//
// port prints a loopback port that the kernel has just handed out and is
// free again, for a server that must be told its port.
//
// lag measures how long a change takes from its acknowledgement by a master
// to its arrival on a replica: for T seconds it sets "dynamic!lagprobe" on
// the master (-a or -H) to a value of its own, and as soon as the "1" is in,
// asks the replica (-L) for that key until it holds the value; the time
// between is one sample. Other load on the master is the caller's to run
// beside it. It prints the count and the percentiles of the samples.
//
// Watchers. -W N with a load first opens N connections that watch
// "dynamic!watched", a subtree the load never touches, and keeps them for
// the run: the cost of watchers of other subtrees to every change. fanout
// opens W watchers (1000 by default) of "dynamic!fan" and then, R times
// (-r, 5), sets "dynamic!fan!v" over another connection and waits until
// every watcher has its line: the latency from the request to each
// watcher's line, percentiles over all rounds and watchers. Both raise
// this program's soft limit on open files as far as they need (the
// daemon's -c and -A must admit that many connections from 127.0.0.1).
// import sends K keys (-k, with G children a branch and values of -v bytes)
// as one "import" of the administrator, whose password word it reads from
// <home>/etc/reg.admin, and times it to the answer, which the daemon sends
// only once the import is in its journal. export times "export" of the
// whole tree as the administrator against the replication dump ("slave")
// of the same tree, R runs each, medians.
//
// stats prints the daemon's "stats" answer, one "name value" line each.
// rss samples, every -i milliseconds (10) for T seconds, the resident memory
// of process -S (VmRSS) and the pages of its child processes that are
// their own (Private_Dirty of /proc/<child>/smaps_rollup): a snapshot's
// child shares the daemon's pages at the fork, and a page becomes the
// child's alone when either side changes it. It prints the peak over all
// samples of the daemon's VmRSS plus its children's private pages, the two
// parts of that peak, the peak of each alone, and how many samples found a
// child running.
//
// The loop. probe sends "get" of one small key (the first of the key space)
// on one connection, one request at a time, for T seconds and, with -w,
// until that process has ended, and prints the latency percentiles and how
// many answers took over 5 and over 50 ms: what every client of the
// single-threaded daemon waits while other requests hold its loop. The
// loads to run beside it: pipestats writes -P (1000) "stats" requests and a
// "ping" at once and reads whatever comes back up to the ping's "1", round
// after round for T seconds; exports keeps -c (4) connections exporting
// the whole tree as the administrator, one export after another, for T
// seconds (one process each); imports sends imports of K keys as the
// administrator, each below a new branch (dynamic!import1, ...), one after
// another for T seconds, at least one; newaddrs opens -c (10) connections
// at once, each bound before it connects to an address of its own from -b
// on (127.0.0.20 ...: other addresses of the loopback network), sends
// "ping" on each and waits for its answer or its close (the daemon closes a
// client its lists refuse), and prints how long they took. silentdns binds
// a UDP socket (-a, 127.0.0.1:0 by default), prints its port and drops
// whatever arrives: a name server that never answers. setkey sets KEY to
// the text VALUE as the administrator, adding it when it is missing. rss
// with -w samples until that process has ended too.
//
// The server's address: -a, else -H's connection file (etc/reg.info), else
// NORVREG, else $NORVHOME/etc/reg.info. The CPU time of the server is shown
// when its pid is known: -S, or the pid file under -H.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gdbm.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "ntypes/string.h"
#include "server/tree/node.h"
#include "server/tree/noderecord.h"

namespace {

enum Op { GET, SET, ADD, LIST, DISPLAY, OPS };
const char* const op_names[OPS] = {"get", "set", "add", "list", "display"};

struct Options {
  std::string mode;
  std::string address;  // host:port
  std::string home;
  std::string replica;  // lag: host:port of the replica
  std::string registryd;
  std::string prefix = "dynamic!bench";
  bool redis = false;
  bool quiet = false;
  bool append = false;
  bool digit_names = false;
  int conns = 1;
  int depth = 1;
  long requests = -1;  // -1: unbounded, except add's default below
  double seconds = 10;
  long keys = 10000;
  long first_new = -1;  // -1: keys
  long group = 1000;
  int value_bytes = 32;
  int runs = 5;
  pid_t server = -1;
  long watchers = 0;
  int interval_ms = 10;
  pid_t wait_pid = -1;   // -w: run at least -t seconds and until it ends
  std::string bind_from;  // newaddrs: the first client address (-b)
  std::vector<std::string> words;  // setkey: the key and the value
  int weight[OPS] = {0, 0, 0, 0, 0};
};

// add makes every branch its keys need before the clock starts, so it needs
// a bound when none is given.
const long ADD_DEFAULT_REQUESTS = 100000;

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Key names of the key space.
class KeySpace {
 public:
  explicit KeySpace(const Options& o) : opt(o) {}

  std::string Branch(long i) const {
    return opt.prefix + "!g" + std::to_string(i / opt.group);
  }

  // GDBM's hash adds up the key's bytes, each shifted by its position, so
  // keys that differ only in digits collide in crowds, and every collision
  // costs GDBM a read of the stored key. Names of letters spread over the
  // alphabet, as real names do, unless -D asks for the digits.
  std::string Key(long i) const {
    std::string key = Branch(i) + "!";
    if (opt.digit_names) return key + "k" + std::to_string(i % opt.group);
    unsigned x = static_cast<unsigned>(i) * 2654435761u;  // a bijection
    for (int j = 0; j < 7; j++, x /= 26) key += static_cast<char>('a' + x % 26);
    return key;
  }

 private:
  const Options& opt;
};

// A value of exactly `bytes` letters: text that needs no quoting in a Redis
// inline command.
std::string PlainValue(int bytes) {
  std::string plain;
  for (int i = 0; i < bytes; i++) plain += static_cast<char>('a' + i % 26);
  return plain;
}

std::string Base64(const std::string& plain) {
  String v(plain.data(), plain.size());
  v.PemEncode();
  return std::string(v.Chars(), v.Len());
}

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

// The CPU seconds a process has used (user and system), or -1.
double ProcessCpu(pid_t pid) {
  if (pid <= 0) return -1;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13; utime and stime are 14, 15.
  const char* p = stat.c_str() + paren + 2;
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

// The value in kB of a "Name:  N kB" line of /proc/<pid>/status, or -1.
long StatusKb(pid_t pid, const char* name) {
  std::string text = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(name);
  return at == std::string::npos ? -1
                                 : atol(text.c_str() + at + strlen(name) + 1);
}

// Whether process pid runs: false for 0 and below, for a process that has
// ended, and for one that has ended and waits to be reaped by its parent.
bool Running(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// The port= value of a connection file, or -1.
int PortOf(const std::string& home) {
  std::string text = ReadWhole(home + "/etc/reg.info");
  size_t at = text.find("port=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 5);
}

// Fills *addr from the options or the environment; 0 or -1.
int FindServer(const Options& o, struct sockaddr_in* addr) {
  std::string host = "127.0.0.1";
  int port = -1;
  if (!o.address.empty()) {
    size_t colon = o.address.find(':');
    if (colon == std::string::npos) return -1;
    host = o.address.substr(0, colon);
    port = atoi(o.address.c_str() + colon + 1);
  } else if (!o.home.empty()) {
    port = PortOf(o.home);
  } else if (const char* reg = getenv("NORVREG")) {
    Options from_env = o;
    from_env.address = reg;
    return FindServer(from_env, addr);
  } else if (const char* home = getenv("NORVHOME")) {
    port = PortOf(home);
  }
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (port <= 0 || port > 65535 ||
      inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1)
    return -1;
  return 0;
}

int Connect(const struct sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr),
              sizeof addr) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One line out, one line back, on a blocking socket; the answer without its
// newline, or "" when the daemon closed the connection.
std::string Request(int fd, const std::string& line) {
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return "";
  std::string in;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return in;
    in += c;
  }
  return "";
}

// Makes "prefix" and the branches that keys first .. first + count - 1 live
// in; existing ones are fine.
int MakeBranches(const struct sockaddr_in& addr, const Options& o,
                 long first, long count) {
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "cannot connect: %s\n", strerror(errno));
    return -1;
  }
  KeySpace space(o);
  std::vector<std::string> keys;
  // Every branch along the prefix below "dynamic", which the daemon keeps.
  for (size_t bang = o.prefix.find('!'); bang != std::string::npos;
       bang = o.prefix.find('!', bang + 1))
    keys.push_back(o.prefix.substr(0, bang));
  keys.push_back(o.prefix);
  for (long i = first - first % o.group; i < first + count; i += o.group)
    keys.push_back(space.Branch(i));
  int rc = 0;
  for (const std::string& key : keys) {
    if (key == "dynamic") continue;
    std::string answer = Request(fd, "addbr - - " + key);
    if (answer != "1" && answer != "4") {
      fprintf(stderr, "addbr %s answered \"%s\"\n", key.c_str(),
              answer.c_str());
      rc = -1;
      break;
    }
  }
  close(fd);
  return rc;
}

// The length of the first complete answer in `in` from `from` on, 0 while
// it is incomplete, -1 when it is not an answer at all. *ok tells success.
//
// The registry answers one line, "1 ..." on success, except that a
// successful list or display adds as many lines as its first line counts.
long RegistryAnswer(const std::string& in, size_t from, Op op, bool* ok) {
  size_t nl = in.find('\n', from);
  if (nl == std::string::npos) return 0;
  *ok = in[from] == '1' && (nl == from + 1 || in[from + 1] == ' ');
  if (!*ok || (op != LIST && op != DISPLAY)) return nl + 1 - from;
  long lines = atol(in.c_str() + from + 2);
  size_t end = nl;
  for (long k = 0; k < lines; k++) {
    end = in.find('\n', end + 1);
    if (end == std::string::npos) return 0;
  }
  return end + 1 - from;
}

// Redis answers in its own framing: "+text", "-error", ":number", or a bulk
// "$length" line followed by that many bytes and CRLF ("$-1" for none).
long RedisAnswer(const std::string& in, size_t from, bool* ok) {
  size_t nl = in.find("\r\n", from);
  if (nl == std::string::npos) return 0;
  size_t line = nl + 2 - from;
  switch (in[from]) {
    case '+':
    case ':':
      *ok = true;
      return line;
    case '-':
      *ok = false;
      return line;
    case '$': {
      long len = atol(in.c_str() + from + 1);
      *ok = len >= 0;
      if (len < 0) return line;
      size_t total = line + len + 2;
      return in.size() - from < total ? 0 : (long)total;
    }
    default:
      return -1;
  }
}

// One connection of the load: its requests in flight, oldest first.
struct Conn {
  int fd = -1;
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

int Load::Flush(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = write(c.fd, c.out.data(), c.out.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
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
  ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (n < 0) return 0;
  c.in.append(buf, n);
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
  if (opt.weight[ADD] > 0 && !opt.redis &&
      MakeBranches(addr, opt, opt.first_new, opt.requests) < 0)
    return -1;
  conns.resize(opt.conns);
  for (Conn& c : conns) {
    c.fd = Connect(addr);
    if (c.fd < 0) {
      fprintf(stderr, "cannot connect: %s\n", strerror(errno));
      return -1;
    }
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
  }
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
      fds[i].fd = c.flight.empty() ? -1 : c.fd;
      fds[i].events = POLLIN | (c.out.empty() ? 0 : POLLOUT);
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
      int rc = 0;
      if (ev & POLLOUT) rc = Flush(conns[i]);
      if (rc == 0 && (ev & (POLLIN | POLLHUP | POLLERR)))
        rc = Receive(conns[i]);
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
  for (Conn& c : conns) close(c.fd);
  return 0;
}

double CpuSeconds(const struct rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void Load::Report() const {
  std::vector<float> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    if (sorted.empty()) return 0.0;
    return 1000.0 * sorted[std::min(sorted.size() - 1,
                                    (size_t)(p * sorted.size()))];
  };
  double wall = ended - started;
  printf("%s%s conns=%d depth=%d requests=%zu seconds=%.2f rate=%.0f/s "
         "p50=%.3fms p90=%.3fms p99=%.3fms p99.9=%.3fms max=%.3fms "
         "errors=%ld client_cpu=%.2fs",
         opt.redis ? "redis-" : "", opt.mode.c_str(), opt.conns, opt.depth,
         sorted.size(), wall, wall > 0 ? sorted.size() / wall : 0.0,
         pct(0.5), pct(0.9), pct(0.99), pct(0.999), pct(1.0), errors,
         CpuSeconds(cpu_after) - CpuSeconds(cpu_before));
  if (server_before >= 0 && server_after >= 0)
    printf(" server_cpu=%.2fs", server_after - server_before);
  printf("\n");
}

// Writes the key space, with the branches above it, into
// <home>/etc/reg.data: a new file, or with -A the existing one.
int WriteDbFile(const Options& o) {
  const std::string path = o.home + "/etc/reg.data";
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists != o.append) {
    fprintf(stderr, exists ? "%s exists; give a fresh installation or -A\n"
                           : "%s does not exist; -A adds to a database\n",
            path.c_str());
    return -1;
  }
  // GDBM's memory map is remapped each time the file grows, copying as it
  // goes: a million records take four times as long through it. The file is
  // the same either way, and is written without the synchronised mode.
  GDBM_FILE db = gdbm_open(path.c_str(), 8192,
                           (exists ? GDBM_WRITER : GDBM_WRCREAT) | GDBM_NOMMAP,
                           0600, nullptr);
  if (!db) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(),
            gdbm_strerror(gdbm_errno));
    return -1;
  }
  const std::string branch = {node_mark_branch, ' ', node_no_access, ' '};
  const std::string value = std::string{node_mark_value, ' ', node_no_access,
                                        ' '} +
                            std::to_string(Node::text) + " " +
                            Base64(PlainValue(o.value_bytes));
  long failed = 0;
  auto put = [&](const std::string& key, const std::string& record) {
    datum k = {const_cast<char*>(key.data()), (int)key.size()};
    datum v = {const_cast<char*>(record.data()), (int)record.size()};
    failed += gdbm_store(db, k, v, GDBM_REPLACE) != 0;
  };
  if (!exists) {
    // The daemon listens on every interface, and this database lets anyone
    // write below "dynamic": admit clients of this machine only.
    put("conf", branch);
    put("conf!reg", branch);
    put("conf!reg!allow", branch);
    put("conf!reg!allow!IP",
        std::string{node_mark_value, ' ', node_no_access, ' '} +
            std::to_string(Node::text) + " " + Base64("127.0.0.1"));
  }
  for (size_t bang = o.prefix.find('!'); bang != std::string::npos;
       bang = o.prefix.find('!', bang + 1))
    put(o.prefix.substr(0, bang), branch);
  put(o.prefix, branch);
  KeySpace space(o);
  for (long i = 0; i < o.keys; i++) {
    if (i % o.group == 0) put(space.Branch(i), branch);
    put(space.Key(i), value);
  }
  if (gdbm_sync(db) != 0) failed++;
  gdbm_close(db);
  if (failed > 0) {
    fprintf(stderr, "%ld records could not be stored\n", failed);
    return -1;
  }
  printf("dbfile keys=%ld bytes=%lld\n", o.keys,
         stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
  return 0;
}

pid_t StartDaemon(const Options& o) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  setenv("NORVHOME", o.home.c_str(), 1);
  unsetenv("NORVREG");
  unsetenv("REGLOGFILE");
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  execl(o.registryd.c_str(), o.registryd.c_str(), "-g", (char*)nullptr);
  _exit(127);
}

// SIGTERM, a bounded wait, SIGKILL; reaps and fills *usage.
void StopDaemon(pid_t pid, struct rusage* usage) {
  int status;
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; i++) {
    if (wait4(pid, &status, WNOHANG, usage) == pid) return;
    SleepMs(10);
  }
  kill(pid, SIGKILL);
  wait4(pid, &status, 0, usage);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int TimeStartup(const Options& o) {
  const std::string pidfile = o.home + "/etc/reg.pid";
  std::vector<double> ready, cpu, rss, anon, file, peak;
  for (int run = 0; run < o.runs; run++) {
    unlink(pidfile.c_str());
    double t0 = Now();
    pid_t pid = StartDaemon(o);
    if (pid < 0) return -1;
    const std::string want = std::to_string(pid);
    int status;
    while (ReadWhole(pidfile) != want) {
      bool died = waitpid(pid, &status, WNOHANG) == pid;
      if (died || Now() - t0 > 300) {
        fprintf(stderr, "registryd did not come up (see %s -g)\n",
                o.registryd.c_str());
        if (!died) StopDaemon(pid, nullptr);
        return -1;
      }
      SleepMs(1);
    }
    double t = Now() - t0;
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

// Binds 127.0.0.1 port 0 and prints the port the kernel chose.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr),
                     sizeof addr) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    fprintf(stderr, "cannot bind a loopback port: %s\n", strerror(errno));
    return -1;
  }
  close(fd);
  printf("%d\n", ntohs(addr.sin_port));
  return 0;
}

// One request line on a blocking socket and its answer line; "" on failure.
std::string AskLine(int fd, const std::string& request, std::string& buffer) {
  std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return "";
  for (;;) {
    size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string answer = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return answer;
    }
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

int MeasureLag(const Options& o) {
  struct sockaddr_in master, replica;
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
    std::string value = Base64("probe" + std::to_string(n));
    if (AskLine(to_master, "set - - " + key + " " + value, from_master) != "1") {
      fprintf(stderr, "lag: a set failed\n");
      return -1;
    }
    double acknowledged = Now();
    std::string want = "1  text " + value;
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
    return lags.empty() ? 0 : lags[static_cast<size_t>(q * (lags.size() - 1))];
  };
  printf("lag samples=%zu p50=%.3fms p99=%.3fms max=%.3fms\n", lags.size(),
         at(0.5), at(0.99), lags.empty() ? 0 : lags.back());
  return 0;
}

// --- Watchers, import and export ------------------------------------------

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
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim);
}

// Reads from fd until `in` holds a complete export answer ("1 N" and N
// lines) or, with dump, until the empty line that ends a replication
// dump. The bytes of the answer, or -1.
long ReadExport(int fd, bool dump) {
  std::vector<char> buf(1 << 20);
  long bytes = 0, lines = 0, wanted = -1;
  char last = '\n';
  std::string head;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return -1;
    bytes += n;
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (!dump && wanted < 0) {
        if (c != '\n') {
          head += c;
          continue;
        }
        if (head.compare(0, 2, "1 ") != 0) return -1;
        wanted = atol(head.c_str() + 2);
        if (wanted == 0) return bytes;
        continue;
      }
      if (c == '\n') {
        lines++;
        if (dump && last == '\n') return bytes;
        if (!dump && lines == wanted) return bytes;
      }
      last = c;
    }
  }
}

// The administrator's password word, from the home's etc/reg.admin.
std::string AdminPassword(const Options& o) {
  std::string word = ReadWhole(o.home + "/etc/reg.admin");
  while (!word.empty() && (word.back() == '\n' || word.back() == ' '))
    word.pop_back();
  return word;
}

// Opens n connections that each watch key and have read its snapshot;
// their descriptors go to fds. 0 or -1.
int OpenWatchers(const struct sockaddr_in& addr, const std::string& key,
                 long n, std::vector<int>& fds) {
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
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return 0;
}

int MakeBranch(const struct sockaddr_in& addr, const std::string& key) {
  int fd = Connect(addr);
  if (fd < 0) return -1;
  std::string answer = Request(fd, "addbr - - " + key);
  close(fd);
  return answer == "1" || answer == "4" ? 0 : -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int FanOut(const Options& o, const struct sockaddr_in& addr) {
  long n = o.watchers > 0 ? o.watchers : 1000;
  if (MakeBranch(addr, "dynamic!fan") < 0) return -1;
  int writer = Connect(addr);
  if (writer < 0) return -1;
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
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> latency;
  std::vector<struct epoll_event> events(1024);
  char buf[4096];
  for (int round = 0; round < o.runs; round++) {
    std::vector<char> got(fds.size(), 0);
    size_t left = fds.size();
    double start = Now();
    std::string answer = Request(writer, "set - - dynamic!fan!v " +
                                             Base64(std::to_string(round + 1)));
    if (answer != "1") return -1;
    while (left > 0) {
      int k = epoll_wait(ep, events.data(), (int)events.size(), 30000);
      if (k <= 0) {
        fprintf(stderr, "fanout: %zu watchers had no line after 30 s\n", left);
        return -1;
      }
      double now = Now();
      for (int e = 0; e < k; e++) {
        size_t i = events[e].data.u64;
        ssize_t r;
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

// Sends K keys (o.keys) below prefix as one import of the administrator
// and waits for its answer. Fills *seconds (from the first byte sent to the
// answer), *lines and *bytes; 0, or -1 with the reason on standard error.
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
  std::string request = "import admin " + password + " " +
                        std::to_string(count) + "\n" + lines;
  double start = Now();
  size_t sent = 0;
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
  printf("import keys=%ld lines=%ld bytes=%zu seconds=%.3f rate=%.0f/s\n",
         o.keys, count, bytes, seconds, o.keys / seconds);
  return 0;
}

int TimeExport(const Options& o, const struct sockaddr_in& addr) {
  std::string password = AdminPassword(o);
  if (password.empty()) return -1;
  std::vector<double> exports, dumps;
  long export_bytes = 0, dump_bytes = 0;
  for (int run = 0; run < o.runs; run++) {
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
  double e = Percentile(exports, 0.5), d = Percentile(dumps, 0.5);
  printf("export runs=%d export=%.3fs export_bytes=%ld dump=%.3fs "
         "dump_bytes=%ld ratio=%.2f\n",
         o.runs, e, export_bytes, d, dump_bytes, d > 0 ? e / d : 0);
  return 0;
}

// --- The daemon's figures and memory ----------------------------------------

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
  for (long child; (child = strtol(p, &end, 10)) > 0; p = end)
    children.push_back(static_cast<pid_t>(child));
  return children;
}

int SampleMemory(const Options& o) {
  pid_t pid = o.server;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  long samples = 0, child_samples = 0, peak_rss = 0, peak_child = 0;
  long peak_total = 0, total_rss = 0, total_child = 0;
  std::vector<pid_t> seen;
  double end = Now() + o.seconds;
  int interval = o.interval_ms > 0 ? o.interval_ms : 10;
  while (Now() < end || Running(o.wait_pid)) {
    long rss = KbIn(ReadWhole(status), "VmRSS:");
    if (rss < 0) {
      fprintf(stderr, "rss: process %d is gone\n", (int)pid);
      return -1;
    }
    long child_kb = 0;
    bool child = false;
    for (pid_t c : ChildrenOf(pid)) {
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

// --- The loop's probe and the loads beside it -------------------------------

// A line of latency percentiles in the form of Load::Report, so that
// bench/run reads both alike.
void PrintLatencies(const char* name, std::vector<float> sorted, double wall,
                    long errors, pid_t server, double server_before) {
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    if (sorted.empty()) return 0.0;
    return 1000.0 * sorted[std::min(sorted.size() - 1,
                                    (size_t)(p * sorted.size()))];
  };
  long over5 = 0, over50 = 0;
  for (float s : sorted) {
    over5 += s > 0.005f;
    over50 += s > 0.050f;
  }
  printf("%s requests=%zu seconds=%.2f rate=%.0f/s p50=%.3fms p90=%.3fms "
         "p99=%.3fms p99.9=%.3fms max=%.3fms over5ms=%ld over50ms=%ld "
         "errors=%ld",
         name, sorted.size(), wall, wall > 0 ? sorted.size() / wall : 0.0,
         pct(0.5), pct(0.9), pct(0.99), pct(0.999), pct(1.0), over5, over50,
         errors);
  double server_after = ProcessCpu(server);
  if (server_before >= 0 && server_after >= 0)
    printf(" server_cpu=%.2fs", server_after - server_before);
  printf("\n");
}

// The daemon's pid: -S, or the pid file under -H.
pid_t ServerPid(const Options& o) {
  if (o.server > 0 || o.home.empty()) return o.server;
  return atoi(ReadWhole(o.home + "/etc/reg.pid").c_str());
}

// Writes all of text to a blocking socket; 0 or -1.
int WriteAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t w = write(fd, text.data() + sent, text.size() - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    sent += w;
  }
  return 0;
}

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

void Usage() {
  fprintf(stderr,
          "usage: regbench MIX [--redis] [-a host:port | -H home] [-c conns]\n"
          "                [-n requests] [-t seconds] [-k keys] [-o first-new]"
          "\n                [-g children] [-p prefix] [-v bytes] [-P depth]"
          " [-S pid] [-D] [-q]\n"
          "         MIX: get, set, add, list, display, or weights such as"
          " get=90,set=10\n"
          "       regbench dbfile -H home [-k keys] [-g children] [-p prefix]"
          " [-v bytes] [-D] [-A]\n"
          "       regbench startup -H home [-r runs] [-d registryd]\n"
          "       regbench lag [-a host:port | -H home] -L host:port"
          " [-t seconds]\n"
          "       regbench port\n"
          "       regbench fanout -H home [-W watchers] [-r rounds]\n"
          "       regbench import -H home [-k keys] [-g children] [-v bytes]\n"
          "       regbench export -H home [-r runs]\n"
          "       regbench stats [-a host:port | -H home]\n"
          "       regbench rss -S pid [-t seconds] [-i milliseconds] [-w pid]\n"
          "       regbench probe [-a host:port | -H home] [-t seconds]"
          " [-w pid]\n"
          "       regbench pipestats [-a host:port | -H home] [-P requests]"
          " [-t seconds]\n"
          "       regbench exports -H home [-c conns] [-t seconds]\n"
          "       regbench imports -H home [-k keys] [-t seconds]\n"
          "       regbench newaddrs [-a host:port | -H home] -b address"
          " [-c conns]\n"
          "       regbench silentdns [-a address:port]\n"
          "       regbench setkey -H home KEY VALUE\n"
          "       (-W N with a load: N watchers of another subtree)\n");
  exit(2);
}

// Reads "get" or "get=90,set=10" into the weights; -1 when it is neither.
int ParseMix(const std::string& mix, Options& o) {
  size_t at = 0;
  while (at < mix.size()) {
    size_t comma = mix.find(',', at);
    if (comma == std::string::npos) comma = mix.size();
    std::string item = mix.substr(at, comma - at);
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    int weight = eq == std::string::npos ? 1 : atoi(item.c_str() + eq + 1);
    int op = 0;
    while (op < OPS && name != op_names[op]) op++;
    if (op == OPS || weight <= 0) return -1;
    o.weight[op] += weight;
    at = comma + 1;
  }
  return o.weight[GET] + o.weight[SET] + o.weight[ADD] + o.weight[LIST] +
                     o.weight[DISPLAY] > 0
             ? 0
             : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.mode = argv[1];
  static const struct option long_options[] = {
      {"redis", no_argument, nullptr, 'R'}, {nullptr, 0, nullptr, 0}};
  int c;
  optind = 2;
  while ((c = getopt_long(argc, argv,
                          "a:H:L:d:c:n:t:k:o:g:p:v:P:S:r:W:i:w:b:DAq",
                          long_options, nullptr)) != -1) {
    switch (c) {
      case 'R': o.redis = true; break;
      case 'a': o.address = optarg; break;
      case 'H': o.home = optarg; break;
      case 'L': o.replica = optarg; break;
      case 'd': o.registryd = optarg; break;
      case 'c': o.conns = atoi(optarg); break;
      case 'n': o.requests = atol(optarg); break;
      case 't': o.seconds = atof(optarg); break;
      case 'k': o.keys = atol(optarg); break;
      case 'o': o.first_new = atol(optarg); break;
      case 'g': o.group = atol(optarg); break;
      case 'p': o.prefix = optarg; break;
      case 'v': o.value_bytes = atoi(optarg); break;
      case 'P': o.depth = atoi(optarg); break;
      case 'S': o.server = atoi(optarg); break;
      case 'r': o.runs = atoi(optarg); break;
      case 'W': o.watchers = atol(optarg); break;
      case 'i': o.interval_ms = atoi(optarg); break;
      case 'w': o.wait_pid = atoi(optarg); break;
      case 'b': o.bind_from = optarg; break;
      case 'D': o.digit_names = true; break;
      case 'A': o.append = true; break;
      case 'q': o.quiet = true; break;
      default: Usage();
    }
  }
  if (o.mode == "setkey" && argc - optind == 2)
    o.words.assign(argv + optind, argv + argc);
  else if (optind != argc)
    Usage();
  if (o.first_new < 0) o.first_new = o.keys;
  if (o.conns < 1 || o.depth < 1 || o.requests < -1 || o.requests == 0 ||
      o.keys < 1 || o.group < 1 || o.value_bytes < 1 || o.runs < 1 ||
      o.seconds <= 0 || o.prefix.compare(0, 8, "dynamic!") != 0 ||
      o.prefix.find(' ') != std::string::npos)
    Usage();
  signal(SIGPIPE, SIG_IGN);

  if (o.mode == "port") return FreePort() < 0 ? 1 : 0;
  if (o.mode == "silentdns") return SilentDns(o) < 0 ? 1 : 0;
  if (o.mode == "lag") return MeasureLag(o) < 0 ? 1 : 0;
  if (o.mode == "rss") {
    if (o.server <= 0) Usage();
    return SampleMemory(o) < 0 ? 1 : 0;
  }
  if (o.mode == "stats") {
    struct sockaddr_in addr;
    if (FindServer(o, &addr) < 0) Usage();
    return PrintStats(addr) < 0 ? 1 : 0;
  }
  if (o.mode == "dbfile") {
    if (o.home.empty()) Usage();
    return WriteDbFile(o) < 0 ? 1 : 0;
  }
  if (o.mode == "startup") {
    if (o.home.empty()) Usage();
    if (o.registryd.empty()) {
      char exe[4096];
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n <= 0) Usage();
      exe[n] = 0;
      o.registryd = std::string(exe, strrchr(exe, '/') - exe) + "/registryd";
    }
    return TimeStartup(o) < 0 ? 1 : 0;
  }
  if (o.mode == "fanout" || o.mode == "import" || o.mode == "export") {
    struct sockaddr_in addr;
    if (o.home.empty() || FindServer(o, &addr) < 0) Usage();
    int rc = o.mode == "fanout"   ? FanOut(o, addr)
             : o.mode == "import" ? TimeImport(o, addr)
                                  : TimeExport(o, addr);
    return rc < 0 ? 1 : 0;
  }
  if (o.mode == "probe" || o.mode == "pipestats" || o.mode == "exports" ||
      o.mode == "imports" || o.mode == "newaddrs" || o.mode == "setkey") {
    struct sockaddr_in addr;
    if (FindServer(o, &addr) < 0) Usage();
    bool needs_home = o.mode == "exports" || o.mode == "imports" ||
                      o.mode == "setkey";
    if ((needs_home && o.home.empty()) ||
        (o.mode == "newaddrs" && o.bind_from.empty()))
      Usage();
    if (o.mode == "exports" && o.conns == 1) o.conns = 4;
    if (o.mode == "newaddrs" && o.conns == 1) o.conns = 10;
    int rc = o.mode == "probe"       ? Probe(o, addr)
             : o.mode == "pipestats" ? PipeStats(o, addr)
             : o.mode == "exports"   ? Exports(o, addr)
             : o.mode == "imports"   ? Imports(o, addr)
             : o.mode == "newaddrs"  ? NewAddresses(o, addr)
                                     : SetKey(o, addr);
    return rc < 0 ? 1 : 0;
  }
  if (ParseMix(o.mode, o) < 0) Usage();
  if (o.redis && (o.weight[LIST] > 0 || o.weight[DISPLAY] > 0)) {
    fprintf(stderr, "Redis has no branches to list or display\n");
    return 2;
  }
  if (!o.redis && o.depth > 1) {
    fprintf(stderr, "registryd keeps one answer per connection: -P 1\n");
    return 2;
  }
  if (o.weight[ADD] > 0 && o.requests < 0) o.requests = ADD_DEFAULT_REQUESTS;
  struct sockaddr_in addr;
  if (FindServer(o, &addr) < 0) {
    fprintf(stderr, "no server address: give -a host:port or -H home\n");
    return 1;
  }
  // Watchers of a subtree that the load never changes, kept for the run.
  std::vector<int> watcher_fds;
  if (o.watchers > 0 && !o.redis &&
      (MakeBranch(addr, "dynamic!watched") < 0 ||
       OpenWatchers(addr, "dynamic!watched", o.watchers, watcher_fds) < 0)) {
    fprintf(stderr, "cannot open %ld watchers\n", o.watchers);
    return 1;
  }
  Load load(o);
  if (load.Run(addr) < 0) return 1;
  load.Report();
  return 0;
}
