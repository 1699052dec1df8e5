// What only the epoll multiplexer can get wrong: more ready descriptors than
// one wait brings back, and registrations that come and go between waits.
// The contract it shares with IOPollMux is tested in iopollmux_test.cc.

#include "ntypes/ioepollmux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "ntypes/ioworker.h"

namespace {

// Records the descriptors of its Read calls, and reads the byte so that the
// descriptor is no longer ready.
class Drain : public IOWorker {
 public:
  Drain(int fd, std::vector<int>* calls) : fd(fd), calls(calls) {}
  void Read() override {
    char byte;
    ASSERT_EQ(1, read(fd, &byte, 1));
    calls->push_back(fd);
  }
  int fd;
  std::vector<int>* calls;
};

class EpollMuxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < workers.size(); i++)
      mux.Register(workers[i]->fd, IOMultiplexer::event_read, nullptr);
    for (int fd : fds) close(fd);
    for (Drain* w : workers) delete w;
  }
  // A socket pair whose first end gets a Drain; answers the other end.
  int AddReader() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
    workers.push_back(new Drain(pair[0], &calls));
    mux.Register(pair[0], IOMultiplexer::event_read, workers.back());
    return pair[1];
  }

  IOEpollMux mux{1024};
  std::vector<int> fds;
  std::vector<Drain*> workers;
  std::vector<int> calls;
};

TEST_F(EpollMuxTest, MoreReadyThanOneBatchAreAllServedInLaterCalls) {
  const int count = IOEpollMux::batch + 30;
  std::vector<int> peers;
  for (int i = 0; i < count; i++) {
    int peer = AddReader();
    ASSERT_GE(peer, 0) << i;
    peers.push_back(peer);
  }
  for (int peer : peers) ASSERT_EQ(1, write(peer, "x", 1));

  mux.Poll(1, 0);
  ASSERT_EQ(static_cast<size_t>(IOEpollMux::batch), calls.size());
  for (size_t i = 1; i < calls.size(); i++)
    EXPECT_LT(calls[i - 1], calls[i]) << "in descriptor order";
  mux.Poll(1, 0);
  EXPECT_EQ(static_cast<size_t>(count), calls.size());
  mux.Poll(0, 0);
  EXPECT_EQ(static_cast<size_t>(count), calls.size()) << "each read once";
}

TEST_F(EpollMuxTest, ADescriptorWatchedAgainReportsWhatIsPendingThen) {
  int peer = AddReader();
  ASSERT_GE(peer, 0);
  Drain* w = workers.back();
  ASSERT_EQ(1, write(peer, "x", 1));
  mux.Register(w->fd, IOMultiplexer::event_read, nullptr);
  mux.Poll(0, 0);
  EXPECT_TRUE(calls.empty()) << "unregistered: not called";
  mux.Register(w->fd, IOMultiplexer::event_read, w);
  mux.Poll(1, 0);
  EXPECT_EQ(std::vector<int>{w->fd}, calls);
}

}  // namespace
