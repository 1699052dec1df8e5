#ifndef BENCH_REGBENCH_H
#define BENCH_REGBENCH_H

// What the files of regbench share. The program and its command line are
// described in regbench_main.cc; the files each hold one concern:
//
//   regbench_main.cc    the command line: parsing it and choosing the mode
//   regbench_conn.cc    finding the server, connecting, requests and the
//                       framing of answers
//   regbench_link.cc    the loads' connections: plain, or TLS over them
//   regbench_keys.cc    the key space and the database file written from it
//   regbench_load.cc    the request loads (MIX): C connections in one loop
//   regbench_stats.cc   clocks, percentiles and the lines of latencies
//   regbench_daemon.cc  the daemon as a process: start-up, CPU, memory and
//                       its "stats"
//   regbench_watch.cc   watchers, replication lag, import and export
//   regbench_loop.cc    the loop's probe and the loads run beside it
//   regbench_relay.cc   the counting relay of a replica's link
//
// The modes print their figures on standard output, most as a line of
// "name=value" words that bench/run reads by name, and their complaints on
// standard error. The functions that run a mode return 0, or -1 when it
// failed (saying why on standard error, most of them).

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class TlsContext;
class TlsSocket;

namespace regbench {

// The operations of a load, in the order of their weights in Options.
enum Op { GET, SET, ADD, LIST, DISPLAY, OPS };

// The command line, with its defaults.
struct Options {
  std::string mode;
  std::string address;  // host:port
  std::string home;
  std::string replica;  // lag: host:port of the replica
  std::string registryd;
  std::string tls_ca;  // --tls-ca: the loads speak TLS, believing these
  std::string prefix = "dynamic!bench";
  bool redis = false;
  bool quiet = false;
  bool append = false;
  bool digit_names = false;
  int conns = 1;
  int depth = 1;
  long requests = -1;  // -1: unbounded, except add's default (see main)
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

// --- Clocks and statistics (regbench_stats.cc) ------------------------------

// Monotonic seconds.
double Now();
void SleepMs(int ms);
// The user and system seconds of a getrusage result.
double CpuSeconds(const struct rusage& r);
// The middle element (the upper one of an even count), 0 for none.
double Median(std::vector<double> v);
// The element at p (0 to 1) of the sorted values, rounded to the nearest
// index; 0 for none.
double Percentile(std::vector<double> v, double p);
// The milliseconds at p (0 to 1) of latencies in seconds, sorted: the
// element at p times the count, the last for 1; 0 for none. Both lines of
// latencies, a load's and the probe's, take their percentiles from here.
double LatencyMs(const std::vector<float>& sorted, double p);
// A line of latency percentiles (seconds, in any order) in the form of a
// load's line, so that bench/run reads both alike, with the answers over
// 5 and over 50 ms, and the server's CPU time since server_before when
// both are known.
void PrintLatencies(const char* name, std::vector<float> sorted, double wall,
                    long errors, pid_t server, double server_before);

// --- The key space (regbench_keys.cc) ---------------------------------------

// Key names of the key space: key i is "<prefix>!g<i / G>!" and a name made
// from i, G being -g.
class KeySpace {
 public:
  explicit KeySpace(const Options& o) : opt(o) {}

  // The branch that key i lives in.
  std::string Branch(long i) const;
  // The whole key i.
  std::string Key(long i) const;

 private:
  const Options& opt;
};

// A value of exactly `bytes` letters: text that needs no quoting in a Redis
// inline command.
std::string PlainValue(int bytes);
// The registry's base64 text of the bytes of plain.
std::string Base64(const std::string& plain);
// dbfile: writes the key space, with the branches above it, into
// <home>/etc/reg.data: a new file, or with -A the existing one.
int WriteDbFile(const Options& o);

// --- Connections and requests (regbench_conn.cc) ----------------------------

// Fills *addr from the options or the environment; 0 or -1.
int FindServer(const Options& o, struct sockaddr_in* addr);
// A blocking TCP connection without Nagle's delay, or -1 with errno set.
int Connect(const struct sockaddr_in& addr);
// One line out, one line back, on a blocking socket; the answer without its
// newline, or "" when the daemon closed the connection.
std::string Request(int fd, const std::string& line);
// One request line on a blocking socket and its answer line; "" on failure.
// buffer keeps what was read past the answer, for the next call.
std::string AskLine(int fd, const std::string& request, std::string& buffer);
// Writes all of text to a blocking socket; 0 or -1.
int WriteAll(int fd, const std::string& text);
// The length of the first complete answer in `in` from `from` on, 0 while
// it is incomplete, -1 when it is not an answer at all. *ok tells success.
long RegistryAnswer(const std::string& in, size_t from, Op op, bool* ok);
// The same for an answer of Redis.
long RedisAnswer(const std::string& in, size_t from, bool* ok);
// Reads from fd until it has a complete export answer ("1 N" and N lines)
// or, with dump, until the empty line that ends a replication dump. The
// bytes of the answer, or -1.
long ReadExport(int fd, bool dump);
// The administrator's password word, from the home's etc/reg.admin; "" when
// there is none.
std::string AdminPassword(const Options& o);
// port: binds 127.0.0.1 port 0 and prints the port the kernel chose.
int FreePort();

// --- The loads' connections (regbench_link.cc) ------------------------------

// The client's TLS context for --tls-ca, which the caller owns; null
// without it, and null, saying why on standard error, when the file holds
// no authority that can be read.
TlsContext* TlsAuthorities(const Options& o);

// One connection of a load: a non-blocking TCP socket without Nagle's
// delay, and TLS over it when opened with a context. The link owns its
// descriptor and closes it; it can be moved, not copied.
//
// A TLS read may leave decrypted bytes inside (Buffered) that no readiness
// of the descriptor announces, and a TLS transfer that could not go on may
// wait for the other readiness than its own (a read that must send, a
// write that must receive): Events says what to poll for.
class Link {
 public:
  Link() = default;
  Link(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // Connects to addr and, with a context, runs the whole handshake there,
  // believing the server only with a certificate for addr's address that
  // chains to the context's authorities; waits at most 10 s for it. 0, or
  // -1 with the reason on standard error (the link may hold a descriptor
  // then, which Close or the destructor closes).
  int Open(const struct sockaddr_in& addr, TlsContext* context);
  void Close();

  // The bytes moved, 0 when none could be without waiting, -1 when the
  // connection failed or (reads) the server closed it. A TLS write that
  // had to wait must be tried again with the same bytes first.
  long Read(char* buffer, size_t size);
  long Write(const char* data, size_t size);
  // Decrypted bytes held inside, to be read without polling.
  int Buffered();
  // What to poll for: the readiness that the last read waits for, and
  // with `writing` that which the last write waits for.
  short Events(bool writing) const;
  bool Tls() const { return tls != nullptr; }
  int Fd() const { return fd; }

  // One request line (with its newline) out and one line back, waiting at
  // most 10 s: the answer without its newline, or "" on failure. For a
  // link that has nothing else in flight; bytes after that line are lost.
  std::string Ask(const std::string& request);

 private:
  int fd = -1;
  TlsSocket* tls = nullptr;
  short read_waits = POLLIN;
  short write_waits = POLLOUT;
};

// --- The request loads (regbench_load.cc) -----------------------------------

// Runs the load of o's mix against addr and prints its line.
int RunLoad(const Options& o, const struct sockaddr_in& addr);

// --- The daemon as a process (regbench_daemon.cc) ---------------------------

// The whole file at path, "" when it cannot be read.
std::string ReadWhole(const std::string& path);
// The CPU seconds a process has used (user and system), or -1.
double ProcessCpu(pid_t pid);
// Whether process pid runs: false for 0 and below, for a process that has
// ended, and for one that has ended and waits to be reaped by its parent.
bool Running(pid_t pid);
// The daemon's pid: -S, or the pid file under -H.
pid_t ServerPid(const Options& o);
// startup: starts "registryd -g" on -H -r times and prints how long it took
// to be ready and its memory and CPU time then.
int TimeStartup(const Options& o);
// stats: prints the daemon's "stats" answer, one "name value" line each.
int PrintStats(const struct sockaddr_in& addr);
// Asks "stats" on a blocking connection and fills `figures` with its lines,
// name to value. 0, or -1 when the connection failed or the answer is no
// success.
int AskStats(int fd, std::map<std::string, std::string>& figures);
// rss: samples the memory of process -S and of its children.
int SampleMemory(const Options& o);

// --- Watchers, replication, import and export (regbench_watch.cc) -----------

// Makes the branch key; one that exists is fine. 0 or -1.
int MakeBranch(const struct sockaddr_in& addr, const std::string& key);
// Opens n connections that each watch key and have read its snapshot;
// their descriptors go to fds. 0 or -1.
int OpenWatchers(const struct sockaddr_in& addr, const std::string& key,
                 long n, std::vector<int>& fds);
// lag: the time from a master's acknowledgement to the replica's copy.
int MeasureLag(const Options& o);
// follow: waits until the replica (-L) follows its master (-H) again.
int Follow(const Options& o);
// fanout: the time from one change to each of many watchers.
int FanOut(const Options& o, const struct sockaddr_in& addr);
// Sends K keys (o.keys) below prefix as one import of the administrator
// and waits for its answer. Fills *seconds (from the first byte sent to the
// answer), *lines and *bytes; 0, or -1 with the reason on standard error.
int ImportOnce(const Options& o, const struct sockaddr_in& addr,
               const std::string& prefix, double* seconds, long* lines_sent,
               size_t* bytes);
// import: times one import of K keys.
int TimeImport(const Options& o, const struct sockaddr_in& addr);
// export: times the export of the whole tree against the replication dump.
int TimeExport(const Options& o, const struct sockaddr_in& addr);

// --- The counting relay (regbench_relay.cc) ---------------------------------

// relay: copies the connections made to a port of its own to -a, counting
// their bytes; runs until it is stopped.
int Relay(const Options& o);

// --- The loop's probe and the loads beside it (regbench_loop.cc) ------------

// probe: one "get" of a small key at a time, for -t seconds and, with -w,
// until that process has ended; prints its latencies.
int Probe(const Options& o, const struct sockaddr_in& addr);
// pipestats: rounds of -P "stats" requests in one write, for -t seconds.
int PipeStats(const Options& o, const struct sockaddr_in& addr);
// exports: -c connections exporting the whole tree, again and again.
int Exports(const Options& o, const struct sockaddr_in& addr);
// imports: imports of -k keys, one after another, each below a new branch.
int Imports(const Options& o, const struct sockaddr_in& addr);
// newaddrs: -c clients at once, each from an address of its own from -b on.
int NewAddresses(const Options& o, const struct sockaddr_in& addr);
// silentdns: a UDP name server at -a that never answers; runs until it is
// stopped.
int SilentDns(const Options& o);
// setkey: sets KEY to the text VALUE as the administrator.
int SetKey(const Options& o, const struct sockaddr_in& addr);

}  // namespace regbench

#endif
