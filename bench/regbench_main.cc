// regbench: a load generator and start-up timer for registryd.
//
//   regbench get|set|add [-a host:port | -H home] [-c conns] [-n requests]
//            [-t seconds] [-k keys] [-o offset] [-v bytes] [-D]
//   regbench dbfile -H home [-k keys] [-v bytes] [-D]
//   regbench startup -H home [-r runs] [-d registryd]
//
// get, set and add talk to a running daemon: C connections on non-blocking
// sockets served by one poll loop, each with one request in flight (send,
// wait for the answer, send the next), until N requests were answered or T
// seconds passed. They print requests per second and latency percentiles.
// Writes go below "dynamic!" as the anonymous user, which the daemon lets
// change that branch.
//
// Key i is "dynamic!bench!g<i / 1000>!" and a name of seven letters made from
// i (or "k<i % 1000>" with -D): branches of 1000 values, the shape a filled
// registry has, rather than one branch of 200,000. "get"
// and "set" pick keys at random from 0 to K - 1; "add" creates the keys from
// O upwards, making the branches it needs before the clock starts.
//
// dbfile writes a registry database of K keys straight into
// <home>/etc/reg.data, in the daemon's record format, far faster than adding
// them through the daemon. startup then starts "registryd -g" on that
// installation R times, and for each start reports the time until the pid
// file names the daemon (the file is written once the database is loaded),
// the daemon's peak resident memory and its CPU time, and stops it by its pid.
//
// The daemon's address: -a, else -H's connection file (etc/reg.info), else
// NORVREG, else $NORVHOME/etc/reg.info.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "server/noderecord.h"

namespace {

struct Options {
  std::string mode;
  std::string address;  // host:port
  std::string home;
  std::string registryd;
  int conns = 1;
  long requests = 100000;
  double seconds = 10;
  long keys = 10000;
  long offset = 0;
  int value_bytes = 32;
  int runs = 5;
};

const int GROUP = 1000;  // values per branch

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string GroupKey(long group) {
  return "dynamic!bench!g" + std::to_string(group);
}

// GDBM's hash adds up the key's bytes, each shifted by its position, so keys
// that differ only in digits collide in crowds (k0 .. k999 below 200 groups
// give fewer than 25,000 distinct hashes for 200,000 keys), and every
// collision costs GDBM a read of the stored key. Names of letters spread
// over the alphabet, as real names do, unless -D asks for the digits.
bool digit_names = false;

std::string BenchKey(long i) {
  std::string key = GroupKey(i / GROUP) + "!";
  if (digit_names) return key + "k" + std::to_string(i % GROUP);
  unsigned x = static_cast<unsigned>(i) * 2654435761u;  // a bijection
  for (int j = 0; j < 7; j++, x /= 26) key += static_cast<char>('a' + x % 26);
  return key;
}

// The base64 of a text value of exactly `bytes` bytes.
std::string BenchValue(int bytes) {
  std::string plain;
  for (int i = 0; i < bytes; i++) plain += static_cast<char>('a' + i % 26);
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
  for (int field = 3; field < 14; field++) p = strchr(p, ' ') + 1;
  char* end;
  double ticks = strtod(p, &end);
  ticks += strtod(end, nullptr);
  return ticks / sysconf(_SC_CLK_TCK);
}

// The port= value of a connection file, or -1.
int PortOf(const std::string& home) {
  std::string text = ReadWhole(home + "/etc/reg.info");
  size_t at = text.find("port=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 5);
}

// Fills *addr from the options or the environment; 0 or -1.
int FindDaemon(const Options& o, struct sockaddr_in* addr) {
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
    return FindDaemon(from_env, addr);
  } else if (const char* home = getenv("NORVHOME")) {
    port = PortOf(home);
  }
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (port <= 0 || inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1)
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
    close(fd);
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

// Makes the branches that keys offset .. offset + count - 1 live in.
int MakeGroups(const struct sockaddr_in& addr, long offset, long count) {
  int fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "cannot connect: %s\n", strerror(errno));
    return -1;
  }
  std::vector<std::string> keys = {"dynamic!bench"};
  for (long g = offset / GROUP; g <= (offset + count - 1) / GROUP; g++)
    keys.push_back(GroupKey(g));
  int rc = 0;
  for (const std::string& key : keys) {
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

// One client connection of the load: at most one request in flight.
struct Conn {
  int fd = -1;
  std::string in;
  double sent_at = 0;
  bool busy = false;
};

class Load {
 public:
  explicit Load(const Options& o) : opt(o), value(BenchValue(o.value_bytes)) {}

  int Run(const struct sockaddr_in& addr);
  void Report() const;

 private:
  std::string NextRequest();
  int Send(Conn& c);
  // Reads what arrived, takes the answer and sends the next request. -1 when
  // the connection failed or the daemon closed it.
  int Receive(Conn& c);

  const Options& opt;
  std::string value;
  unsigned long long rng = 88172645463325252ULL;
  long issued = 0;
  long errors = 0;
  bool stopping = false;
  double started = 0, ended = 0, deadline = 0;
  std::vector<float> latencies;  // seconds
  std::vector<Conn> conns;
  struct rusage cpu_before, cpu_after;
  pid_t daemon = -1;  // known from the pid file when -H names the home
  double daemon_before = -1, daemon_after = -1;
};

std::string Load::NextRequest() {
  if (opt.mode == "add")
    return "add - - text " + BenchKey(opt.offset + issued) + " " + value +
           "\n";
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  std::string key = BenchKey(rng % opt.keys);
  if (opt.mode == "set") return "set - - " + key + " " + value + "\n";
  return "get " + key + "\n";
}

int Load::Send(Conn& c) {
  if (stopping || issued >= opt.requests || Now() >= deadline) {
    stopping = true;
    return 0;
  }
  std::string req = NextRequest();
  // A short line on a socket whose answer was read: the send buffer is empty.
  if (write(c.fd, req.data(), req.size()) != (ssize_t)req.size()) return -1;
  issued++;
  c.busy = true;
  c.sent_at = Now();
  return 0;
}

int Load::Receive(Conn& c) {
  char buf[4096];
  ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (n < 0) return 0;
  c.in.append(buf, n);
  size_t nl = c.in.find('\n');
  if (nl == std::string::npos) return 0;
  latencies.push_back(Now() - c.sent_at);
  if (c.in.compare(0, 1, "1") != 0 || (nl > 1 && c.in[1] != ' ')) errors++;
  c.in.erase(0, nl + 1);
  c.busy = false;
  return Send(c);
}

int Load::Run(const struct sockaddr_in& addr) {
  if (opt.mode == "add" && MakeGroups(addr, opt.offset, opt.requests) < 0)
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
  latencies.reserve(std::min(opt.requests, 1000000L));
  if (!opt.home.empty())
    daemon = atoi(ReadWhole(opt.home + "/etc/reg.pid").c_str());
  daemon_before = ProcessCpu(daemon);
  getrusage(RUSAGE_SELF, &cpu_before);
  started = Now();
  deadline = started + opt.seconds;
  for (Conn& c : conns)
    if (Send(c) < 0) {
      fprintf(stderr, "cannot send: %s\n", strerror(errno));
      return -1;
    }
  std::vector<struct pollfd> fds(conns.size());
  for (;;) {
    int waiting = 0;
    for (size_t i = 0; i < conns.size(); i++) {
      fds[i].fd = conns[i].busy ? conns[i].fd : -1;
      fds[i].events = POLLIN;
      waiting += conns[i].busy;
    }
    if (waiting == 0) break;
    if (poll(fds.data(), fds.size(), 10000) <= 0) {
      fprintf(stderr, "no answer within 10 s\n");
      return -1;
    }
    for (size_t i = 0; i < conns.size(); i++)
      if (fds[i].revents && Receive(conns[i]) < 0) {
        fprintf(stderr, "a connection failed or was closed by the daemon\n");
        return -1;
      }
  }
  ended = Now();
  getrusage(RUSAGE_SELF, &cpu_after);
  daemon_after = ProcessCpu(daemon);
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
  printf("%s conns=%d requests=%zu seconds=%.2f rate=%.0f/s "
         "p50=%.3fms p90=%.3fms p99=%.3fms max=%.3fms errors=%ld "
         "client_cpu=%.2fs",
         opt.mode.c_str(), opt.conns, sorted.size(), wall,
         sorted.size() / wall, pct(0.5), pct(0.9), pct(0.99), pct(1.0),
         errors, CpuSeconds(cpu_after) - CpuSeconds(cpu_before));
  if (daemon_before >= 0 && daemon_after >= 0)
    printf(" daemon_cpu=%.2fs", daemon_after - daemon_before);
  printf("\n");
}

// Writes K value records and their branches into a new <home>/etc/reg.data.
int WriteDbFile(const Options& o) {
  String path((o.home + "/etc/reg.data").c_str());
  struct stat st;
  if (stat(path.Chars(), &st) == 0) {
    fprintf(stderr, "%s exists; give a fresh installation\n", path.Chars());
    return -1;
  }
  DBM db;
  if (db.Open(path, DBM::ReadWriteCreate, 1 /* fast */) < 0) {
    fprintf(stderr, "cannot create %s\n", path.Chars());
    return -1;
  }
  const std::string branch = {node_mark_branch, ' ', node_no_access, ' '};
  const std::string value = std::string{node_mark_value, ' ', node_no_access,
                                        ' '} +
                            std::to_string(Node::text) + " " +
                            BenchValue(o.value_bytes);
  long failed = 0;
  auto put = [&](const std::string& key, const std::string& record) {
    failed += db.Insert(ConstString(key.data(), key.size()),
                        ConstString(record.data(), record.size()),
                        1 /* replace */) < 0;
  };
  put("dynamic", branch);
  put("dynamic!bench", branch);
  for (long i = 0; i < o.keys; i++) {
    if (i % GROUP == 0) put(GroupKey(i / GROUP), branch);
    put(BenchKey(i), value);
  }
  db.Sync();
  if (failed > 0) {
    fprintf(stderr, "%ld records could not be stored\n", failed);
    return -1;
  }
  db.Close();
  printf("dbfile keys=%ld bytes=%lld\n", o.keys,
         stat(path.Chars(), &st) == 0 ? (long long)st.st_size : -1LL);
  return 0;
}

// The value in kB of a "Name:  N kB" line of /proc/<pid>/status, or -1.
long StatusKb(pid_t pid, const char* name) {
  std::string text = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(name);
  return at == std::string::npos ? -1 : atol(text.c_str() + at +
                                             strlen(name) + 1);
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
  std::vector<double> ready, cpu, peak;
  for (int run = 0; run < o.runs; run++) {
    unlink(pidfile.c_str());
    double t0 = Now();
    pid_t pid = StartDaemon(o);
    if (pid < 0) return -1;
    const std::string want = std::to_string(pid);
    int status;
    while (ReadWhole(pidfile) != want) {
      if (waitpid(pid, &status, WNOHANG) == pid || Now() - t0 > 120) {
        fprintf(stderr, "registryd did not come up (see %s -g)\n",
                o.registryd.c_str());
        if (Now() - t0 > 120) StopDaemon(pid, nullptr);
        return -1;
      }
      SleepMs(1);
    }
    double t = Now() - t0;
    long hwm = StatusKb(pid, "VmHWM:");
    struct rusage usage;
    StopDaemon(pid, &usage);
    ready.push_back(t);
    cpu.push_back(CpuSeconds(usage));
    peak.push_back(hwm / 1024.0);
    printf("startup run=%d ready=%.3fs cpu=%.3fs peak_rss=%.1fMB\n", run + 1,
           t, cpu.back(), peak.back());
  }
  printf("startup median of %d: ready=%.3fs cpu=%.3fs peak_rss=%.1fMB\n",
         o.runs, Median(ready), Median(cpu), Median(peak));
  return 0;
}

void Usage() {
  fprintf(stderr,
          "usage: regbench get|set|add [-a host:port | -H home] [-c conns]\n"
          "                [-n requests] [-t seconds] [-k keys] [-o offset]"
          " [-v bytes] [-D]\n"
          "       regbench dbfile -H home [-k keys] [-v bytes] [-D]\n"
          "       regbench startup -H home [-r runs] [-d registryd]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.mode = argv[1];
  int c;
  optind = 2;
  while ((c = getopt(argc, argv, "a:H:d:c:n:t:k:o:v:r:D")) != -1) {
    switch (c) {
      case 'a': o.address = optarg; break;
      case 'H': o.home = optarg; break;
      case 'd': o.registryd = optarg; break;
      case 'c': o.conns = atoi(optarg); break;
      case 'n': o.requests = atol(optarg); break;
      case 't': o.seconds = atof(optarg); break;
      case 'k': o.keys = atol(optarg); break;
      case 'o': o.offset = atol(optarg); break;
      case 'v': o.value_bytes = atoi(optarg); break;
      case 'r': o.runs = atoi(optarg); break;
      case 'D': digit_names = true; break;
      default: Usage();
    }
  }
  if (o.conns < 1 || o.requests < 1 || o.keys < 1 || o.value_bytes < 1 ||
      o.runs < 1 || o.offset < 0)
    Usage();
  signal(SIGPIPE, SIG_IGN);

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
  if (o.mode != "get" && o.mode != "set" && o.mode != "add") Usage();
  struct sockaddr_in addr;
  if (FindDaemon(o, &addr) < 0) {
    fprintf(stderr, "no daemon address: give -a host:port or -H home\n");
    return 1;
  }
  Load load(o);
  if (load.Run(addr) < 0) return 1;
  load.Report();
  return 0;
}
