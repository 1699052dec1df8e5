// Client connections of a real registryd: how bytes become request lines,
// how responses leave without ever blocking the daemon, which clients are
// admitted, and what happens to clients that misbehave or come when the
// daemon is out of descriptors.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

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
  sleep(3);  // the lists are read again when older than 2 seconds
  LineClient refused;
  ASSERT_TRUE(refused.Connect(port, "127.0.0.2"));
  EXPECT_TRUE(refused.WaitForClose());
  LineClient local;
  ASSERT_TRUE(local.Connect(port));
  EXPECT_EQ("1", local.Request("validate - -")) << "127.0.0.1 always";
  EXPECT_EQ("1", from2.Request("validate - -")) << "admitted earlier, stays";

  EXPECT_EQ("1", Send("set admin x conf!reg!allow!IP " + B64("10.9., 127.0.0.")));
  sleep(3);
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

TEST_F(ConnectionTest, OutOfDescriptorsNewClientsAreTurnedAwayAtOnce) {
  DaemonOptions options;
  options.max_descriptors = 32;
  ASSERT_TRUE(Start({}, options));
  // Fill the daemon's descriptor table with clients that it admits.
  std::vector<std::unique_ptr<LineClient>> held;
  bool turned_away = false;
  for (int i = 0; i < 40 && !turned_away; i++) {
    held.emplace_back(new LineClient);
    ASSERT_TRUE(held.back()->Connect(port));
    std::string answer = held.back()->Request("validate - -", 5000);
    if (answer == LineClient::kClosed) turned_away = true;
    else ASSERT_EQ("1", answer) << i;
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

}  // namespace
}  // namespace norvtest
