/*
 * Sends one HTTP request over a LineClient and splits what comes back into head, body and status
 * for tests. HttpGet builds a request text and hands it to HttpExchange, which borrows the
 * client's socket and reads it directly until the peer closes or time runs out. ReadHttpPort finds
 * the port to pass to them.
 */
#include "tests/support/httpclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvtest {

HttpReply HttpExchange(int port, const std::string& request,
                       const std::string& from, int timeout_ms) {
  HttpReply reply;
  LineClient client;
  if (!client.Connect(port, from) || !client.Send(request, timeout_ms))
    return reply;
  reply.connected = true;
  std::string bytes;
  // Set after the send, so sending and reading may each take up to timeout_ms.
  long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    pollfd ready = {client.Descriptor(), POLLIN, 0};
    long long left = deadline - NowMs();
    if (poll(&ready, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(client.Descriptor(), chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<size_t>(n));
      continue;
    }
    reply.closed = true;  // its end, or a reset
    break;
  }
  // Without a blank line everything lands in head and body stays empty, since substr takes npos as
  // "to the end".
  size_t end = bytes.find("\r\n\r\n");
  reply.head = bytes.substr(0, end);
  if (end != std::string::npos) reply.body = bytes.substr(end + 4);
  // Both prefixes are nine characters long, so "HTTP/1.1 200 OK" is parsed from "200", and atoi
  // stops at the blank.
  if (bytes.compare(0, 9, "HTTP/1.0 ") == 0 ||
      bytes.compare(0, 9, "HTTP/1.1 ") == 0)
    reply.status = std::atoi(bytes.c_str() + 9);
  return reply;
}

HttpReply HttpGet(int port, const std::string& target,
                  const std::string& from) {
  return HttpExchange(port,
                      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nUser-Agent: norvtest\r\nAccept: text/plain\r\n"
                          "Connection: close\r\n\r\n",
                      from);
}

int ReadHttpPort(const std::string& home) {
  std::string text = ReadFile(home + "/etc/reg.http");
  size_t at = text.find("port=");
  if (at == std::string::npos) return -1;
  int port = std::atoi(text.c_str() + at + 5);
  return port > 0 ? port : -1;
}

}  // namespace norvtest
