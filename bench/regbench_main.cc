// regbench: a load generator for registryd (and, for comparison, Redis), a
// writer of large registry databases and a start-up timer.
//
//   regbench MIX [--redis] [--tls-ca FILE] [-a host:port | -H home]
//            [-c conns] [-n requests] [-t seconds] [-k keys] [-o first-new]
//            [-g children] [-p prefix] [-v bytes] [-P depth] [-S pid] [-D]
//            [-q]
//   regbench dbfile -H home [-k keys] [-g children] [-p prefix] [-v bytes]
//            [-D] [-A]
//   regbench startup -H home [-r runs] [-d registryd]
//   regbench lag [-a host:port | -H home] -L host:port [-t seconds]
//   regbench follow -H home -L host:port [-t seconds] [-i milliseconds]
//   regbench relay -a host:port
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
// --tls-ca FILE makes every connection of a load speak TLS, to a registryd
// started with --tls-cert and --tls-key or to a Redis TLS port alike: each
// does its handshake once, at connect and before the clock starts, and
// believes the server only with a certificate for the address it dialled
// (127.0.0.1) that chains to an authority in FILE (PEM). Then the same
// requests go as in plain text. The line of such a load names it "tls-get"
// (or "redis-tls-get"). Watchers (-W) and the other modes speak plain
// text only.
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
// follow waits until a replica (-L) follows its master (-H) again: its
// stats say replica_connected 1, it has made a link more than when follow
// started (replica_downloads plus replica_resumes), and its revision is
// the master's. It asks the replica every -i milliseconds (10) for at most
// T seconds and prints when it saw that, when the master's pid file first
// named a new running process (ready; 0 when it did not change), the
// revision and the two counts, on the monotonic clock of every process.
// Its first line ("watching") says it has the counts to compare with: cut
// the link or stop the master after that.
//
// relay copies every connection made to a loopback port of its own
// (printed first) to -a and counts the bytes of each way, so that a
// replica's link can be measured from outside both daemons and cut or
// refused on demand (signals; regbench_relay.cc says which and what it
// prints).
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
//
// The parts of the program are in the files that bench/regbench.h lists.

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

namespace {

const char* const op_names[OPS] = {"get", "set", "add", "list", "display"};

// add makes every branch its keys need before the clock starts, so it needs
// a bound when none is given.
const long ADD_DEFAULT_REQUESTS = 100000;

void Usage() {
  fprintf(stderr,
          "usage: regbench MIX [--redis] [--tls-ca FILE] [-a host:port | -H home]"
          "\n                [-c conns] [-n requests] [-t seconds] [-k keys]"
          " [-o first-new]\n                [-g children] [-p prefix] [-v bytes]"
          " [-P depth] [-S pid] [-D] [-q]\n"
          "         MIX: get, set, add, list, display, or weights such as"
          " get=90,set=10\n"
          "       regbench dbfile -H home [-k keys] [-g children] [-p prefix]"
          " [-v bytes] [-D] [-A]\n"
          "       regbench startup -H home [-r runs] [-d registryd]\n"
          "       regbench lag [-a host:port | -H home] -L host:port"
          " [-t seconds]\n"
          "       regbench follow -H home -L host:port [-t seconds]"
          " [-i milliseconds]\n"
          "       regbench relay -a host:port\n"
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

// Reads the command line and runs its mode; the exit status of the program.
int Run(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.mode = argv[1];
  static const struct option long_options[] = {
      {"redis", no_argument, nullptr, 'R'},
      {"tls-ca", required_argument, nullptr, 'T'},
      {nullptr, 0, nullptr, 0}};
  int c;
  optind = 2;
  while ((c = getopt_long(argc, argv,
                          "a:H:L:d:c:n:t:k:o:g:p:v:P:S:r:W:i:w:b:DAq",
                          long_options, nullptr)) != -1) {
    switch (c) {
      case 'R': o.redis = true; break;
      case 'T': o.tls_ca = optarg; break;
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
  if (!o.tls_ca.empty()) {
    Options mix;
    if (ParseMix(o.mode, mix) < 0) {
      fprintf(stderr, "--tls-ca is for the loads only\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  if (o.mode == "port") return FreePort() < 0 ? 1 : 0;
  if (o.mode == "silentdns") return SilentDns(o) < 0 ? 1 : 0;
  if (o.mode == "lag") return MeasureLag(o) < 0 ? 1 : 0;
  if (o.mode == "follow") return Follow(o) < 0 ? 1 : 0;
  if (o.mode == "relay") return Relay(o) < 0 ? 1 : 0;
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
  if (!o.tls_ca.empty() && o.watchers > 0) {
    fprintf(stderr, "watchers (-W) speak plain text: not with --tls-ca\n");
    return 2;
  }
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
  return RunLoad(o, addr) < 0 ? 1 : 0;
}

}  // namespace

}  // namespace regbench

int main(int argc, char** argv) { return regbench::Run(argc, argv); }
