// The connections of the loads: a non-blocking TCP socket, with TLS over
// it when the load was given the authorities to believe (--tls-ca).
//
// TLS goes through the project's own TlsSocket, the one its clients use,
// so that a TLS load costs this side what it costs any client. Plain
// connections read and write the descriptor directly, with no layer
// between, so that their figures compare with every other plain load.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench/regbench.h"
#include "ntypes/conststring.h"
#include "ntypes/string.h"
#include "ntypes/tlssocket.h"

namespace regbench {

namespace {

// The bound of a handshake, and of Ask's wait for an answer: a server
// that does not answer fails the run instead of holding it.
const int WAIT_SECONDS = 10;

}  // namespace

TlsContext* TlsAuthorities(const Options& o) {
  if (o.tls_ca.empty()) return nullptr;
  String why;
  TlsContext* context = TlsContext::ForClient(o.tls_ca.c_str(), why);
  if (context == nullptr) fprintf(stderr, "%s\n", why.Chars());
  return context;
}

Link::Link(Link&& other) noexcept
    : fd(other.fd), tls(other.tls), read_waits(other.read_waits),
      write_waits(other.write_waits) {
  other.fd = -1;
  other.tls = nullptr;
}

Link::~Link() { Close(); }

int Link::Open(const struct sockaddr_in& addr, TlsContext* context) {
  Close();
  fd = Connect(addr);
  if (fd < 0) {
    fprintf(stderr, "cannot connect: %s\n", strerror(errno));
    return -1;
  }
  if (context == nullptr) {
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
      fprintf(stderr, "cannot make a socket non-blocking: %s\n",
              strerror(errno));
      return -1;
    }
    return 0;
  }
  // The handshake on the blocking socket, bounded; the load's transfers
  // after it never wait.
  tls = new TlsSocket(context, fd);
  tls->read_timeout = tls->write_timeout = WAIT_SECONDS;
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  tls->ExpectPeer(ConstString(host));
  if (tls->Handshake() <= 0) {
    fprintf(stderr, "TLS handshake with %s failed: %s\n", host,
            tls->GetError() == Socket::error_timeout
                ? "no answer within the bound"
                : tls->Why().Chars());
    return -1;
  }
  if (tls->NonBlock() < 0) {
    fprintf(stderr, "cannot make a socket non-blocking: %s\n",
            strerror(errno));
    return -1;
  }
  return 0;
}

void Link::Close() {
  if (tls != nullptr) {
    delete tls;  // closes fd, with the close_notify when it fits
  } else if (fd >= 0) {
    close(fd);
  }
  tls = nullptr;
  fd = -1;
  read_waits = POLLIN;
  write_waits = POLLOUT;
}

long Link::Read(char* buffer, size_t size) {
  if (tls == nullptr) {
    ssize_t n = read(fd, buffer, size);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;  // the server's end, or a failed socket
  }
  int n = tls->RawRead(reinterpret_cast<unsigned char*>(buffer),
                       static_cast<unsigned>(size));
  read_waits = n == 0 && tls->WantsWrite() ? POLLOUT : POLLIN;
  return n;
}

long Link::Write(const char* data, size_t size) {
  if (tls == nullptr) {
    ssize_t n = write(fd, data, size);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  int n = tls->RawWrite(reinterpret_cast<const unsigned char*>(data),
                        static_cast<unsigned>(size));
  write_waits = n == 0 && !tls->WantsWrite() ? POLLIN : POLLOUT;
  return n;
}

int Link::Buffered() { return tls != nullptr ? tls->BufferedInData() : 0; }

short Link::Events(bool writing) const {
  return static_cast<short>(read_waits | (writing ? write_waits : 0));
}

std::string Link::Ask(const std::string& request) {
  std::string in;
  size_t sent = 0;
  double deadline = Now() + WAIT_SECONDS;
  for (;;) {
    while (sent < request.size()) {
      long n = Write(request.data() + sent, request.size() - sent);
      if (n < 0) return "";
      if (n == 0) break;
      sent += n;
    }
    char chunk[4096];
    long got;
    while ((got = Read(chunk, sizeof chunk)) > 0) {
      in.append(chunk, got);
      size_t newline = in.find('\n');
      if (newline != std::string::npos && sent == request.size())
        return in.substr(0, newline);
    }
    if (got < 0) return "";
    int left = static_cast<int>((deadline - Now()) * 1000);
    struct pollfd wait = {fd, Events(sent < request.size()), 0};
    if (left <= 0 || poll(&wait, 1, left) < 0) return "";
  }
}

}  // namespace regbench
