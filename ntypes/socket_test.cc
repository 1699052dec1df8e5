/*
 * Exercises Socket over real loopback connections, checking both the answers of its calls and the
 * state of the descriptors underneath. Most tests start from a connected client and server pair
 * and drive both ends from one thread, which works as long as the kernel can hold the data in
 * flight. Where it cannot, a second thread drains the peer. The remaining tests build their own
 * sockets for connect failures, error translation and fatal misuse.
 */
#include "ntypes/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The monotonic clock keeps measured intervals right when the wall clock is set during a test.
double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// O_NONBLOCK is a file status flag, read with F_GETFL, while close-on-exec is a descriptor flag,
// read with F_GETFD.
Boolean IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
Boolean IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listener on an ephemeral loopback port, and one connection through it:
// `client` connected, `server` its accepted end.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bind replaces port 0 with the port the system picked, so it must precede Connect. The
    // blocking Connect returns before Accept is called because the kernel completes the handshake
    // for a listening socket.
    ASSERT_EQ(0, listener.Bind(port, 16, LOCALHOST));
    ASSERT_GT(port, 0);
    ASSERT_EQ(0, client.Connect(LOCALHOST, port));
    ASSERT_EQ(&server, listener.Accept(&server));
  }

  // Reads from `from` until `size` bytes have come or a read fails.
  static std::string ReadExactly(Socket& from, size_t size) {
    std::string got;
    unsigned char buffer[65536];
    // A stream may deliver one write in several pieces, hence the loop. A read may also bring more
    // than was still wanted, so the result can exceed `size`; after a failed read it is shorter.
    // An answer of 0 appends nothing and tries again.
    while (got.size() < size) {
      int n = from.Read(buffer, sizeof buffer);
      if (n < 0) break;
      got.append(reinterpret_cast<char*>(buffer), n);
    }
    return got;
  }

  Socket listener, client, server;
  int port = 0;
};

TEST_F(SocketTest, BindAcceptAndConnectMakeWorkingCloseOnExecSockets) {
  EXPECT_TRUE(listener.IsListening());
  EXPECT_EQ(LOCALHOST, listener.GetSockName());
  EXPECT_EQ(LOCALHOST, server.address);
  EXPECT_TRUE(server.IsBlocking());
  EXPECT_TRUE(server.IsConnected());
  EXPECT_FALSE(listener.IsConnected());
  for (int fd : {listener.GetFD(), client.GetFD(), server.GetFD()}) {
    EXPECT_TRUE(IsCloseOnExec(fd)) << fd;
  }

  // Without a socket to fill, Accept makes one that the caller owns.
  Socket second;
  ASSERT_EQ(0, second.Connect(LOCALHOST, port));
  Socket* accepted = listener.Accept(nullptr);
  ASSERT_NE(nullptr, accepted);
  EXPECT_TRUE(IsCloseOnExec(accepted->GetFD()));
  EXPECT_EQ(3, second.Write(reinterpret_cast<const unsigned char*>("abc"), 3));
  EXPECT_EQ("abc", ReadExactly(*accepted, 3));
  delete accepted;
}

TEST_F(SocketTest, BlockingTransfersInBothDirections) {
  EXPECT_EQ(5, client.Write(ConstString("hello")));
  EXPECT_EQ("hello", ReadExactly(server, 5));

  EXPECT_EQ(6, server.WriteV2(ConstString("abc"), ConstString("def")));
  // The text starts with 2 characters and 6 are on their way, so the loop ends at 8. ReadString
  // appends and may bring only part of them per call.
  String text("> ");
  while (text.Len() < 8) ASSERT_EQ(0, client.ReadString(text, 4095));
  EXPECT_EQ("> abcdef", std::string(text.Chars(), text.Len()));

  // One gather read fills both buffers once all seven bytes are there.
  EXPECT_EQ(7, client.Write(ConstString("1234567")));
  // A read takes whatever has arrived, so the test waits until the kernel reports all 7 bytes
  // queued, for up to 1000 rounds of about a millisecond.
  int queued = 0;
  for (int tries = 0; tries < 1000 && queued < 7; tries++) {
    ASSERT_EQ(0, ioctl(server.GetFD(), FIONREAD, &queued));
    if (queued < 7) usleep(1000);
  }
  unsigned char first[3], second[4];
  EXPECT_EQ(7, server.ReadV2(first, 3, second, 4));
  EXPECT_EQ("123", std::string(reinterpret_cast<char*>(first), 3));
  EXPECT_EQ("4567", std::string(reinterpret_cast<char*>(second), 4));
}

TEST_F(SocketTest, NonBlockingReadsAnswerZeroThenEndOfStream) {
  ASSERT_EQ(0, server.NonBlock());
  EXPECT_TRUE(IsNonBlocking(server.GetFD()));
  unsigned char buffer[16];
  EXPECT_EQ(0, server.Read(buffer, sizeof buffer));
  EXPECT_EQ(Socket::error_would_block, server.GetError());

  String text("kept");
  EXPECT_EQ(0, server.ReadString(text, 4095));
  EXPECT_EQ("kept", std::string(text.Chars(), text.Len()));

  EXPECT_EQ(2, client.Write(ConstString("hi")));
  int got = 0;
  // Delivery takes a moment even on loopback, and until then each read answers 0, so the test
  // retries.
  for (int tries = 0; tries < 1000 && got == 0; tries++) {
    got = server.Read(buffer, sizeof buffer);
    if (got == 0) usleep(1000);
  }
  EXPECT_EQ(2, got);

  client.Close();
  int result = 0;
  // Reads answer 0 until the close reaches this end; then the end of the stream turns the answer
  // into -1, which stops the loop.
  for (int tries = 0; tries < 1000 && result == 0; tries++) {
    result = server.Read(buffer, sizeof buffer);
    if (result == 0) usleep(1000);
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(Socket::error_closed, server.GetError());
}

TEST_F(SocketTest, BlockingReadGivesUpWhenItsTimeoutRunsOut) {
  server.read_timeout = 1;
  unsigned char buffer[16];
  double start = Now();
  EXPECT_EQ(-1, server.Read(buffer, sizeof buffer));
  double took = Now() - start;
  EXPECT_EQ(Socket::error_timeout, server.GetError());
  // The bounds lie well around the one-second timeout: an immediate failure is caught, while a
  // slow machine still passes.
  EXPECT_GE(took, 0.5);
  EXPECT_LE(took, 10.0);
  // The descriptor is blocking again after the guarded call.
  EXPECT_FALSE(IsNonBlocking(server.GetFD()));

  // Data that is there is read at once, timeout or not.
  EXPECT_EQ(2, client.Write(ConstString("ok")));
  EXPECT_EQ(2, server.Read(buffer, sizeof buffer));
}

TEST_F(SocketTest, BlockingWriteGivesUpWhenThePeerNeverReads) {
  client.write_timeout = 1;
  // 64 << 20 is 67108864 bytes, meant to exceed what the kernel buffers while nobody reads. Some
  // bytes do leave, yet the answer is -1 and not a partial count.
  std::vector<unsigned char> data(64 << 20, 'x');
  double start = Now();
  EXPECT_EQ(-1, client.Write(data.data(), data.size()));
  double took = Now() - start;
  EXPECT_EQ(Socket::error_timeout, client.GetError());
  EXPECT_GE(took, 0.5);
  EXPECT_LE(took, 20.0);
}

// Every whole-write form on a blocking socket delivers all its bytes, in
// order, while the peer drains them in another thread.
TEST_F(SocketTest, BlockingWritesAreNeverPartial) {
  const size_t size = 8 << 20;
  std::string data(size, 0);
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0 but
  // byte 256 is 1, and misplaced blocks show up.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + i / 251);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  enum { plain, two, vector, forms };
  for (int form = plain; form < forms; form++) {
    SCOPED_TRACE(form);
    std::string received;
    // The reader must be running before the blocking write starts, or the write could wait forever
    // on full buffers. `received` may be examined only after the join.
    std::thread reader([&] { received = ReadExactly(server, size); });
    int written = -1;
    if (form == plain) {
      written = client.Write(bytes, size);
    } else if (form == two) {
      written = client.WriteV2(bytes, 1000, bytes + 1000, size - 1000);
    } else {
      // The lengths are 10, 0, 4194304 and 4194294, together 8388608. The empty piece checks that
      // a zero length neither stops the write nor shifts what follows.
      iovec pieces[4] = {{const_cast<unsigned char*>(bytes), 10},
                         {const_cast<unsigned char*>(bytes + 10), 0},
                         {const_cast<unsigned char*>(bytes + 10), size / 2},
                         {const_cast<unsigned char*>(bytes + 10 + size / 2),
                          size - 10 - size / 2}};
      written = client.WriteV(pieces, 4);
    }
    reader.join();
    EXPECT_EQ(static_cast<int>(size), written);
    EXPECT_TRUE(received == data) << "received " << received.size();
  }
}

TEST_F(SocketTest, NonBlockingWriteMakesOneAttempt) {
  ASSERT_EQ(0, client.NonBlock());
  std::vector<unsigned char> data(64 << 20, 'x');
  int written = client.Write(data.data(), data.size());
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int>(data.size()));
  // The peer reads nothing, yet the kernel may still make room after a
  // call returns (loopback delivers what was queued a little later, and
  // the window grows), so the next call may take a little more. Each call
  // takes what fits at once and never waits; once nothing fits, it answers
  // 0 and would-block.
  int calls = 1;
  while (written > 0 && calls < 1000) {
    written = client.Write(data.data(), data.size());
    EXPECT_LT(written, static_cast<int>(data.size()));
    calls++;
  }
  EXPECT_EQ(0, written) << calls << " calls";
  EXPECT_EQ(Socket::error_would_block, client.GetError());
}

TEST_F(SocketTest, WritingToAVanishedPeerFailsWithoutASignal) {
  server.Close();
  int result = 0;
  // The first write can still succeed, since the peer's refusal comes back only afterwards; later
  // ones then fail. A raised SIGPIPE would by default end the whole test process.
  for (int i = 0; i < 1000 && result >= 0; i++) {
    result = client.Write(ConstString("ping"));
    usleep(1000);
  }
  EXPECT_EQ(-1, result);
}

TEST(Socket, ConnectFailuresAndModes) {
  // A port that nobody listens on: bind one, note it, close it.
  int port = 0;
  {
    Socket probe;
    ASSERT_EQ(0, probe.Bind(port, 1, LOCALHOST));
  }
  Socket refused;
  EXPECT_EQ(-1, refused.Connect(LOCALHOST, port));
  // A failed Connect closes its descriptor, so none is left.
  EXPECT_EQ(-1, refused.GetFD());

  Socket listener, pending;
  port = 0;
  ASSERT_EQ(0, listener.Bind(port, 4, LOCALHOST));
  ASSERT_EQ(0, pending.NonBlock());
  EXPECT_EQ(0, pending.Connect(LOCALHOST, port));

  // The mode outlives the descriptor: the next one is non-blocking too.
  pending.Close();
  EXPECT_EQ(-1, pending.GetFD());
  EXPECT_EQ(-1, pending.Close());
  ASSERT_EQ(0, pending.Create());
  EXPECT_TRUE(IsNonBlocking(pending.GetFD()));
  EXPECT_TRUE(IsCloseOnExec(pending.GetFD()));
  ASSERT_EQ(0, pending.Block());
  EXPECT_FALSE(IsNonBlocking(pending.GetFD()));
}

// Each row gives the mode, the call's kind, result and errno, then the expected answer and code;
// code -1 leaves the code unchecked. EAGAIN appears in both modes because it answers 0 only on a
// non-blocking socket. Kind 2 is neither read nor write.
TEST(Socket, TranslateErrorReadsCallResults) {
  static const struct {
    Boolean blocking;
    int kind, result, error_number;
    int answer, code;
  } cases[] = {
      {1, Socket::transfer_read, 0, 0, -1, Socket::error_closed},
      {1, Socket::transfer_write, 0, 0, 0, -1},
      {1, Socket::transfer_read, 17, 0, 17, -1},
      {0, Socket::transfer_read, -1, EAGAIN, 0, Socket::error_would_block},
      {1, Socket::transfer_read, -1, EAGAIN, -1, Socket::error_would_block},
      {1, Socket::transfer_write, -1, EINTR, 0, Socket::error_interrupted},
      {0, Socket::transfer_write, -1, EPIPE, -1, Socket::error_other},
      {1, Socket::transfer_read, -1, ENODATA, -1, Socket::error_closed},
      {1, Socket::transfer_read, -1, EMFILE, -1, Socket::error_no_descriptor},
      {1, 2, 5, 0, -1, Socket::error_other},
  };
  for (const auto& c : cases) {
    Socket socket;
    if (!c.blocking) {
      ASSERT_EQ(0, socket.NonBlock());
    }
    // Set after NonBlock, whose system calls may change errno, and right before the call that
    // reads it.
    errno = c.error_number;
    int answer = socket.TranslateError(
        static_cast<Socket::TransferType>(c.kind), c.result);
    EXPECT_EQ(c.answer, answer) << c.kind << " " << c.result << " " << c.error_number;
    if (c.code >= 0) {
      EXPECT_EQ(c.code, socket.GetError()) << c.error_number;
    }
  }
}

// EXPECT_DEATH runs its statement in a child process, so the sockets here survive each abort.
TEST(SocketDeathTest, MisuseIsFatal) {
  Socket udp(Socket::proto_udp, -1);
  int port = 0;
  EXPECT_DEATH(udp.Bind(port, 1, LOCALHOST), "ASSERT FAILED at socket:");
  Socket none;
  EXPECT_DEATH(none.Accept(nullptr), "ASSERT FAILED at socket:");
  EXPECT_DEATH(none.SetKeepAlive(1), "ASSERT FAILED at socket:");
  Socket made;
  ASSERT_EQ(0, made.Create());
  EXPECT_DEATH(made.Create(), "ASSERT FAILED at socket:");
}

}  // namespace
