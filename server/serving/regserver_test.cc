#include "server/serving/regserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntypes/iopollmux.h"
#include "ntypes/ntime.h"
#include "ntypes/process.h"
#include "tests/support/daemon.h"

namespace {

// A listener whose clients go no further than the limits on connections:
// it counts the readinesses it is called for and the clients it accepted,
// and turns each away, so that no admission or connection is needed.
class CountingServer : public RegServer {
 public:
  void Read() override {
    reads++;
    RegServer::Read();
  }
  int reads = 0;
  int accepted = 0;

 protected:
  Boolean Room(IPAddr, unsigned) override {
    accepted++;
    return 0;
  }
};

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the daemon's end of the connection was closed: the client reads
// its end within a bound.
bool SeesClose(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  char byte;
  return read(fd, &byte, 1) <= 0;
}

// The daemon's lines on standard error go to a file for the test, and
// every descriptor the process may have is taken, the way a daemon with
// as many clients as its limit on open files finds itself.
class OutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    mx = new IOPollMux(static_cast<int>(ProcessMaxfdAvailable()));
    char path[] = "/tmp/regserver_test_err.XXXXXX";
    int log = mkstemp(path);
    ASSERT_GE(log, 0);
    err_path = path;
    saved_err = dup(2);
    dup2(log, 2);
    close(log);
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  }
  void TearDown() override {
    Release();
    dup2(saved_err, 2);
    close(saved_err);
    unlink(err_path.c_str());
    for (int fd : clients) close(fd);
    delete mx;
    mx = nullptr;
  }
  // From here the process can open nothing: every descriptor below the
  // lowest free one is in use, and the soft limit is set to it.
  void TakeEveryDescriptor() {
    int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &full));
  }
  void Release() { setrlimit(RLIMIT_NOFILE, &saved); }
  // The lines written so far that hold `part`.
  int LinesWith(const std::string& part) {
    std::string text = norvtest::ReadFile(err_path);
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
      n++;
    return n;
  }

  std::string err_path;
  int saved_err = -1;
  struct rlimit saved;
  std::vector<int> clients;
};

// Each waiting client is closed at once, through the spare descriptor, and
// the daemon says so in one warning a second, not one per client.
TEST_F(OutOfDescriptors, WaitingClientsAreClosedAtOnceAndOneLineASecondSaysSo) {
  CountingServer server;
  int port = 0;
  ASSERT_EQ(0, server.Listen(port, LOCALHOST));
  const int knocking = 20;
  for (int i = 0; i < knocking; i++) {
    clients.push_back(ConnectTo(port));
    ASSERT_GE(clients.back(), 0);
  }
  TakeEveryDescriptor();
  unsigned first = Time::MonotonicSeconds();
  for (int i = 0; i < knocking; i++) server.Read();
  unsigned last = Time::MonotonicSeconds();
  Release();
  EXPECT_EQ(0, server.accepted) << "no client got as far as the limits";
  for (int i = 0; i < knocking; i++) EXPECT_TRUE(SeesClose(clients[i])) << i;
  int lines = LinesWith("turned away a new connection at once");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(last - first) + 1);
  EXPECT_EQ(lines, LinesWith("RLIMIT_NOFILE) in use"));
  EXPECT_EQ(lines, LinesWith("Raise LimitNOFILE="));
  // With descriptors again, the next client is accepted as usual.
  clients.push_back(ConnectTo(port));
  server.Read();
  EXPECT_EQ(1, server.accepted);
}

// Without even the spare, the listener is not watched for a while: the
// loop does not spin on a readiness it cannot clear, the client waits in
// the backlog, and once the rest is over it is accepted.
TEST_F(OutOfDescriptors, WithoutTheSpareTheListenerRestsInsteadOfSpinning) {
  int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(0, bind(listening, reinterpret_cast<struct sockaddr*>(&local),
                    sizeof local));
  ASSERT_EQ(0, listen(listening, 8));
  ASSERT_EQ(0, getsockname(listening,
                           reinterpret_cast<struct sockaddr*>(&local),
                           &length));
  int port = ntohs(local.sin_port);
  clients.push_back(ConnectTo(port));
  ASSERT_GE(clients.back(), 0);
  // The sanitizers' check of an object's type needs a pipe the first time
  // it meets the type: it meets it here, while descriptors are free.
  {
    CountingServer warm;
    warm.NextDeadline();
  }
  TakeEveryDescriptor();
  // Made with the table full, it has no spare.
  CountingServer server;
  ASSERT_EQ(0, server.Adopt(listening, port, LOCALHOST));
  mx->Register(server.GetFD(), IOMultiplexer::event_read, &server);

  server.Read();
  Release();
  EXPECT_EQ(1, LinesWith("cannot take new connections for now"));
  int rest = server.NextDeadline();
  EXPECT_GE(rest, 0);
  EXPECT_LE(rest, RegServer::pause_ms);
  // Only the end of the rest watches the listener again, however long the
  // loop waits: the waiting client does not wake it.
  mx->Poll(0, 50);
  EXPECT_EQ(1, server.reads) << "the loop was called for the listener again";
  EXPECT_EQ(0, server.accepted);

  long long until = Time::MonotonicMs() + RegServer::pause_ms;
  while (Time::MonotonicMs() <= until) norvtest::SleepMs(10);
  server.Expire();
  EXPECT_EQ(-1, server.NextDeadline());
  mx->Poll(5, 0);
  EXPECT_EQ(2, server.reads);
  EXPECT_EQ(1, server.accepted);
  EXPECT_TRUE(SeesClose(clients[0]));
}

}  // namespace
