/*
 * Supports tests of the registry client with a scripted loopback server, a fixture around a real
 * registryd, a scoped environment variable and a runner for child programs. The scripted server
 * works on a thread of its own, which accepts connections and answers from the script, while a
 * mutex guards what that thread shares with the test. The fixture writes the administrator's
 * digest before it starts the daemon, then waits for the port, points the library at it and
 * connects. RunProgram gives the child temporary files instead of pipes, so a child with much
 * output never blocks on a reader.
 */
#include "tests/support/client_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "ntypes/ipaddr.h"
#include "ntypes/pwhash.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"

extern char** environ;

namespace norvtest {

namespace {

// Polls one descriptor for input, at most ms; true when it is readable.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  // A hang-up or an error on the descriptor also makes poll return 1, so the caller goes on to its
  // recv or accept4 and learns of it there.
  return poll(&p, 1, ms) > 0;
}

// Sends all bytes; false when the peer is gone.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done,
                     MSG_NOSIGNAL);
    if (n < 0) return false;
    done += n;
  }
  return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A temporary file holding `contents`, or for output an empty one. The
// caller unlinks it.
std::string TempFile(const std::string& contents) {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") +
                     "/norvtest-XXXXXX";
  // mkstemp writes the final name over the X's in path itself.
  int fd = mkstemp(&path[0]);
  if (fd < 0) return "";
  if (!contents.empty() &&
      write(fd, contents.data(), contents.size()) !=
          static_cast<ssize_t>(contents.size()))
    path.clear();
  close(fd);
  return path;
}

}  // namespace

std::string DigestText(const std::string& password) {
  String digest;
  PWhash(ConstString(password.data(), password.size()), digest);
  digest.PemEncode();
  return Text(digest);
}

// --- ScriptedPeer ------------------------------------------------------------

const char* const ScriptedPeer::kReset = "<reset>";
const char* const ScriptedPeer::kClose = "<close>";
const char* const ScriptedPeer::kSilent = "<silent>";

ScriptedPeer::ScriptedPeer(const std::vector<std::string>& lines)
    : script(lines) {
  // Close-on-exec keeps the listener out of programs that the test starts, which would otherwise
  // hold the port open.
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 from the memset, so bind lets the kernel choose a port and getsockname
  // tells which.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(listener, 16) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    close(listener);
    listener = -1;
    return;
  }
  port = ntohs(addr.sin_port);
  // The thread starts last, when listener and port are set. After a failure above there is none,
  // which is why the destructor asks joinable().
  server = std::thread(&ScriptedPeer::Serve, this);
}

ScriptedPeer::~ScriptedPeer() {
  // The order matters: the thread sees the flag within about 50 ms, and the listener is closed
  // only after the join, so Serve never polls a closed or reused descriptor.
  stopping = true;
  if (server.joinable()) server.join();
  if (listener >= 0) close(listener);
}

void ScriptedPeer::Serve() {
  while (!stopping) {
    if (!Readable(listener, 50)) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock);
      connections++;
    }
    // This runs on the accepting thread, so a second client waits in the listen backlog until the
    // first connection ends.
    Converse(fd);
  }
}

// Collects bytes in pending until a newline is there, since one recv may bring half a line or
// several: "a\nb" yields the request "a" and keeps "b" for later. Bytes without a newline when the
// peer closes are not recorded.
void ScriptedPeer::Converse(int fd) {
  std::string pending;
  while (!stopping) {
    size_t eol = pending.find('\n');
    if (eol == std::string::npos) {
      if (!Readable(fd, 50)) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, n);
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 1);
    std::string answer;
    {
      // The request is recorded and its answer chosen under one lock. next belongs to the object,
      // not to the connection, so a client that reconnects gets the following entry of the script.
      std::lock_guard<std::mutex> guard(lock);
      requests.push_back(line);
      if (next < script.size()) answer = script[next++];
      else answer = kSilent;
    }
    if (answer == kSilent) continue;
    bool reset = EndsWith(answer, kReset);
    bool orderly = EndsWith(answer, kClose);
    if (reset || orderly) {
      // Cuts the marker off: "1\n<reset>" sends "1\n" and then resets, while a bare marker sends
      // nothing.
      answer.resize(answer.size() - strlen(reset ? kReset : kClose));
      if (!answer.empty()) {
        SendAll(fd, answer);
        SleepMs(50);  // let the client take the answer before the close
      }
      if (reset) {
        // Lingering for zero seconds makes close drop the connection with a reset instead of the
        // usual orderly end.
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      break;
    }
    if (!SendAll(fd, answer)) break;
  }
  close(fd);
}

std::vector<std::string> ScriptedPeer::Requests(size_t count,
                                                int timeout_ms) {
  long long end = NowMs() + timeout_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // After the timeout this returns fewer than count lines, so the caller must check the size.
      if (requests.size() >= count || NowMs() > end) return requests;
    }
    SleepMs(10);
  }
}

int ScriptedPeer::Connections() {
  std::lock_guard<std::mutex> guard(lock);
  return connections;
}

// --- ClientDaemonTest --------------------------------------------------------

const char* const ClientDaemonTest::kAdminPassword = "adm1n-secret";

void UseRegistryAt(int port) { Registry::SetRegistry(LOCALHOST, port); }

void ClientDaemonTest::SetUp() {
  // What every client program of the registry does; a write to a closed
  // connection must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  home = MakeScratchHome();
  ASSERT_FALSE(home.empty());
  ASSERT_TRUE(WriteFile(home + "/etc/reg.admin",
                        DigestText(kAdminPassword) + "\n", 0600));
  ASSERT_GT(StartOnHome(), 0) << DaemonOutput(home);
  ASSERT_EQ(0, reg.Connect());
}

int ClientDaemonTest::StartOnHome(const std::vector<std::string>& args) {
  // pid is set even when no port appears, so that TearDown can stop a daemon that hangs while
  // starting.
  pid = StartDaemon(home, args);
  port = WaitForPort(home, pid);
  if (port > 0) UseRegistryAt(port);
  return port;
}

void ClientDaemonTest::TearDown() {
  Registry::ClearCache();
  StopDaemon(pid);
  RemoveTree(home);
}

void ClientDaemonTest::AdminAddBranch(const std::string& key) {
  ASSERT_EQ(0, reg.AddBranch(ConstString(key.c_str()), ConstString("admin"),
                             ConstString(kAdminPassword), 1))
      << key << ": " << reg.error_msg.Chars();
}

void ClientDaemonTest::AdminAdd(const std::string& key,
                                const std::string& value,
                                Registry::RegType type) {
  ASSERT_EQ(0, reg.Add(ConstString(key.c_str()),
                       ConstString(value.data(), value.size()),
                       ConstString("admin"), ConstString(kAdminPassword), type,
                       1))
      << key << ": " << reg.error_msg.Chars();
}

// --- ScopedEnv ---------------------------------------------------------------

ScopedEnv::ScopedEnv(const char* variable, const char* value)
    : name(variable) {
  const char* current = getenv(variable);
  had = current != nullptr;
  // A copy, because setenv may invalidate the pointer from getenv. had tells a variable that was
  // unset from one that was empty.
  if (had) old = current;
  if (value != nullptr)
    setenv(variable, value, 1);
  else
    unsetenv(variable);
}

ScopedEnv::~ScopedEnv() {
  if (had)
    setenv(name.c_str(), old.c_str(), 1);
  else
    unsetenv(name.c_str());
}

// --- RunProgram --------------------------------------------------------------

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& input, int timeout_ms) {
  ProgramResult result;
  std::vector<std::string> vars;
  // An entry of env without "=" matches by its whole text, so it removes the variable and the
  // second loop does not add it. With A=0, B=2 and C=3 inherited, the changes "A=1" and "B" give
  // C=3 and A=1.
  for (char** e = environ; *e; e++) {
    std::string var(*e);
    std::string name = var.substr(0, var.find('='));
    bool changed = false;
    for (const std::string& c : env)
      if (c.substr(0, c.find('=')) == name) changed = true;
    if (!changed) vars.push_back(var);
  }
  for (const std::string& c : env)
    if (c.find('=') != std::string::npos) vars.push_back(c);

  std::string in_path = TempFile(input);
  std::string out_path = TempFile("");
  std::string err_path = TempFile("");
  if (in_path.empty() || out_path.empty() || err_path.empty()) return result;

  // The pointers lead into args and vars, which must not change before the exec. All of this is
  // built before the fork, because another thread may hold the allocator's lock at that moment.
  // execve searches no PATH, so argv[0] must be a path.
  std::vector<std::string> args(argv);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(&a[0]);
  arg_ptrs.push_back(nullptr);
  for (std::string& v : vars) env_ptrs.push_back(&v[0]);
  env_ptrs.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    setsid();  // no controlling terminal: nothing may be asked on one
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY);
    int err = open(err_path.c_str(), O_WRONLY);
    // 127 stands for a failed open as well as a failed exec; the caller sees a program that ended
    // with that status.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    if (WaitForExit(child, timeout_ms, &status)) {
      result.ended = true;
      // A child that died of a signal has ended true and status still -1.
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    } else {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

}  // namespace norvtest
