// The daemon on an IPv6 address and its clients: a listener on ::1 that the
// library and regctl reach through "[::1]:PORT" and through the connection
// file, and a dual-stack listener on :: where an IPv4 client reaching it
// over IPv6 (a v4-mapped peer) is counted as its IPv4 address. Skipped on a
// machine that cannot bind ::1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace {

using norvtest::LineClient;

bool CanBindLoopback6() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Text(const String& s) { return std::string(s.Chars(), s.Len()); }

class IPv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanBindLoopback6()) GTEST_SKIP() << "this machine cannot bind ::1";
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override {
    Registry::ClearCache();
    norvtest::StopDaemon(pid);
    if (!home.empty()) norvtest::RemoveTree(home);
  }

  void Start(const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    norvtest::DaemonOptions options;
    options.args = {"-g", "-p"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env;
    pid = norvtest::StartDaemon(home, options);
    port = norvtest::WaitForPort(home, pid);
    ASSERT_GT(port, 0) << norvtest::DaemonOutput(home);
  }

  std::string home;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(IPv6Test, ClientsReachADaemonOnTheIPv6Loopback) {
  ASSERT_NO_FATAL_FAILURE(Start({"-a", "[::1]"}));
  EXPECT_NE(std::string::npos,
            norvtest::ReadFile(home + "/etc/reg.info").find("host=::1\n"));

  LineClient v6;
  ASSERT_TRUE(v6.Connect(port, "", "::1"));
  EXPECT_EQ("1", v6.Request("add admin x text k dmFsdWU="));  // "value"
  LineClient v4;
  EXPECT_FALSE(v4.Connect(port)) << "a listener on ::1 takes no IPv4 client";

  // The library, by NORVREG and by the connection file.
  std::string where = "[::1]:" + std::to_string(port);
  {
    norvtest::ScopedEnv norvreg("NORVREG", where.c_str());
    Registry reg;
    ASSERT_EQ(0, reg.Connect());
    EXPECT_TRUE(Registry::host.IsV6());
    String value;
    EXPECT_EQ(0, reg.Get(ConstString("k"), value, nullptr));
    EXPECT_EQ("value", Text(value));
  }
  {
    norvtest::ScopedEnv norvreg("NORVREG", nullptr);
    norvtest::ScopedEnv norvhome("NORVHOME", home.c_str());
    Registry reg;
    ASSERT_EQ(0, reg.Connect());
    EXPECT_EQ("::1", Text(Registry::host.GetLong()));
    EXPECT_EQ(port, Registry::port);
  }

  // regctl, by NORVREG and by the connection file.
  const std::string regctl = norvtest::BinDir() + "/regctl";
  norvtest::ProgramResult by_address = norvtest::RunProgram(
      {regctl, "get", "k"}, {"NORVREG=" + where, "NORVHOME"});
  EXPECT_EQ(0, by_address.status) << by_address.err;
  EXPECT_EQ("value\n", by_address.out);
  norvtest::ProgramResult by_file = norvtest::RunProgram(
      {regctl, "get", "k"}, {"NORVHOME=" + home, "NORVREG"});
  EXPECT_EQ(0, by_file.status) << by_file.err;
  EXPECT_EQ("value\n", by_file.out);
}

// The inode of the IPv6 socket listening on the port, from /proc/net/tcp6;
// "" when there is none.
std::string ListenerInode(int port) {
  std::istringstream table(norvtest::ReadFile("/proc/net/tcp6"));
  std::string line;
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeouts >> inode;
    if (state == "0A" && local.size() > 5 &&
        local.compare(local.size() - 5, 5, wanted) == 0)
      return inode;
  }
  return "";
}

// A restart takes the IPv6 listener over rather than binding a new one:
// the same socket listens on ::1 afterwards and answers.
TEST_F(IPv6Test, ARestartKeepsTheIPv6Listener) {
  ASSERT_NO_FATAL_FAILURE(Start({"-a", "::1"}));
  std::string inode = ListenerInode(port);
  ASSERT_NE("", inode);
  LineClient before;
  ASSERT_TRUE(before.Connect(port, "", "::1"));
  EXPECT_EQ("1", before.Request("validate - -"));
  ASSERT_EQ(0, kill(pid, SIGHUP));
  EXPECT_TRUE(before.WaitForClose(20000));
  std::string answer;
  for (long long deadline = norvtest::NowMs() + 20000;
       norvtest::NowMs() < deadline; norvtest::SleepMs(50)) {
    LineClient after;
    if (!after.Connect(port, "", "::1")) continue;
    answer = after.Request("validate - -");
    if (answer == "1") break;
  }
  EXPECT_EQ("1", answer) << norvtest::DaemonOutput(home);
  EXPECT_TRUE(norvtest::IsAlive(pid));
  EXPECT_EQ(inode, ListenerInode(port));
}

// A replica given its master as [::1]:PORT downloads the tree from the
// master on ::1, which lets ::1 replicate as it lets 127.0.0.1.
TEST_F(IPv6Test, AReplicaFollowsAMasterOnTheIPv6Loopback) {
  const std::string digest = "QWRtaW5EaWdlc3RPZlRlcw==";
  ASSERT_TRUE(
      norvtest::WriteFile(home + "/etc/reg.admin", digest + "\n", 0600));
  norvtest::DaemonOptions options;
  options.args = {"-g", "-a", "::1"};
  pid = norvtest::StartDaemon(home, options);
  port = norvtest::WaitForPort(home, pid);
  ASSERT_GT(port, 0) << norvtest::DaemonOutput(home);
  LineClient master;
  ASSERT_TRUE(master.Connect(port, "", "::1"));
  EXPECT_EQ("1", master.Request("add admin " + digest + " text k dmFsdWU="));

  std::string replica_home = norvtest::MakeScratchHome();
  ASSERT_FALSE(replica_home.empty());
  ASSERT_TRUE(norvtest::WriteFile(replica_home + "/etc/reg.admin",
                                  digest + "\n", 0600));
  int wanted = 0;
  int holder = norvtest::ReservePort(&wanted);
  ASSERT_GE(holder, 0);
  pid_t replica = norvtest::StartDaemon(
      replica_home, {"-g", "-b" + std::to_string(wanted),
                     "-s[::1]:" + std::to_string(port)});
  int replica_port = norvtest::WaitForPort(replica_home, replica, 60000);
  close(holder);
  EXPECT_EQ(wanted, replica_port) << norvtest::DaemonOutput(replica_home);
  LineClient reader;
  std::string answer =
      replica_port > 0 && reader.Connect(replica_port)
          ? reader.Request("get k")
          : "<no replica>";
  EXPECT_EQ(0u, answer.rfind("1 ", 0)) << answer << "\n"
                                       << norvtest::DaemonOutput(replica_home);
  norvtest::StopDaemon(replica);
  norvtest::RemoveTree(replica_home);
}

// On :: IPv4 clients still connect; one that comes over IPv6 as
// ::ffff:127.0.0.1 shares 127.0.0.1's count and is logged as 127.0.0.1,
// while ::1 is an address of its own.
TEST_F(IPv6Test, AMappedPeerCountsAsItsIPv4Address) {
  const std::string log = home + "/requests.log";
  ASSERT_NO_FATAL_FAILURE(Start({"-a", "::", "-A2"}, {"REGLOGFILE=" + log}));
  std::vector<std::unique_ptr<LineClient>> held;
  auto open = [&](const std::string& to) {
    held.emplace_back(new LineClient);
    if (!held.back()->Connect(port, "", to)) return std::string("<connect>");
    return held.back()->Request("validate - -", 10000);
  };
  EXPECT_EQ("1", open("127.0.0.1"));
  EXPECT_EQ("1", open("::ffff:127.0.0.1"));
  EXPECT_EQ("6 refused-per-address 2", open("::ffff:127.0.0.1"));
  EXPECT_EQ("6 refused-per-address 2", open("127.0.0.1"));
  EXPECT_EQ("1", open("::1"));
  EXPECT_EQ("1", open("::1"));
  EXPECT_EQ("6 refused-per-address 2", open("::1"));
  held.clear();
  norvtest::StopDaemon(pid);
  std::string text = norvtest::ReadFile(log);
  EXPECT_NE(std::string::npos, text.find("refused: 127.0.0.1,")) << text;
  EXPECT_NE(std::string::npos, text.find("refused: ::1,")) << text;
  EXPECT_EQ(std::string::npos, text.find("::ffff:")) << text;
}

// ::1 is admitted wherever 127.0.0.1 is, also when the lists name other
// addresses only; IPv4 clients are judged by the same lists as before.
TEST_F(IPv6Test, TheIPv6LoopbackIsAdmittedByDefault) {
  ASSERT_NO_FATAL_FAILURE(Start({"-a", "::"}));
  LineClient admin;
  ASSERT_TRUE(admin.Connect(port));
  EXPECT_EQ("1", admin.Request("addbr admin x conf!reg!allow"));
  // "10.9." in base64
  EXPECT_EQ("1", admin.Request("add admin x text conf!reg!allow!IP MTAuOS4="));
  LineClient v6;
  ASSERT_TRUE(v6.Connect(port, "", "::1"));
  EXPECT_EQ("1", v6.Request("validate - -"));
  LineClient other;
  ASSERT_TRUE(other.Connect(port, "127.0.0.2"));
  EXPECT_EQ("6 refused-address 127.0.0.2", other.Request("validate - -"));
  LineClient mapped;
  ASSERT_TRUE(mapped.Connect(port, "::ffff:127.0.0.2", "::ffff:127.0.0.1"));
  EXPECT_EQ("6 refused-address 127.0.0.2", mapped.Request("validate - -"));
}

}  // namespace
