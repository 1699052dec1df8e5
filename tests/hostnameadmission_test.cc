// Admission by host name on a real registryd: a client whose name decides
// waits alone for its lookup while everyone else is served, and is
// admitted or refused by the answer, or refused once the name server has
// had its time. The daemon asks a name server of the test (--resolver), a
// UDP socket on the loopback that answers from records or never answers;
// the clients come from other loopback addresses than 127.0.0.1, which is
// always admitted.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/nameserver.h"

namespace norvtest {
namespace {

class HostNameAdmissionTest : public DaemonTest {
 protected:
  // Starts the daemon asking `server` for names, with the request log on,
  // and admits 127.0.0.1 by address and hosts under .allowed.test by name.
  ::testing::AssertionResult StartAsking(const LocalNameServer& server,
                                         std::vector<std::string> args = {}) {
    if (server.Address().empty())
      return ::testing::AssertionFailure() << "no name server";
    args.insert(args.end(), {"-p", "--resolver", server.Address()});
    DaemonOptions options;
    options.env = {"REGLOGFILE=" + home + "/requests.log"};
    ::testing::AssertionResult started = Start(args, options);
    if (!started) return started;
    for (const std::string& request : std::vector<std::string>{
             "addbr admin x conf!reg!allow",
          "add admin x text conf!reg!allow!IP " + B64("127.0.0.1"),
          "add admin x text conf!reg!allow!DNS " + B64(".allowed.test")}) {
      std::string answer = Send(request);
      if (answer != "1")
        return ::testing::AssertionFailure() << request << ": " << answer;
    }
    return ::testing::AssertionSuccess();
  }

  std::string Said() { return ReadFile(home + "/registryd.err"); }
  std::string Logged() { return ReadFile(home + "/requests.log"); }
};

TEST_F(HostNameAdmissionTest, AClientWaitsAloneForAnUnansweredLookup) {
  LocalNameServer silent({}, true /* silent */);
  ASSERT_TRUE(StartAsking(silent));
  LineClient waiting;
  ASSERT_TRUE(waiting.Connect(port, "127.0.0.2"));
  ASSERT_TRUE(waiting.Send("validate - -\n"));

  // Meanwhile the daemon serves everyone else as always: each answer comes
  // at once, where a lookup in the loop would hold it for seconds.
  for (long long end = NowMs() + 2500; NowMs() < end;) {
    long long asked = NowMs();
    ASSERT_EQ("2", client.Request("get no!such!key", 10000));
    EXPECT_LT(NowMs() - asked, 1000) << "the loop waited";
    SleepMs(50);
  }
  // Then nothing at all happens in the daemon but the lookup's retries and
  // time limit, which the loop keeps by itself.
  EXPECT_TRUE(waiting.WaitForClose(30000)) << DaemonOutput(home);
  EXPECT_GE(silent.Queries(), 1);
  EXPECT_NE(std::string::npos,
            Said().find("refused a connection from 127.0.0.2: not admitted"))
      << DaemonOutput(home);
  EXPECT_EQ(std::string::npos, Logged().find("127.0.0.2"))
      << "a waiting client was read from";
  EXPECT_EQ("1", Send("validate - -"));
}

// The reverse zone names 127.0.0.2 under the suffix, and the name leads
// back; it also gives 127.0.0.3 a name under the suffix, which belongs to
// another address.
TEST_F(HostNameAdmissionTest, TheAnswerAdmitsAConfirmedNameOnly) {
  LocalNameServer zone({
      {"2.0.0.127.in-addr.arpa", "PTR", "client.allowed.test"},
      {"client.allowed.test", "A", "127.0.0.2"},
      {"3.0.0.127.in-addr.arpa", "PTR", "liar.allowed.test"},
      {"liar.allowed.test", "A", "127.0.0.9"},
  });
  ASSERT_TRUE(StartAsking(zone));
  LineClient named;
  ASSERT_TRUE(named.Connect(port, "127.0.0.2"));
  EXPECT_EQ("1", named.Request("validate - -")) << DaemonOutput(home);
  LineClient claimed;
  ASSERT_TRUE(claimed.Connect(port, "127.0.0.3"));
  EXPECT_TRUE(claimed.WaitForClose()) << "a name the zone only claims";

  // The answers are kept: the next client from there is not asked about.
  int asked = zone.Queries();
  EXPECT_GE(asked, 4);
  LineClient again;
  ASSERT_TRUE(again.Connect(port, "127.0.0.2"));
  EXPECT_EQ("1", again.Request("validate - -"));
  LineClient refused;
  ASSERT_TRUE(refused.Connect(port, "127.0.0.3"));
  EXPECT_TRUE(refused.WaitForClose());
  EXPECT_EQ(asked, zone.Queries());
}

// Clients waiting for their lookups hold descriptors: they count against
// the limits on connections, and lookups in flight have a bound of their
// own, past which a client whose name is unknown is refused at once.
TEST_F(HostNameAdmissionTest, WaitingClientsAreBounded) {
  LocalNameServer silent({}, true /* silent */);
  ASSERT_TRUE(StartAsking(silent, {"-A", "2"}));
  std::vector<std::unique_ptr<LineClient>> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.emplace_back(new LineClient);
    ASSERT_TRUE(waiting.back()->Connect(port, "127.0.0.2"));
  }
  EXPECT_TRUE(waiting.back()->WaitForClose());
  // 63 more addresses, none of which "127.0.0.1" begins.
  for (int last = 1; last <= 63; last++) {
    waiting.emplace_back(new LineClient);
    ASSERT_TRUE(waiting.back()->Connect(port, "127.0.2." + std::to_string(last)));
  }
  LineClient past;  // the 65th address
  ASSERT_TRUE(past.Connect(port, "127.0.2.64"));
  EXPECT_TRUE(past.WaitForClose());
  EXPECT_EQ("2", Send("get no!such!key"));

  for (auto& c : waiting) EXPECT_TRUE(c->WaitForClose(30000));
  EXPECT_NE(std::string::npos,
            Logged().find("refused: 127.0.0.2, at the most connections from "
                          "the address (2)"))
      << "waiting clients were not counted";
  EXPECT_NE(std::string::npos,
            Said().find("refused a connection from 127.0.2.64: its host name "
                        "is needed, and the most lookups at once are running"))
      << DaemonOutput(home);
}

}  // namespace
}  // namespace norvtest
