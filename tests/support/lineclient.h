#ifndef TESTS_SUPPORT_LINECLIENT_H
#define TESTS_SUPPORT_LINECLIENT_H

// A raw TCP client of the line protocol, for tests that talk to a real
// daemon over the loopback interface. It knows nothing of the protocol but
// lines: the test writes exactly the bytes it means and reads what comes
// back. Every read has a timeout, so a daemon that stays silent fails the
// test that waits rather than hanging the run; timeouts bound hangs and never
// measure speed.

#include <string>

namespace norvtest {

class LineClient {
 public:
  // What ReadLine answers when no complete line came in time, or when the
  // daemon closed the connection first.
  static const char* const kTimeout;  // "<timeout>"
  static const char* const kClosed;   // "<closed>"

  LineClient() {}
  ~LineClient() { Close(); }

  // Connects to 127.0.0.1:port; with `from`, binds the local end to that
  // loopback address first (any of 127.0.0.0/8), so a test can come from
  // an address other than 127.0.0.1. True on success.
  // With `to`, connects to that loopback address instead of 127.0.0.1; an
  // IPv6 one ("::1", "::ffff:127.0.0.1") over IPv6, where `from` must be
  // an IPv6 one too ("::ffff:127.0.0.2").
  bool Connect(int port, const std::string& from = "",
               const std::string& to = "");

  // Sends all bytes, waiting at most timeout_ms for room. True when all went.
  bool Send(const std::string& bytes, int timeout_ms = 10000);

  // The next line without its newline, kTimeout or kClosed.
  std::string ReadLine(int timeout_ms = 10000);

  // Sends the line and a newline, then reads one line.
  std::string Request(const std::string& line, int timeout_ms = 10000);

  // Sends the request of a "list" or "display" and reads the whole answer:
  // the first line, and when it reads "1 n", the n lines after it, each
  // ended by a newline. A short answer ends with kTimeout or kClosed.
  std::string RequestBody(const std::string& line, int timeout_ms = 10000);

  // Reads until the daemon closes the connection, discarding what comes.
  // True when it closed (end of stream or reset) within timeout_ms.
  bool WaitForClose(int timeout_ms = 10000);

  // Sets SO_RCVBUF; call before Connect to shape the window a slow reader
  // offers.
  void SetReceiveBuffer(int bytes) { rcvbuf = bytes; }

  void Close();
  int Descriptor() const { return fd; }

 private:
  bool ConnectV6(int port, const std::string& from, const std::string& to);

  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Reads what is there into pending, waiting at most timeout_ms. 1 when
  // bytes came, 0 on timeout, -1 when the peer closed or failed.
  int Fill(int timeout_ms);

  int fd = -1;
  int rcvbuf = 0;
  std::string pending;
};

}  // namespace norvtest

#endif
