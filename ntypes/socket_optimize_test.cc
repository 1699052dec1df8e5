/*
 * Runs the probe, then accepts one loopback connection and compares what Socket reports with what
 * fcntl and getsockopt say of the same descriptor. SocketOptimize comes first because it sets the
 * static flags checked or relied on afterwards. Each of its three verdicts is acceptable.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "ntypes/socket.h"

namespace {

// Whatever the probe concludes, Accept must then tell the truth about the
// accepted socket's mode, and the Nagle flag must match what the system did.
TEST(SocketOptimize, ConclusionMatchesWhatAcceptDelivers) {
  std::string verdict = SocketOptimize();
  ASSERT_TRUE(verdict == "Can inherit non-block using ioctl(FIONBIO)" ||
              verdict == "Can inherit non-block using fcntl" ||
              verdict == "No socket optimisations possible")
      << verdict;

  Socket listener;
  int port = 0;
  // NonBlock makes the descriptor that Nagle requires.
  ASSERT_EQ(0, listener.NonBlock());
  ASSERT_EQ(0, listener.Nagle(0));
  ASSERT_EQ(0, listener.Bind(port, 4, LOCALHOST));
  Socket client;
  ASSERT_EQ(0, client.Connect(LOCALHOST, port));
  struct pollfd ready = {listener.GetFD(), POLLIN, 0};
  // A non-blocking listener does not wait in Accept, so the connection must be pending before the
  // call.
  ASSERT_EQ(1, poll(&ready, 1, 10000));
  Socket* accepted = listener.Accept(nullptr);
  ASSERT_NE(nullptr, accepted);

  Boolean really_blocking = (fcntl(accepted->GetFD(), F_GETFL) & O_NONBLOCK) == 0;
  EXPECT_EQ(really_blocking, accepted->IsBlocking()) << verdict;
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(0, getsockopt(accepted->GetFD(), IPPROTO_TCP, TCP_NODELAY, &nodelay,
                          &length));
  EXPECT_EQ(nodelay != 0, Socket::NAGLE_INHERITED != 0);
  delete accepted;
}

}  // namespace
