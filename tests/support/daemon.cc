#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace norvtest {

namespace {

const char kMarker[] = "Norv Info file.  Do NOT delete.\n";

// The environment of a daemon under test: ours, without the variables that
// would point it elsewhere, with NORVHOME and the options's own settings.
std::vector<std::string> DaemonEnvironment(const std::string& home,
                                           const DaemonOptions& options) {
  auto name_of = [](const std::string& var) { return var.substr(0, var.find('=')); };
  std::vector<std::string> env = options.env;
  bool own_home = false;
  for (const std::string& own : options.env)
    if (name_of(own) == "NORVHOME") own_home = true;
  if (!own_home) env.push_back("NORVHOME=" + home);
  for (char** e = environ; *e; e++) {
    std::string var(*e);
    std::string name = name_of(var);
    // NOTIFY_SOCKET: a test run under a service manager must not have
    // the daemons it starts report to that manager.
    if (name == "NORVHOME" || name == "NORVREG" || name == "REGLOGFILE" ||
        name == "NOTIFY_SOCKET")
      continue;
    bool overridden = false;
    for (const std::string& own : options.env)
      if (name_of(own) == name) overridden = true;
    if (!overridden) env.push_back(var);
  }
  return env;
}

// The result points into the strings of texts, so texts must outlive it unchanged. execve needs
// the null at the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

// fork and exec with the given standard output and error files. Everything
// the child needs is built before the fork.
pid_t Spawn(const std::string& home, const DaemonOptions& options,
            const std::string& out_path, const std::string& err_path,
            bool truncate) {
  static bool subreaper = false;
  if (!subreaper) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    subreaper = true;
  }
  std::vector<std::string> args;
  args.push_back(options.program.empty() ? RegistrydPath() : options.program);
  for (const std::string& a : options.args) args.push_back(a);
  std::vector<std::string> env = DaemonEnvironment(home, options);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the test died before we got here
  int in = open("/dev/null", O_RDONLY);
  int out = open(out_path.c_str(), flags, 0644);
  int err = open(err_path.c_str(), flags, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; fd++) close(fd);
  if (options.max_descriptors > 0) {
    struct rlimit lim;
    lim.rlim_cur = options.max_descriptors;
    lim.rlim_max = options.max_descriptors;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  // Anything but 0 would end the walk, so one entry that cannot be removed does not keep the
  // others.
  return 0;
}

}  // namespace

std::string BinDir() { return NORV_BIN_DIR; }

std::string RegistrydPath() { return BinDir() + "/registryd"; }

std::string MakeScratchHome() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvhome.XXXXXX";
  if (!mkdtemp(&pattern[0])) return "";
  if (!WriteFile(pattern + "/.ninfo", kMarker) ||
      mkdir((pattern + "/etc").c_str(), 0755) != 0) {
    RemoveTree(pattern);
    return "";
  }
  return pattern;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  // FTW_DEPTH visits a directory after its contents, as remove needs it empty. FTW_PHYS does not
  // follow symbolic links, so nothing they point to outside the tree is deleted.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A missing file reads as "", just like an empty one; tests use this to see that a file is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, const std::string& contents,
               int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += n;
  }
  // The umask cuts the mode given to open, and an existing file keeps its old one; fchmod sets it
  // exactly.
  fchmod(fd, mode);
  return close(fd) == 0;
}

pid_t StartDaemon(const std::string& home, const DaemonOptions& options) {
  if (home.empty()) return -1;
  return Spawn(home, options, home + "/registryd.out", home + "/registryd.err",
               false);
}

pid_t StartDaemon(const std::string& home,
                  const std::vector<std::string>& args) {
  DaemonOptions options;
  options.args = args;
  return StartDaemon(home, options);
}

std::string DaemonOutput(const std::string& home) {
  return "registryd under " + home + "\n--- stdout:\n" +
         ReadFile(home + "/registryd.out") + "\n--- stderr:\n" +
         ReadFile(home + "/registryd.err");
}

pid_t ReadPidFile(const std::string& home) {
  std::string text = ReadFile(home + "/etc/reg.pid");
  // Digits only: even a final newline makes the file count as holding no pid.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return static_cast<pid_t>(std::atol(text.c_str()));
}

int ReadPort(const std::string& home) {
  std::istringstream in(ReadFile(home + "/etc/reg.info"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 5, "port=") == 0) {
      int port = std::atoi(line.c_str() + 5);
      return port > 0 ? port : -1;
    }
  return -1;
}

// Asks waitpid before looking at the clock, so even a timeout of 0 collects a process that has
// ended. Success reaps the process; its pid may then be reused and must not be waited for again.
bool WaitForExit(pid_t pid, int timeout_ms, int* status) {
  if (pid <= 0) return false;
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      if (status) *status = st;
      return true;
    }
    if (got < 0 && errno != EINTR) return false;  // not our child
    if (NowMs() >= deadline) return false;
    SleepMs(10);
  }
}

bool IsAlive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // kill(pid, 0) succeeds for a zombie too, so the state letter decides. The process name before
  // it may itself contain ")", hence the last one: in "42 (a) b) Z 1" the letter two places on is
  // Z. A stat file that cannot be read counts as alive.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ||
         stat[paren + 2] != 'Z';
}

int WaitForPort(const std::string& home, pid_t pid, int timeout_ms) {
  if (home.empty() || pid <= 0) return -1;
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    int status;
    // A daemon that exits is reaped here and its status dropped. This includes one that goes on in
    // a child of its own, so such a start needs WaitForNewPid instead.
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    // The pid is checked first so that a reg.info left by an earlier daemon on this home is not
    // taken for the new one's.
    if (ReadPidFile(home) == pid) {
      int port = ReadPort(home);
      if (port > 0) return port;
    }
    if (NowMs() >= deadline) return -1;
    SleepMs(20);
  }
}

pid_t WaitForNewPid(const std::string& home, pid_t old_pid, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    pid_t pid = ReadPidFile(home);
    if (pid > 0 && pid != old_pid && IsAlive(pid)) {
      // The file is written whole in one write; read it once more so that a
      // half-written number is not taken for another process.
      SleepMs(20);
      if (ReadPidFile(home) == pid) return pid;
    }
    if (NowMs() >= deadline) return -1;
    SleepMs(20);
  }
}

int StopDaemon(pid_t& pid) {
  if (pid <= 0) return -1;
  pid_t target = pid;
  // Cleared before the signal, so a second call, as from a fixture's TearDown, does nothing and
  // cannot hit a reused pid. The value returned is the raw wait status, to be read with WIFEXITED
  // and the like.
  pid = -1;
  int status = -1;
  kill(target, SIGTERM);
  if (WaitForExit(target, 15000, &status)) return status;
  // Not our child after all (no subreaper, or reaped elsewhere): wait for it
  // to disappear.
  long long deadline = NowMs() + 15000;
  while (IsAlive(target) && NowMs() < deadline) {
    // Tried again in the loop because the process becomes our child only once its own parent has
    // ended.
    if (waitpid(target, &status, WNOHANG) == target) return status;
    SleepMs(10);
  }
  if (!IsAlive(target)) return -1;
  kill(target, SIGKILL);
  WaitForExit(target, 5000, nullptr);
  return -1;
}

RunResult RunDaemon(const std::string& home, const DaemonOptions& options,
                    int timeout_ms) {
  RunResult result;
  std::string out = home + "/registryd.run.out";
  std::string err = home + "/registryd.run.err";
  // Truncated files of their own: the result holds this run's output only, and registryd.err is
  // left alone.
  pid_t pid = Spawn(home, options, out, err, true);
  if (pid <= 0) return result;
  result.ended = WaitForExit(pid, timeout_ms, &result.status);
  if (!result.ended) {
    kill(pid, SIGKILL);
    WaitForExit(pid, 5000, nullptr);
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

int ListenOnSomePort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The wildcard address, not the loopback one: a daemon binds 0.0.0.0, and
// that bind fails on a port that a socket on any address holds. A hold on
// 127.0.0.1 alone would not keep the port from 127.0.0.2, where a
// LineClient that connects from there binds to port 0: the kernel may give
// it the held port, or a TIME_WAIT of an earlier such connection may sit
// on it when it is picked, and the daemon then finds it in use. The
// wildcard overlaps every address, so the pick of port 0 skips a port that
// any socket holds, a TIME_WAIT among them, and a bind to port 0 on any
// address passes the held port by.
int HoldPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ReservePort(int* port) {
  int fd = HoldPort(0);
  if (fd < 0) return -1;
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

long long NowMs() {
  struct timespec ts;
  // The monotonic clock does not jump when the system time is set, so deadlines hold; its values
  // mean something only as differences.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

namespace {

// The length of a valid stamp's time at the front of line, or 0.
size_t StampTime(const std::string& line) {
  // Each d stands for any digit and every other character for itself. The closing blank counts, so
  // a match returns 25; ranges such as the month's are not checked.
  static const char form[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  const size_t len = sizeof form - 1;
  if (line.size() < len) return 0;
  for (size_t i = 0; i < len; i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return 0;
  }
  return len;
}

// The length of "<address> " at line[at], or 0.
size_t StampAddress(const std::string& line, size_t at) {
  size_t blank = line.find(' ', at);
  if (blank == std::string::npos) return 0;
  std::string address = line.substr(at, blank - at);
  in_addr parsed;
  if (address != "-" && inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    return 0;
  return blank - at + 1;
}

}  // namespace

// Cuts time and address off each line, so that "resp: 1" can be compared whatever the clock said.
// A line without a valid stamp is marked rather than passed through, which makes a comparison with
// the expected text fail visibly.
std::string Unstamped(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(at, end - at);
    size_t time = StampTime(line);
    size_t address = time > 0 ? StampAddress(line, time) : 0;
    if (address > 0)
      out += line.substr(time + address);
    else
      out += "<unstamped> " + line;
    at = end;
  }
  return out;
}

}  // namespace norvtest
