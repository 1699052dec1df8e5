// registryd as a process: its command line and start-up failures, detaching,
// the files it writes, the seed, persistence across a terminate and a start,
// and the restart signal. Every test runs the real daemon on a scratch
// installation directory and a port the kernel picks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class RegistrydTest : public DaemonTest {};

TEST_F(RegistrydTest, BadCommandLinesStopTheStartUp) {
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-b"}, "Invalid registry port"},
      {{"-b0"}, "Invalid registry port"},
      {{"-bx"}, "Invalid registry port"},
      {{"-b70000"}, "Invalid registry port"},
      {{"-b", "x"}, "Invalid registry port"},
      {{"-g", "-b"}, "Invalid registry port"},
      {{"-a"}, "Invalid listening address"},
      {{"-a", "localhost"}, "Invalid listening address"},
      {{"-a127.0.0"}, "Invalid listening address"},
      {{"--http"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"--http", "127.0.0.1"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"--http=localhost:7952"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"--http=127.0.0.1:"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"--http=127.0.0.1:65536"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"--http=127.0.0.1:-1"}, "Invalid HTTP address (--http ADDR:PORT)"},
      {{"-g", "--helpme"},
       "Invalid argument: unknown option --helpme"},
      {{"-g", "--port", "7999"},
       "Invalid argument: unknown option --port"},
      {{"-g", "-px"},
       "Invalid argument: -p takes no value (-px)"},
      {{"-g", "p"},
       "Invalid argument 'p': registryd takes options only"},
      {{"-g", "-"},
       "Invalid argument '-': registryd takes options only"},
      {{"-g", "-q"},
       "Invalid argument: unknown option -q"},
  };
  for (const auto& c : cases) {
    DaemonOptions options;
    options.args = c.args;
    RunResult run = RunDaemon(home, options);
    std::string shown = c.args.back();
    ASSERT_TRUE(run.ended) << shown;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << shown;
    // The severity of a line that stops the daemon, the cause naming the
    // option, and where to read about them.
    EXPECT_EQ(std::string("<3>registryd: ") + c.message +
                  "; see registryd --help\n",
              run.err)
        << shown;
    EXPECT_EQ("Norv Registry v3.2\n", run.out) << shown;
  }
  EXPECT_EQ("", ReadFile(home + "/etc/reg.pid"));
}

TEST_F(RegistrydTest, HelpAndVersionAnswerWithoutStarting) {
  DaemonOptions options;
  options.args = {"--help"};
  RunResult help = RunDaemon(home, options);
  ASSERT_TRUE(help.ended);
  EXPECT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0);
  EXPECT_EQ("", help.err);
  for (const char* option :
       {"-b PORT", "-a ADDRESS", "-g ", "-p ", "-s HOST:PORT", "--help",
        "--version", "SIGHUP", "SIGUSR1"})
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;

  // -h and -V are the short forms.
  options.args = {"-h"};
  RunResult short_help = RunDaemon(home, options);
  ASSERT_TRUE(short_help.ended);
  EXPECT_EQ(0, WEXITSTATUS(short_help.status));
  EXPECT_EQ(help.out, short_help.out);

  for (const char* word : {"--version", "-V"}) {
    options.args = {"-g", word};
    RunResult version = RunDaemon(home, options);
    ASSERT_TRUE(version.ended);
    EXPECT_TRUE(WIFEXITED(version.status) && WEXITSTATUS(version.status) == 0);
    EXPECT_EQ("registryd (Norv Registry) 3.2\n", version.out);
  }
  // Neither touched the installation.
  EXPECT_EQ("", ReadFile(home + "/etc/reg.data"));
  EXPECT_EQ("", ReadFile(home + "/etc/reg.info"));
}

TEST_F(RegistrydTest, OptionArgumentsMayBeAttachedOrTheNextWord) {
  static const struct {
    bool attached;
  } forms[] = {{true}, {false}};
  for (const auto& form : forms) {
    int wanted = 0;
    // Kept from other daemons on the machine until this one has it.
    int holder = ReservePort(&wanted);
    ASSERT_GE(holder, 0);
    std::vector<std::string> args;
    if (form.attached)
      args = {"-b" + std::to_string(wanted), "-a127.0.0.1"};
    else
      args = {"-b", std::to_string(wanted), "-a", "127.0.0.1"};
    bool started = Start(args);
    close(holder);
    ASSERT_TRUE(started) << form.attached;
    EXPECT_EQ(wanted, port) << form.attached;
    EXPECT_EQ("1", Send("validate - -")) << form.attached;
    ASSERT_TRUE(Stop());
  }
}

// A daemon told to listen on one address answers there alone, and writes
// that address into the connection file for the clients of this machine.
TEST_F(RegistrydTest, TheListeningAddressOptionBindsThatAddressOnly) {
  DaemonOptions options;
  options.args = {"-g", "-a", "127.0.0.2"};
  pid = StartDaemon(home, options);
  ASSERT_GT(pid, 0);
  port = WaitForPort(home, pid);
  ASSERT_GT(port, 0) << DaemonOutput(home);
  EXPECT_EQ("host=127.0.0.2\nport=" + std::to_string(port) + "\n",
            ReadFile(home + "/etc/reg.info"));
  LineClient there, elsewhere;
  ASSERT_TRUE(there.Connect(port, "", "127.0.0.2"));
  EXPECT_EQ("1", there.Request("validate - -"));
  EXPECT_FALSE(elsewhere.Connect(port, "", "127.0.0.1"));
  // Without the option: every address.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    LineClient any;
    ASSERT_TRUE(any.Connect(port, "", address)) << address;
    EXPECT_EQ("1", any.Request("validate - -")) << address;
  }
}

TEST_F(RegistrydTest, APortInUseStopsTheStartUp) {
  int taken = 0;
  int holder = ListenOnSomePort(&taken);
  ASSERT_GE(holder, 0);
  DaemonOptions options;
  options.args = {"-g", "-b" + std::to_string(taken)};
  RunResult run = RunDaemon(home, options);
  close(holder);
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
  // The holder is named: this test's own process.
  EXPECT_EQ("<3>registryd: Couldn't bind to registry port " +
                std::to_string(taken) +
                " (Address already in use): pid " + std::to_string(getpid()) +
                " (registryd_test) listens on it\n",
            run.err);
}

TEST_F(RegistrydTest, NoInstallationDirectoryStopsTheStartUp) {
  DaemonOptions options;
  options.args = {"-g"};
  options.env = {"NORVHOME=" + home + "/etc"};  // no marker there
  RunResult run = RunDaemon(home, options);
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
  // With its severity, as every line on standard error.
  EXPECT_EQ("<3>registryd: Cannot locate the directory where Norv "
            "applications are installed.  Try setting $NORVHOME\n",
            run.err);
}

TEST_F(RegistrydTest, DetachesOnceServingAndReportsAFailedChild) {
  RunResult run = RunDaemon(home, DaemonOptions());
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << run.status << "\n" << run.err;
  EXPECT_EQ(0u, run.out.find("Norv Registry v3.2\nLoading registry database "))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find(" - done\n")) << run.out;
  pid = ReadPidFile(home);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(IsAlive(pid));
  port = ReadPort(home);
  ASSERT_GT(port, 0);
  EXPECT_EQ("1", Send("validate - -"));

  // A second daemon on the same installation cannot take the registry's
  // lock, which the serving one holds; its starting command learns which
  // daemon serves it.
  RunResult second = RunDaemon(home, DaemonOptions());
  ASSERT_TRUE(second.ended);
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
  EXPECT_NE(std::string::npos,
            second.err.find("The registry " + home + "/etc/reg.data is "
                            "served by another registryd, pid " +
                            std::to_string(pid)))
      << second.err;
  EXPECT_EQ(pid, ReadPidFile(home));
  EXPECT_TRUE(Stop());
}

TEST_F(RegistrydTest, WritesConnectionAndPidFilesAndTheRequiredKeys) {
  ASSERT_TRUE(Start());
  EXPECT_EQ("host=127.0.0.1\nport=" + std::to_string(port) + "\n",
            ReadFile(home + "/etc/reg.info"));
  EXPECT_EQ(std::to_string(pid), ReadFile(home + "/etc/reg.pid"));
  EXPECT_EQ("1  text " + B64(home), Send("get conf!paths!norvhome"));
  EXPECT_EQ("1 0\n", client.RequestBody("list dynamic"));
  EXPECT_EQ("1 2\nB paths\nB reg\n", client.RequestBody("list conf"));
  EXPECT_EQ("2", Send("get conf!reg!users!admin"));
}

TEST_F(RegistrydTest, SeedFileIsUsedOnFirstStartOnly) {
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist",
                        "app!name - = 1 " + B64("first") + "\n"));
  ASSERT_TRUE(Start());
  EXPECT_EQ("1  text " + B64("first"), Send("get app!name"));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist",
                        "app!other - = 1 " + B64("second") + "\n"));
  ASSERT_TRUE(Start());
  EXPECT_EQ("1  text " + B64("first"), Send("get app!name"));
  EXPECT_EQ("2", Send("get app!other"));
}

TEST_F(RegistrydTest, ValuesBranchesAndAccessListsSurviveATerminate) {
  ASSERT_TRUE(Start({"-p"}));
  static const char* const changes[] = {
      "addbr admin x app",
      "addbr admin x app!web",
      "add admin x integer app!web!port ODA4MA==",  // 8080
      "add admin x boolean app!web!on WQ==",        // Y, kept as "yes"
      "setaccess admin x app!web ops",
      "setaccess admin x app ops web qa",
      "add - - text dynamic!note aGVsbG8=",
      "addbr admin x app!gone",
      "del admin x app!gone",
      "addbr admin x app!old",
      "rename admin x app!old new",
  };
  for (const char* change : changes) EXPECT_EQ("1", Send(change)) << change;
  // A list of several names keeps its order, restart after restart: the
  // load once read each stored list back reversed.
  std::string access = Send("getaccess app");
  EXPECT_EQ("1 " + B64("qa web ops"), access);
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(Stop());
    ASSERT_TRUE(Start({"-p"}));
    EXPECT_EQ(access, Send("getaccess app")) << round;
  }
  ASSERT_TRUE(Stop());

  ASSERT_TRUE(Start());
  EXPECT_EQ("1  integer " + B64("8080"), Send("get app!web!port"));
  EXPECT_EQ("1  boolean " + B64("yes"), Send("get app!web!on"));
  EXPECT_EQ("1 " + B64("ops"), Send("getaccess app!web"));
  EXPECT_EQ("1  text " + B64("hello"), Send("get dynamic!note"));
  std::string listing = client.RequestBody("list app");
  EXPECT_EQ(0u, listing.find("1 2\n")) << listing;
  EXPECT_NE(std::string::npos, listing.find("B new\n")) << listing;
  EXPECT_NE(std::string::npos, listing.find("B web\n")) << listing;
  // Without -p now: the anonymous user may not change app.
  EXPECT_EQ("6", Send("set - - app!web!port OTA="));
}

// In the foreground a service manager watches the daemon's pid: SIGHUP
// executes the program again in that same process, on the same port.
TEST_F(RegistrydTest, RestartSignalInTheForegroundKeepsPidPortAndData) {
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1", Send("add - - text dynamic!kept a2VwdA=="));
  const pid_t before = pid;
  const std::string info = ReadFile(home + "/etc/reg.info");
  for (int round = 1; round <= 2; round++) {
    // SIGHUP is carried out by the loop, which closes the store first.
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(FollowRestart()) << round;
    EXPECT_EQ(before, pid) << round;
    EXPECT_EQ(info, ReadFile(home + "/etc/reg.info")) << round;
    EXPECT_EQ(std::to_string(pid), ReadFile(home + "/etc/reg.pid")) << round;
    EXPECT_EQ("1  text " + B64("kept"), Send("get dynamic!kept")) << round;
    // The same arguments: -p still holds.
    EXPECT_EQ("1", Send("validate nobody nothing")) << round;
  }
  // One banner per start, all on the standard output it was given.
  std::string out = ReadFile(home + "/registryd.out");
  size_t banners = 0;
  for (size_t at = out.find("Norv Registry v"); at != std::string::npos;
       at = out.find("Norv Registry v", at + 1))
    banners++;
  EXPECT_EQ(3u, banners) << out;
  EXPECT_TRUE(Stop());
}

// Detached, SIGHUP starts a new process, as it always has; it binds the
// port of the old one, also when the system had picked it.
TEST_F(RegistrydTest, RestartSignalWhenDetachedStartsANewProcessOnTheSamePort) {
  RunResult run = RunDaemon(home, DaemonOptions());
  ASSERT_TRUE(run.ended);
  pid = ReadPidFile(home);
  ASSERT_GT(pid, 0) << run.err;
  port = ReadPort(home);
  ASSERT_GT(port, 0);
  const std::string info = ReadFile(home + "/etc/reg.info");
  pid_t old = pid;
  ASSERT_EQ(0, kill(pid, SIGHUP));
  pid = WaitForNewPid(home, old);
  ASSERT_GT(pid, 0) << DaemonOutput(home);
  EXPECT_NE(old, pid);
  EXPECT_EQ(info, ReadFile(home + "/etc/reg.info"));
  EXPECT_EQ(port, ReadPort(home));
  EXPECT_EQ("1", Send("validate - -"));
  EXPECT_TRUE(Stop());
}

// The inode of the socket that listens on port, from the kernel's table; 0
// when none does.
unsigned long ListenerInode(int port) {
  std::string table = ReadFile("/proc/net/tcp");
  size_t at = table.find('\n');
  while (at != std::string::npos && at + 1 < table.size()) {
    size_t end = table.find('\n', at + 1);
    std::string line = table.substr(at + 1, end - at - 1);
    at = end;
    char local[64];
    unsigned state = 0;
    unsigned long inode = 0;
    if (sscanf(line.c_str(), " %*d: %63s %*s %x %*s %*s %*s %*s %*s %lu",
               local, &state, &inode) != 3 || state != 0x0A)
      continue;
    const char* colon = strrchr(local, ':');
    if (colon != nullptr && strtol(colon + 1, nullptr, 16) == port)
      return inode;
  }
  return 0;
}

// A restart used to close the listening socket and bind the port again, and
// a local process that kept trying to bind it got it in between: clients
// and replicas then gave their credentials to whoever held it. A restart,
// on SIGHUP or after a fault, now hands the very socket to the program it
// executes, and nobody can bind the port meanwhile.
TEST_F(RegistrydTest, ARestartNeverLetsTheListeningSocketGo) {
  ASSERT_TRUE(Start({"-p"}));
  const unsigned long listener = ListenerInode(port);
  ASSERT_NE(0u, listener);
  std::atomic<bool> trying(true);
  std::atomic<int> tries(0), taken(0);
  std::thread thief([&]() {
    while (trying) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      struct sockaddr_in at = {};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(port));
      if (bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) == 0)
        taken++;
      tries++;
      close(fd);
    }
  });
  ASSERT_EQ(0, kill(pid, SIGHUP));
  EXPECT_TRUE(FollowRestart());
  EXPECT_EQ(listener, ListenerInode(port)) << "after SIGHUP";
  EXPECT_EQ("1", Send("validate - -"));
  // A client that connects while the program restarts waits in the
  // backlog and is served by the new program.
  ASSERT_EQ(0, kill(pid, SIGSEGV));
  client.Close();
  EXPECT_EQ("1", Send("validate - -"));
  EXPECT_EQ(listener, ListenerInode(port)) << "after a fault";
  trying = false;
  thief.join();
  EXPECT_GT(tries, 100);
  EXPECT_EQ(0, taken) << "another process bound the port";
  EXPECT_TRUE(Stop());
}

// A fault signal restarts from its handler, where nothing but system calls
// is safe: the handler used to free the tree and close the database there.
// It executes the program again in the same process, leaving the store as
// it was; the new start applies the journal, so nothing acknowledged is
// lost.
TEST_F(RegistrydTest, AFaultSignalExecutesTheProgramAgainAtOnce) {
  ASSERT_TRUE(Start({"-p"}));
  int round = 0;
  for (int signo : {SIGSEGV, SIGBUS, SIGILL}) {
    round++;
    std::string key = "dynamic!kept" + std::to_string(signo);
    ASSERT_EQ("1", Send("add - - text " + key + " " + B64("kept")));
    LineClient before;  // served already, not waiting to be accepted
    ASSERT_TRUE(before.Connect(port));
    ASSERT_EQ("1", before.Request("validate - -"));
    ASSERT_EQ(0, kill(pid, signo));
    // The same process runs the program anew: its connections are gone,
    // and it loads the registry again.
    EXPECT_TRUE(before.WaitForClose()) << signo;
    client.Close();
    std::string answer;
    for (long long end = NowMs() + 20000; NowMs() < end; SleepMs(100)) {
      std::string out = ReadFile(home + "/registryd.out");
      size_t loads = 0;
      for (size_t at = out.find(" - done"); at != std::string::npos;
           at = out.find(" - done", at + 1))
        loads++;
      if (loads < static_cast<size_t>(round) + 1) continue;
      port = ReadPort(home);
      answer = Send("get " + key);
      if (answer == "1  text " + B64("kept")) break;
      client.Close();
    }
    EXPECT_EQ("1  text " + B64("kept"), answer) << signo << "\n"
                                                << DaemonOutput(home);
    EXPECT_TRUE(IsAlive(pid)) << signo;
    EXPECT_EQ(std::to_string(pid), ReadFile(home + "/etc/reg.pid")) << signo;
    EXPECT_EQ("1", Send("validate nobody nothing")) << signo;  // still -p
  }
  // The store was left as it was, journal and all, for the next start.
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err")
                .find("changes not yet in the registry database are applied"))
      << DaemonOutput(home);
  EXPECT_TRUE(Stop());
}

}  // namespace
}  // namespace norvtest
