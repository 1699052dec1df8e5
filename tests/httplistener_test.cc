// The daemon's HTTP listener from outside, as scrapers and worse clients
// meet it: its pages over a real socket, the admission of the registry
// port, and the bounds on a request's size, its time and the connections
// held at once, none of which holds the loop from anyone else.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/httpclient.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class HttpListenerTest : public DaemonTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    DaemonTest::SetUp();
    ASSERT_TRUE(Start({"-p", "--http", "127.0.0.1:0"}));
    http = ReadHttpPort(home);
    ASSERT_GT(http, 0) << DaemonOutput(home);
  }
  int http = 0;
};

TEST_F(HttpListenerTest, AnswersEachRequestOnceAndCloses) {
  static const struct {
    const char* request;
    int status;
    const char* type;  // the Content-Type header's value
  } exchanges[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "text/plain; version=0.0.4; charset=utf-8"},
      {"GET /health HTTP/1.0\n\n", 200, "text/plain; charset=utf-8"},
      {"GET /other HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8"},
      {"PUT /metrics HTTP/1.1\r\n\r\n", 405, "text/plain; charset=utf-8"},
      {"hello\r\n\r\n", 400, "text/plain; charset=utf-8"},
  };
  for (const auto& e : exchanges) {
    HttpReply reply = HttpExchange(http, e.request);
    EXPECT_TRUE(reply.closed) << e.request;
    EXPECT_EQ(e.status, reply.status) << e.request << reply.head;
    EXPECT_NE(std::string::npos,
              reply.head.find(std::string("\r\nContent-Type: ") + e.type +
                              "\r\n"))
        << reply.head;
    EXPECT_NE(std::string::npos,
              reply.head.find("\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\n"))
        << reply.head;
  }
  HttpReply head = HttpExchange(http, "HEAD /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  EXPECT_NE(std::string::npos, head.head.find("\r\nContent-Length: 3"));
}

TEST_F(HttpListenerTest, ARefusedAddressGetsNothing) {
  EXPECT_EQ(200, HttpGet(http, "/health", "127.0.0.2").status);
  ASSERT_EQ("1", Send("addbr admin x conf!reg!allow"));
  ASSERT_EQ("1", Send("add admin x text conf!reg!allow!IP " + B64("10.9.")));
  // In force for the next connection, on both ports, as both ask the
  // same lists.
  LineClient probe;
  ASSERT_TRUE(probe.Connect(port, "127.0.0.2"));
  EXPECT_EQ("6 refused-address 127.0.0.2", probe.Request("ping", 2000));
  HttpReply refused = HttpGet(http, "/metrics", "127.0.0.2");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(0, refused.status);
  EXPECT_EQ("", refused.head + refused.body);
  EXPECT_EQ(200, HttpGet(http, "/health").status) << "127.0.0.1 always";
}

// The bound is five seconds; a client that has sent half a head is still
// waited for after one, and closed, unanswered, long before thirty.
TEST_F(HttpListenerTest, ARequestThatNeverEndsIsClosedInTime) {
  LineClient slow;
  ASSERT_TRUE(slow.Connect(http));
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  long long began = NowMs();
  EXPECT_EQ(LineClient::kTimeout, slow.ReadLine(1000));
  // Meanwhile everyone else is served.
  EXPECT_EQ(200, HttpGet(http, "/health").status);
  EXPECT_EQ("1", Send("ping"));
  EXPECT_EQ(LineClient::kClosed, slow.ReadLine(30000));
  EXPECT_LT(NowMs() - began, 30000);
}

TEST_F(HttpListenerTest, AHeadPastItsBoundIsClosedUnanswered) {
  static const struct {
    size_t filler;  // bytes of one header line
    bool answered;
  } heads[] = {{3800, true}, {4200, false}, {16000, false}};
  for (const auto& h : heads) {
    std::string request = "GET /health HTTP/1.1\r\nX-Filler: " +
                          std::string(h.filler, 'f') + "\r\n\r\n";
    HttpReply reply = HttpExchange(http, request);
    EXPECT_TRUE(reply.closed) << h.filler;
    EXPECT_EQ(h.answered ? 200 : 0, reply.status) << h.filler;
  }
}

TEST_F(HttpListenerTest, HoldsAFewConnectionsAtOnce) {
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 8; i++) {
    idle.emplace_back(new LineClient);
    ASSERT_TRUE(idle.back()->Connect(http));
  }
  HttpReply shed = HttpGet(http, "/health");
  EXPECT_TRUE(shed.closed);
  EXPECT_EQ(0, shed.status);
  idle.clear();
  HttpReply served;
  for (long long deadline = NowMs() + 30000; NowMs() < deadline;
       SleepMs(100)) {
    served = HttpGet(http, "/health");
    if (served.status == 200) break;
  }
  EXPECT_EQ(200, served.status);
}

// An HTTP port that cannot be had stops the start: the operator asked for
// it, and a daemon without it would look healthy to nobody.
TEST_F(DaemonTest, AnHttpPortTakenStopsTheStart) {
  int taken = 0;
  int holder = ListenOnSomePort(&taken);
  ASSERT_GE(holder, 0);
  DaemonOptions options;
  options.args = {"-g", "--http", "127.0.0.1:" + std::to_string(taken)};
  RunResult run = RunDaemon(home, options);
  close(holder);
  EXPECT_TRUE(run.ended && WIFEXITED(run.status) &&
              WEXITSTATUS(run.status) == 1)
      << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find("<3>registryd: Couldn't bind to HTTP port " +
                         std::to_string(taken)))
      << run.err;
  EXPECT_EQ("", ReadFile(home + "/etc/reg.pid"));
}

}  // namespace
}  // namespace norvtest
