/*
 * Keeps one non-blocking TCP socket and a buffer of bytes received but not yet handed out. Fill is
 * the single place that reads the socket into that buffer; ReadLine cuts lines from it, and
 * Request and RequestBody pair a Send with such reads. Connect must succeed before anything can be
 * exchanged, and a failed Connect leaves the client closed.
 */
#include "tests/support/lineclient.h"

#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace norvtest {

const char* const LineClient::kTimeout = "<timeout>";
const char* const LineClient::kClosed = "<closed>";

namespace {

// What is left of a deadline, never negative.
int Left(long long deadline) {
  long long left = deadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool LineClient::Connect(int port, const std::string& from,
                         const std::string& to) {
  // Drops an earlier connection along with its unread bytes, so an old answer cannot be taken for
  // one from the new connection.
  Close();
  if (to.find(':') != std::string::npos) return ConnectV6(port, from, to);
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set before connect because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!from.empty()) {
    // The port stays zero, so the kernel picks the local one.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!to.empty() && inet_pton(AF_INET, to.c_str(), &addr.sin_addr) != 1) {
    Close();
    return false;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  // Sends and reads below wait with poll, never in the call itself.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

bool LineClient::ConnectV6(int port, const std::string& from,
                           const std::string& to) {
  fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!from.empty()) {
    sockaddr_in6 local = {};
    local.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  if (inet_pton(AF_INET6, to.c_str(), &addr.sin6_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

bool LineClient::Send(const std::string& bytes, int timeout_ms) {
  if (fd < 0) return false;
  long long deadline = NowMs() + timeout_ms;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would by
    // default end the whole test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return false;
    pollfd p = {fd, POLLOUT, 0};
    // On a false return part of the bytes may already have gone out.
    if (poll(&p, 1, Left(deadline)) <= 0) return false;
  }
  return true;
}

int LineClient::Fill(int timeout_ms) {
  if (fd < 0) return -1;
  pollfd p = {fd, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready == 0) return 0;
  // An interrupted wait counts as "nothing yet", which lets the callers' loops retry against their
  // own deadline.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    pending.append(buf, n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

std::string LineClient::ReadLine(int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    // The buffer is searched before the socket: if "a\nb\n" arrives at once, this call returns "a"
    // and the next returns "b" without reading. Complete lines therefore still come out after the
    // peer has closed.
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    int left = Left(deadline);
    int got = Fill(left);  // a zero timeout still takes what is there
    if (got < 0) return kClosed;
    // Fill may answer 0 early after a signal, so only a 0 from a wait with no time left is a
    // timeout.
    if (got == 0 && left == 0) return kTimeout;
  }
}

std::string LineClient::Request(const std::string& line, int timeout_ms) {
  if (!Send(line + "\n", timeout_ms)) return kClosed;
  return ReadLine(timeout_ms);
}

std::string LineClient::RequestBody(const std::string& line, int timeout_ms) {
  if (!Send(line + "\n", timeout_ms)) return kClosed;
  std::string first = ReadLine(timeout_ms);
  std::string body = first + "\n";
  // For "1 2" the count is 2 and two more lines are read, each with its own timeout_ms. Any other
  // first line is the whole answer.
  if (first.size() < 3 || first.compare(0, 2, "1 ") != 0) return body;
  int count = std::atoi(first.c_str() + 2);
  for (int i = 0; i < count; i++) {
    std::string next = ReadLine(timeout_ms);
    if (next == kTimeout || next == kClosed) return body + next;
    body += next + "\n";
  }
  return body;
}

bool LineClient::WaitForClose(int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    // Cleared on every pass, so a peer that keeps sending cannot grow the buffer; lines received
    // earlier are lost too.
    pending.clear();
    int left = Left(deadline);
    int got = Fill(left);
    if (got < 0) return true;
    if (got == 0 && left == 0) return false;
  }
}

// Can be called repeatedly, since fd is -1 after the first call.
void LineClient::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  pending.clear();
}

}  // namespace norvtest
