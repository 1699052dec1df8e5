// Client connections of a real registryd: how bytes become request lines,
// how responses leave without ever blocking the daemon, which clients are
// admitted, what a connection may hold, and what happens to clients that
// misbehave, stay idle, or come when the daemon is out of descriptors or
// past its limits on connections.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/procstatus.h"

namespace norvtest {
namespace {

class ConnectionTest : public DaemonTest {
 protected:
  // A seed of `count` text values of `size` bytes each below "big", so that
  // "display big" answers more than a socket buffer holds.
  void SeedBigTree(int count, size_t size) {
    std::string seed = "big + = \n";
    std::string value = B64(std::string(size, 'v'));
    for (int i = 0; i < count; i++)
      seed += "big!v" + std::to_string(i) + " - = 1 " + value + "\n";
    ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", seed));
  }
};

TEST_F(ConnectionTest, BytesBecomeLinesWhereverTheyAreCut) {
  ASSERT_TRUE(Start());
  // A request in two pieces is carried out once, when its newline comes.
  ASSERT_TRUE(client.Send("add - - text dyn"));
  EXPECT_EQ(LineClient::kTimeout, client.ReadLine(300));
  ASSERT_TRUE(client.Send("amic!a YQ==\n"));
  EXPECT_EQ("1", client.ReadLine());

  // A carriage return before the newline is not part of the request.
  EXPECT_EQ("1  text " + B64("a"), Send("get dynamic!a\r"));

  // Two requests in one piece are carried out in order; the second's
  // response replaces the first's before it could leave.
  ASSERT_TRUE(client.Send("set - - dynamic!a Yg==\nget dynamic!a\n"));
  EXPECT_EQ("1  text " + B64("b"), client.ReadLine());
  EXPECT_EQ(LineClient::kTimeout, client.ReadLine(300));
}

// Of requests that arrive together only the last answer can leave: the
// reads before it are not carried out, which only the request log shows,
// while every change is, and a read without its key still ends the
// connection.
TEST_F(ConnectionTest, ReadsWhoseAnswersWouldBeReplacedAreSkipped) {
  const std::string log = home + "/requests.log";
  DaemonOptions options;
  options.env = {"REGLOGFILE=" + log};
  ASSERT_TRUE(Start({}, options));
  ASSERT_TRUE(client.Send(
      "display !\nlist conf\nget conf!paths!norvhome\ngetaccess conf\n"
      "add - - text dynamic!a YQ==\nget dynamic!a\n"));
  EXPECT_EQ("1  text YQ==", client.ReadLine());
  EXPECT_EQ(LineClient::kTimeout, client.ReadLine(300));
  std::string text = ReadFile(log);
  auto count = [&text](const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(6u, count("req:  ")) << text;
  EXPECT_EQ(2u, count("resp: ")) << text;  // the add's and the last get's

  LineClient bad;
  ASSERT_TRUE(bad.Connect(port));
  ASSERT_TRUE(bad.Send("get\nvalidate - -\n"));
  EXPECT_TRUE(bad.WaitForClose());
}

TEST_F(ConnectionTest, BrokenRequestsCloseOnlyTheirConnection) {
  ASSERT_TRUE(Start());
  LineClient other;
  ASSERT_TRUE(other.Connect(port));
  for (const char* broken : {"", "   ", "nonsense x", "get", "add - - number dynamic!x MQ=="}) {
    LineClient bad;
    ASSERT_TRUE(bad.Connect(port));
    ASSERT_TRUE(bad.Send(std::string(broken) + "\n"));
    EXPECT_TRUE(bad.WaitForClose()) << "'" << broken << "'";
  }
  EXPECT_EQ("1", other.Request("validate - -"));
}

TEST_F(ConnectionTest, AClientThatLeavesBeforeItsAnswerHarmsNoOne) {
  SeedBigTree(40, 50000);
  ASSERT_TRUE(Start());
  for (int i = 0; i < 5; i++) {
    LineClient rude;
    ASSERT_TRUE(rude.Connect(port));
    ASSERT_TRUE(rude.Send("display big\n"));
    rude.Close();  // unread data: the daemon's sends meet a reset
  }
  EXPECT_EQ("1", Send("validate - -"));
  EXPECT_EQ("1", Send("add - - text dynamic!after YQ=="));
}

TEST_F(ConnectionTest, ALargeAnswerReachesASlowReaderWhileOthersAreServed) {
  // About 8 MB: more than the daemon's send buffer can take at once, even
  // with the kernel's largest automatic size.
  const int values = 140;
  const size_t size = 60000;
  SeedBigTree(values, size);
  ASSERT_TRUE(Start());

  LineClient slow;
  slow.SetReceiveBuffer(4096);
  ASSERT_TRUE(slow.Connect(port));
  ASSERT_TRUE(slow.Send("display big\n"));
  // The slow client reads nothing yet; the daemon must go on serving.
  for (int i = 0; i < 20; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) + " YQ=="))
        << i;

  EXPECT_EQ("1 " + std::to_string(values), slow.ReadLine(20000));
  std::string expected_value(size, 'v');
  for (int i = 0; i < values; i++) {
    std::string line = slow.ReadLine(20000);
    ASSERT_EQ("- v", line.substr(0, 3)) << i;
    ASSERT_LT(size, line.size()) << i;
    EXPECT_EQ(expected_value, line.substr(line.size() - size)) << i;
  }
  EXPECT_EQ("1", slow.Request("validate - -"));
}

TEST_F(ConnectionTest, AdmissionFollowsTheListsInTheTree) {
  ASSERT_TRUE(Start({"-p"}));
  LineClient from2;
  ASSERT_TRUE(from2.Connect(port, "127.0.0.2"));
  EXPECT_EQ("1", from2.Request("validate - -")) << "no lists: everyone";

  EXPECT_EQ("1", Send("addbr admin x conf!reg!allow"));
  EXPECT_EQ("1", Send("add admin x text conf!reg!allow!IP " + B64("10.9.")));
  // In force for the next connection, with no wait.
  LineClient refused;
  ASSERT_TRUE(refused.Connect(port, "127.0.0.2"));
  EXPECT_EQ("6 refused-address 127.0.0.2", refused.Request("validate - -"));
  EXPECT_TRUE(refused.WaitForClose());
  LineClient local;
  ASSERT_TRUE(local.Connect(port));
  EXPECT_EQ("1", local.Request("validate - -")) << "127.0.0.1 always";
  EXPECT_EQ("1", from2.Request("validate - -")) << "admitted earlier, stays";

  EXPECT_EQ("1", Send("set admin x conf!reg!allow!IP " + B64("10.9., 127.0.0.")));
  LineClient admitted;
  ASSERT_TRUE(admitted.Connect(port, "127.0.0.2"));
  EXPECT_EQ("1", admitted.Request("validate - -"));
}

TEST_F(ConnectionTest, AnEndlessLineIsCutOff) {
  ASSERT_TRUE(Start());
  LineClient flood;
  ASSERT_TRUE(flood.Connect(port));
  std::string chunk(1 << 20, 'x');
  bool closed = false;
  for (int mb = 0; mb < 24 && !closed; mb++)
    closed = !flood.Send(chunk, 20000);
  EXPECT_TRUE(closed || flood.WaitForClose(20000));
  EXPECT_EQ("1", Send("validate - -"));
}

// A daemon whose limit on open files holds few connections serves as many
// as fit and turns the next away at once (the accept that runs out of
// descriptors is server/serving/regserver_test.cc's).
TEST_F(ConnectionTest, OutOfDescriptorsNewClientsAreTurnedAwayAtOnce) {
  DaemonOptions options;
  // Room for 12 connections (server/daemon/fdlimit.h), the fixture's
  // client among them.
  options.max_descriptors = 80;
  ASSERT_TRUE(Start({}, options));
  // Fill the daemon's descriptor table with clients that it admits.
  std::vector<std::unique_ptr<LineClient>> held;
  bool turned_away = false;
  for (int i = 0; i < 40 && !turned_away; i++) {
    held.emplace_back(new LineClient);
    ASSERT_TRUE(held.back()->Connect(port));
    std::string answer = held.back()->Request("validate - -", 5000);
    // The spare descriptor says why before it closes; with no spare left
    // the connection only closes.
    if (answer == "6 refused-descriptors" || answer == LineClient::kClosed)
      turned_away = true;
    else
      ASSERT_EQ("1", answer) << i;
  }
  EXPECT_TRUE(turned_away) << "the limit was never reached";
  // Once some leave, new clients are served again.
  held.clear();
  LineClient fresh;
  for (int tries = 0; tries < 50; tries++) {
    ASSERT_TRUE(fresh.Connect(port));
    if (fresh.Request("validate - -", 5000) == "1") break;
    usleep(100000);
  }
  EXPECT_EQ("1", fresh.Request("validate - -"));
  EXPECT_EQ("1", Send("validate - -"));
}

// An answer that grew a connection's buffers leaves none of them behind once
// it has been read: twelve clients that each read a 12 MiB value and then
// sit idle hold about nothing.
TEST_F(ConnectionTest, ALargeAnswerLeavesNoBufferBehind) {
  std::string big = B64(std::string(12u << 20, 'b'));
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist",
                        "big + = \nbig!value - = 1 " + big + "\n"));
  DaemonOptions options;
  // Freed memory goes back to the system at once, so that what stays
  // resident is what the daemon holds: large blocks are mapped on their own
  // (glibc), and freed ones are not held back for checks (AddressSanitizer).
  options.env = {"MALLOC_MMAP_THRESHOLD_=131072",
                 "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"};
  ASSERT_TRUE(Start({}, options));
  ASSERT_EQ("1", Send("validate - -"));
  long before = StatusKb(pid, "VmRSS");
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 12; i++) {
    idle.emplace_back(new LineClient);
    ASSERT_TRUE(idle.back()->Connect(port));
    std::string answer = idle.back()->Request("get big!value", 60000);
    ASSERT_EQ(8 + big.size(), answer.size()) << i;
  }
  long after = StatusKb(pid, "VmRSS");
  // Three copies of the base64 per connection made about 600 MB.
  EXPECT_LT(after - before, 100 * 1024) << before << " kB before";
  EXPECT_EQ("1", idle[0]->Request("validate - -"));
}

// Output that a client leaves unread counts against the bound per
// connection (-o, in MB): past it the connection is closed, while answers
// within it reach their readers whole.
TEST_F(ConnectionTest, AClientThatLeavesItsOutputUnreadIsClosed) {
  // One value of 8 MB: more than the socket takes at once. (A large
  // display or export is sent by a child of the daemon instead, which gives
  // up on a client that takes nothing for a while: tests/loop_test.cc.)
  SeedBigTree(1, 8 << 20);
  const std::string log = home + "/requests.log";
  DaemonOptions options;
  options.env = {"REGLOGFILE=" + log};
  ASSERT_TRUE(Start({"-o1"}, options));
  LineClient deaf;
  deaf.SetReceiveBuffer(4096);
  ASSERT_TRUE(deaf.Connect(port));
  ASSERT_TRUE(deaf.Send("get big!v0\n"));
  // The daemon gives the connection up at once. What the kernel had taken
  // of the answer by then can take longer than any bound to reach a reader
  // whose window is this small, so the test asks the daemon, whose log
  // is written at the end of each pass (the requests make passes).
  const std::string dropped =
      " bytes of output unread, past the bound per connection";
  long long until = NowMs() + 30000;
  while (ReadFile(log).find(dropped) == std::string::npos && NowMs() < until) {
    EXPECT_EQ("1", Send("validate - -"));
    SleepMs(50);
  }
  EXPECT_NE(std::string::npos, ReadFile(log).find(dropped)) << ReadFile(log);
  std::string stats = client.RequestBody("stats");
  EXPECT_NE(std::string::npos, stats.find("\nclients_connected 1\n"))
      << "the deaf connection is still open";

  EXPECT_EQ("1", Send("validate - -"));
}

// At most -c connections in total and -A from one address: one past either
// is told which limit it met and closed at once, before anything is read
// from it, and each refusal is logged with the address at most once a
// second.
TEST_F(ConnectionTest, ConnectionsPastTheLimitsAreTurnedAway) {
  const std::string log = home + "/requests.log";
  DaemonOptions options;
  options.env = {"REGLOGFILE=" + log};
  ASSERT_TRUE(Start({"-c5", "-A3"}, options));  // `client` is the first
  std::vector<std::unique_ptr<LineClient>> held;
  auto open = [&](const std::string& from) {
    held.emplace_back(new LineClient);
    if (!held.back()->Connect(port, from)) return std::string("<connect>");
    return held.back()->Request("validate - -", 10000);
  };
  EXPECT_EQ("1", Send("validate - -"));
  EXPECT_EQ("1", open("127.0.0.1"));
  EXPECT_EQ("1", open("127.0.0.1"));
  EXPECT_EQ("6 refused-per-address 3", open("127.0.0.1"))
      << "a fourth from one address";
  EXPECT_EQ("1", open("127.0.0.2"));
  EXPECT_EQ("1", open("127.0.0.2"));
  EXPECT_EQ("6 refused-total 5", open("127.0.0.3")) << "a sixth in total";
  long long start = NowMs();
  for (int i = 0; i < 30; i++) EXPECT_EQ("6 refused-total 5", open("127.0.0.3"));
  long long seconds = (NowMs() - start) / 1000 + 1;

  held[0].reset();  // one from 127.0.0.1 leaves: room again
  SleepMs(300);
  EXPECT_EQ("1", open("127.0.0.3"));
  EXPECT_EQ("1", Send("validate - -"));

  std::string text = ReadFile(log);
  size_t lines = 0;
  for (size_t at = text.find("refused: 127.0.0.3"); at != std::string::npos;
       at = text.find("refused: 127.0.0.3", at + 1))
    lines++;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << text;
  EXPECT_NE(std::string::npos, text.find("refused: 127.0.0.1")) << text;
}

// With -i a connection that sends nothing and takes nothing for that many
// seconds is closed; one that keeps talking stays.
TEST_F(ConnectionTest, IdleConnectionsAreClosedAfterTheTimeOut) {
  ASSERT_TRUE(Start({"-i2"}));
  LineClient quiet;
  ASSERT_TRUE(quiet.Connect(port));
  long long start = NowMs();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ("1", client.Request("validate - -")) << i;
    SleepMs(500);
  }
  EXPECT_TRUE(quiet.WaitForClose(20000));
  EXPECT_GE(NowMs() - start, 1500);
  EXPECT_EQ("1", Send("validate - -"));
}

}  // namespace
}  // namespace norvtest
