// The multiplexer contract, held by both implementations: the poll(2) one
// the loop was first written on and the epoll(7) one that the daemon runs
// on.

#include "ntypes/iopollmux.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ntypes/ioepollmux.h"
#include "ntypes/ioworker.h"

namespace {

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Appends "<name><R|W|X>" to a shared log for every call. Optional actions
// run inside the callback: clear another worker's registrations, or drop its
// own write registration after writing.
class Recorder : public IOWorker {
 public:
  Recorder(IOMultiplexer* mux, int fd, char name, std::string* log)
      : mux(mux), fd(fd), name(name), log(log) {}
  void Read() override { Note('R'); }
  void Write() override {
    Note('W');
    if (write_once) mux->Register(fd, IOMultiplexer::event_write, nullptr);
  }
  void Except() override { Note('X'); }

  IOMultiplexer* mux;
  int fd;
  char name;
  std::string* log;
  bool write_once = false;
  int clear_fd = -1;  // unregistered (read and write) on the first callback

 private:
  void Note(char what) {
    *log += name;
    *log += what;
    if (clear_fd >= 0) {
      mux->Register(clear_fd, IOMultiplexer::event_read, nullptr);
      mux->Register(clear_fd, IOMultiplexer::event_write, nullptr);
      clear_fd = -1;
    }
  }
};

// Socket pairs whose first ends are registered; the second ends play the
// peer. Everything is closed in TearDown.
template <class Mux>
class PollMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++)
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair[i]));
  }
  void TearDown() override {
    for (int i = 0; i < 2; i++)
      for (int fd : pair[i])
        if (fd >= 0) close(fd);
  }
  void MakeReadable(int i) { ASSERT_EQ(1, write(pair[i][1], "x", 1)); }
  void HangUp(int i) {
    close(pair[i][1]);
    pair[i][1] = -1;
  }

  Mux mux{1024};
  int pair[2][2] = {{-1, -1}, {-1, -1}};
  std::string log;
};

typedef ::testing::Types<IOPollMux, IOEpollMux> Multiplexers;
TYPED_TEST_SUITE(PollMuxTest, Multiplexers);

TYPED_TEST(PollMuxTest, WritesBeforeReadingADescriptorReadyBothWays) {
  int fd = this->pair[0][0];
  Recorder w(&this->mux, fd, 'a', &this->log);
  w.write_once = true;
  this->mux.Register(fd, IOMultiplexer::event_read, &w);
  this->mux.Register(fd, IOMultiplexer::event_write, &w);
  this->MakeReadable(0);
  this->mux.Poll(1, 0);
  EXPECT_EQ("aW", this->log);
  this->mux.Poll(1, 0);
  EXPECT_EQ("aWaR", this->log);
}

TYPED_TEST(PollMuxTest, HangUpGoesToTheExceptorElseTheReader) {
  // A hang-up goes to the exception worker when there is one, else to the
  // reader, which then sees the end of the stream.
  for (bool with_exceptor : {false, true}) {
    SCOPED_TRACE(with_exceptor);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, this->pair[1]));
    int fd = this->pair[1][0];
    this->log.clear();
    Recorder w(&this->mux, fd, 'a', &this->log);
    this->mux.Register(fd, IOMultiplexer::event_read, &w);
    if (with_exceptor) this->mux.Register(fd, IOMultiplexer::event_except, &w);
    this->MakeReadable(1);
    this->mux.Poll(1, 0);
    this->HangUp(1);
    this->mux.Poll(1, 0);
    EXPECT_EQ(with_exceptor ? "aRaX" : "aRaR", this->log);
    this->mux.Register(fd, IOMultiplexer::event_read, nullptr);
    this->mux.Register(fd, IOMultiplexer::event_except, nullptr);
    close(fd);
    this->pair[1][0] = -1;
  }
}

TYPED_TEST(PollMuxTest, ACallbackThatClearsAnotherPreventsItsCall) {
  int low = this->pair[0][0], high = this->pair[1][0];
  ASSERT_LT(low, high);
  Recorder a(&this->mux, low, 'a', &this->log), b(&this->mux, high, 'b', &this->log);
  a.clear_fd = high;
  this->mux.Register(low, IOMultiplexer::event_read, &a);
  this->mux.Register(high, IOMultiplexer::event_read, &b);
  this->MakeReadable(0);
  this->MakeReadable(1);
  this->mux.Poll(1, 0);
  EXPECT_EQ("aR", this->log);
}

// Deletes itself from inside its callback, as a connection does when its
// peer goes away.
class SelfDeleting : public IOWorker {
 public:
  SelfDeleting(IOMultiplexer* mux, int fd, int* calls)
      : mux(mux), fd(fd), calls(calls) {
    mux->Register(fd, IOMultiplexer::event_read, this);
  }
  ~SelfDeleting() override {
    mux->Register(fd, IOMultiplexer::event_read, nullptr);
  }
  void Read() override {
    ++*calls;
    delete this;
  }
  IOMultiplexer* mux;
  int fd;
  int* calls;
};

TYPED_TEST(PollMuxTest, AWorkerMayDeleteItselfInItsCallback) {
  int calls = 0;
  new SelfDeleting(&this->mux, this->pair[0][0], &calls);
  this->MakeReadable(0);
  this->mux.Poll(1, 0);
  this->mux.Poll(0, 0);
  EXPECT_EQ(1, calls);
}

TEST(PollMux, SleepsForTheTimeoutWithNothingRegistered) {
  // Generous bounds: the point is the unit of each argument, not accuracy.
  static const struct {
    int seconds, milliseconds;
    double least, most;
  } cases[] = {
      {0, 0, 0.0, 2.0},
      {0, 600, 0.4, 10.0},
      {1, 0, 0.8, 10.0},
  };
  IOPollMux mux(16);
  for (const auto& c : cases) {
    double start = Now();
    mux.Poll(c.seconds, c.milliseconds);
    double took = Now() - start;
    EXPECT_GE(took, c.least) << c.seconds << "s " << c.milliseconds << "ms";
    EXPECT_LE(took, c.most) << c.seconds << "s " << c.milliseconds << "ms";
  }
}

TEST(PollMux, WaitsForTheTimeoutWhenNothingIsReady) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::string log;
  IOPollMux mux(1024);
  Recorder w(&mux, fds[0], 'a', &log);
  mux.Register(fds[0], IOMultiplexer::event_read, &w);
  double start = Now();
  mux.Poll(0, 600);
  double took = Now() - start;
  EXPECT_EQ("", log);
  EXPECT_GE(took, 0.4);
  EXPECT_LE(took, 10.0);
  close(fds[0]);
  close(fds[1]);
}

TEST(PollMuxDeathTest, RegisteringOutsideTheTableIsFatal) {
  IOPollMux mux(8);
  IOWorker w;
  mux.Register(7, IOMultiplexer::event_read, &w);
  mux.Register(7, IOMultiplexer::event_read, nullptr);
  EXPECT_DEATH(mux.Register(8, IOMultiplexer::event_read, &w),
               "ASSERT FAILED at iopollmux:");
  EXPECT_DEATH(mux.Register(-1, IOMultiplexer::event_write, &w),
               "ASSERT FAILED at iopollmux:");
}

}  // namespace
