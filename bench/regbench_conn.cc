// Finding the server, connecting to it, requests on blocking sockets, and
// the framing of the answers of the registry and of Redis.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

namespace {

// The port= value of a connection file, or -1.
int PortOf(const std::string& home) {
  std::string text = ReadWhole(home + "/etc/reg.info");
  size_t at = text.find("port=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 5);
}

}  // namespace

int FindServer(const Options& o, struct sockaddr_in* addr) {
  // The first of address, home, NORVREG and NORVHOME that is set decides; a bad value there is not
  // made up for by the next. A home yields only a port, so the host stays the loopback address.
  std::string host = "127.0.0.1";
  int port = -1;
  if (!o.address.empty()) {
    size_t colon = o.address.find(':');
    if (colon == std::string::npos) return -1;
    host = o.address.substr(0, colon);
    port = atoi(o.address.c_str() + colon + 1);
  } else if (!o.home.empty()) {
    port = PortOf(o.home);
  } else if (const char* reg = getenv("NORVREG")) {
    Options from_env = o;
    from_env.address = reg;
    return FindServer(from_env, addr);
  } else if (const char* home = getenv("NORVHOME")) {
    port = PortOf(home);
  }
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  // A port still at -1, or the 0 that atoi gives for text without digits, is refused here. The
  // test uses the int, not the 16 bits that htons kept: 70000 would have passed as 4464. inet_pton
  // takes dotted addresses only, so a host name fails too.
  if (port <= 0 || port > 65535 ||
      inet_pton(AF_INET, host.c_str(), &addr->sin_addr) != 1)
    return -1;
  return 0;
}

int Connect(const struct sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr),
              sizeof addr) < 0) {
    // close may overwrite errno, and callers such as PrintStats print the reason that connect left
    // there.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::string Request(int fd, const std::string& line) {
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return "";
  std::string in;
  char c;
  // Reading one byte at a time takes nothing past the newline off the socket, so the next call on
  // this descriptor starts at its own answer.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return in;
    in += c;
  }
  return "";
}

std::string AskLine(int fd, const std::string& request, std::string& buffer) {
  std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return "";
  for (;;) {
    // The buffer is searched before any read, since an earlier call may have left a whole line in
    // it and a read could then block for bytes already here. A buffer therefore belongs to one
    // descriptor for as long as that is used.
    size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string answer = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return answer;
    }
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

int WriteAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t w = write(fd, text.data() + sent, text.size() - sent);
    // A signal that interrupts the write before any byte went out only costs another try; a short
    // write moves sent forward and the loop sends the rest.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    sent += w;
  }
  return 0;
}

// The registry answers one line, "1 ..." on success, except that a
// successful list or display adds as many lines as its first line counts.
long RegistryAnswer(const std::string& in, size_t from, Op op, bool* ok) {
  size_t nl = in.find('\n', from);
  if (nl == std::string::npos) return 0;
  *ok = in[from] == '1' && (nl == from + 1 || in[from + 1] == ' ');
  if (!*ok || (op != LIST && op != DISPLAY)) return nl + 1 - from;
  // For "1 2\na\nb\n" the count is 2, nl is 3, and the loop moves end to 5 and then 7, giving a
  // length of 8. If a counted line has not arrived yet the result is 0, and the caller scans again
  // from the start with more input.
  long lines = atol(in.c_str() + from + 2);
  size_t end = nl;
  for (long k = 0; k < lines; k++) {
    end = in.find('\n', end + 1);
    if (end == std::string::npos) return 0;
  }
  return end + 1 - from;
}

// Redis answers in its own framing: "+text", "-error", ":number", or a bulk
// "$length" line followed by that many bytes and CRLF ("$-1" for none).
long RedisAnswer(const std::string& in, size_t from, bool* ok) {
  size_t nl = in.find("\r\n", from);
  if (nl == std::string::npos) return 0;
  size_t line = nl + 2 - from;
  switch (in[from]) {
    case '+':
    case ':':
      *ok = true;
      return line;
    case '-':
      *ok = false;
      return line;
    case '$': {
      long len = atol(in.c_str() + from + 1);
      *ok = len >= 0;
      if (len < 0) return line;
      size_t total = line + len + 2;
      return in.size() - from < total ? 0 : (long)total;
    }
    default:
      return -1;
  }
}

long ReadExport(int fd, bool dump) {
  std::vector<char> buf(1 << 20);
  long bytes = 0, lines = 0, wanted = -1;
  // Starting as if after a newline makes a dump whose very first line is empty end at once.
  char last = '\n';
  std::string head;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return -1;
    bytes += n;
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (!dump && wanted < 0) {
        if (c != '\n') {
          head += c;
          continue;
        }
        if (head.compare(0, 2, "1 ") != 0) return -1;
        wanted = atol(head.c_str() + 2);
        if (wanted == 0) return bytes;
        // The first line's newline is not counted, as wanted covers only the lines after it.
        continue;
      }
      if (c == '\n') {
        lines++;
        if (dump && last == '\n') return bytes;
        if (!dump && lines == wanted) return bytes;
      }
      last = c;
    }
  }
}

std::string AdminPassword(const Options& o) {
  std::string word = ReadWhole(o.home + "/etc/reg.admin");
  while (!word.empty() && (word.back() == '\n' || word.back() == ' '))
    word.pop_back();
  return word;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr still has port 0 from the memset, which lets the kernel choose; getsockname then
  // overwrites addr with the port it chose.
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr),
                     sizeof addr) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    fprintf(stderr, "cannot bind a loopback port: %s\n", strerror(errno));
    return -1;
  }
  close(fd);
  printf("%d\n", ntohs(addr.sin_port));
  return 0;
}

}  // namespace regbench
