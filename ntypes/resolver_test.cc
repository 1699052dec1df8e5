#include "ntypes/resolver.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/ioepollmux.h"
#include "ntypes/ioworker.h"
#include "ntypes/process.h"
#include "tests/support/daemon.h"
#include "tests/support/nameserver.h"

namespace {

// What the listener heard, one "address name confirmed|unconfirmed" each.
class Answers : public Resolver::Listener {
 public:
  void Resolved(IPAddr address, const String& name,
                Boolean confirmed) override {
    heard.push_back(std::string(address.GetLong().Chars()) + " " +
                    name.Chars() + (confirmed ? " confirmed" : " unconfirmed"));
  }
  std::vector<std::string> heard;
};

// Another client of the loop: counts the bytes it reads.
class Reader : public IOWorker {
 public:
  explicit Reader(int fd) : fd(fd) {}
  void Read() override {
    char bytes[64];
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) got += n;
  }
  int fd;
  long got = 0;
};

// A resolver in a loop of its own, passed as the daemon passes its loop:
// a wait no longer than the resolver allows, the ready workers, then what
// is due.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest()
      : mux(static_cast<int>(ProcessMaxfdAvailable())),
        resolver(&mux, &answers) {}

  void Pass(int most_ms = 100) {
    int wait = resolver.NextTimeout();
    if (wait < 0 || wait > most_ms) wait = most_ms;
    mux.Poll(wait / 1000, wait % 1000);
    resolver.ProcessTimeouts();
  }

  void PassUntilAnswers(size_t count, int timeout_ms) {
    long long end = norvtest::NowMs() + timeout_ms;
    while (answers.heard.size() < count && norvtest::NowMs() < end) Pass();
  }

  IOEpollMux mux;
  Answers answers;
  Resolver resolver;
};

TEST_F(ResolverTest, AnUnansweredLookupEndsUnnamedWhileTheLoopGoesOn) {
  norvtest::LocalNameServer silent({}, true /* silent */);
  ASSERT_FALSE(silent.Address().empty());
  ASSERT_EQ(0, resolver.SetServer(silent.Address().c_str()));
  int ends[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  Reader other(ends[0]);
  mux.Register(ends[0], IOMultiplexer::event_read, &other);

  long long start = norvtest::NowMs();
  ASSERT_EQ(0, resolver.Start(IPAddr(127, 0, 0, 2)));
  ASSERT_EQ(0, resolver.Start(IPAddr(127, 0, 0, 2))) << "joins the first";
  EXPECT_EQ(1u, resolver.InFlight());
  // Each pass finds a byte from the other client and reads it at once.
  int passes = 0;
  while (answers.heard.empty() && norvtest::NowMs() - start < 30000) {
    int wait = resolver.NextTimeout();
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, Resolver::lookup_ms);
    ASSERT_EQ(1, write(ends[1], "x", 1));
    Pass();
    passes++;
    EXPECT_EQ(passes, other.got) << "the loop stalled";
    norvtest::SleepMs(20);
  }
  long long took = norvtest::NowMs() - start;
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2 127.0.0.2 unconfirmed"},
            answers.heard);
  EXPECT_GE(took, Resolver::try_ms) << "a silent server answered";
  EXPECT_GE(silent.Queries(), 1) << "the named server was not asked";

  // The resolver lets go of the question once c-ares gives up too, and
  // then has no deadline left for the loop.
  for (long long end = norvtest::NowMs() + 30000;
       resolver.InFlight() > 0 && norvtest::NowMs() < end;)
    Pass();
  EXPECT_EQ(0u, resolver.InFlight());
  EXPECT_EQ(-1, resolver.NextTimeout());
  EXPECT_EQ(1u, answers.heard.size());
  mux.Register(ends[0], IOMultiplexer::event_read, nullptr);
  close(ends[0]);
  close(ends[1]);
}

// The reverse zone of 127.0.0.3 claims the name of 127.0.0.8; the other
// names check out, one among several addresses, or lead nowhere.
TEST_F(ResolverTest, ANameCountsOnlyWhenItLeadsBackToTheAddress) {
  norvtest::LocalNameServer zone({
      {"2.0.0.127.in-addr.arpa", "PTR", "Client.Allowed.Test"},
      {"client.allowed.test", "A", "127.0.0.2"},
      {"3.0.0.127.in-addr.arpa", "PTR", "good.allowed.test"},
      {"good.allowed.test", "A", "127.0.0.8"},
      {"4.0.0.127.in-addr.arpa", "PTR", "pool.allowed.test"},
      {"pool.allowed.test", "A", "127.0.0.10"},
      {"pool.allowed.test", "A", "127.0.0.4"},
      {"5.0.0.127.in-addr.arpa", "PTR", "nowhere.allowed.test"},
  });
  ASSERT_FALSE(zone.Address().empty());
  ASSERT_EQ(0, resolver.SetServer(zone.Address().c_str()));
  for (int last = 2; last <= 6; last++)
    ASSERT_EQ(0, resolver.Start(IPAddr(127, 0, 0, last))) << last;
  PassUntilAnswers(5, 30000);
  std::sort(answers.heard.begin(), answers.heard.end());
  EXPECT_EQ((std::vector<std::string>{
                "127.0.0.2 client.allowed.test confirmed",
                "127.0.0.3 127.0.0.3 unconfirmed",  // a claim, not its name
                "127.0.0.4 pool.allowed.test confirmed",
                "127.0.0.5 127.0.0.5 unconfirmed",  // a name without addresses
                "127.0.0.6 127.0.0.6 unconfirmed",  // no name at all
            }),
            answers.heard);
  EXPECT_EQ(0u, resolver.InFlight());
}

TEST_F(ResolverTest, LookupsPastTheBoundAreRefusedAndEndSilentlyWithIt) {
  norvtest::LocalNameServer silent({}, true /* silent */);
  ASSERT_FALSE(silent.Address().empty());
  {
    Resolver bounded(&mux, &answers);
    ASSERT_EQ(0, bounded.SetServer(silent.Address().c_str()));
    for (unsigned i = 0; i < Resolver::max_lookups; i++)
      ASSERT_EQ(0, bounded.Start(IPAddr(10, 0, 0, static_cast<int>(i)))) << i;
    errno = 0;
    EXPECT_EQ(-1, bounded.Start(IPAddr(10, 0, 1, 0)));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, bounded.Start(IPAddr(10, 0, 0, 5))) << "joins one in flight";
    EXPECT_EQ(Resolver::max_lookups, bounded.InFlight());
  }
  EXPECT_TRUE(answers.heard.empty()) << "heard from a resolver that went";
}

TEST(ResolverServer, TakesAnIPv4AddressAndAPort) {
  static const struct {
    const char* text;
    int rc;
    const char* server;
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1:53"},
      {"10.1.2.3:5353", 0, "10.1.2.3:5353"},
      {"192.0.2.1:65535", 0, "192.0.2.1:65535"},
      {"", -1, "old"},
      {"localhost", -1, "old"},
      {"10.1.2", -1, "old"},
      {"::1", -1, "old"},
      {"127.0.0.1:", -1, "old"},
      {"127.0.0.1:0", -1, "old"},
      {"127.0.0.1:65536", -1, "old"},
      {"127.0.0.1:53x", -1, "old"},
      {"127.0.0.1:-53", -1, "old"},
      {"127.0.0.1:000000053", -1, "old"},
  };
  for (const auto& c : cases) {
    String server("old");
    EXPECT_EQ(c.rc, Resolver::ParseServer(c.text, server)) << c.text;
    EXPECT_STREQ(c.server, server.Chars()) << c.text;
  }
}

}  // namespace
