#ifndef TESTS_SUPPORT_HTTPCLIENT_H
#define TESTS_SUPPORT_HTTPCLIENT_H

// One exchange with a daemon's HTTP listener (registryd --http) over the
// loopback interface, as a scraper or a health check makes it: the request
// goes out, and everything the daemon sends is read until it closes the
// connection. Every wait has a bound, so a daemon that never answers or
// never closes fails the test that waits, not the run.

#include <string>

namespace norvtest {

struct HttpReply {
  bool connected = false;  // the connection was made and the request sent
  bool closed = false;     // the daemon closed it within the bound
  int status = 0;          // of the status line; 0 when none came
  std::string head;        // the status line and headers
  std::string body;
};

// Sends `request` exactly as given from `from` (a loopback address, see
// LineClient::Connect; "" for the default) and reads until the daemon
// closes the connection, at most timeout_ms.
HttpReply HttpExchange(int port, const std::string& request,
                       const std::string& from = "", int timeout_ms = 10000);

// A GET of `target` ("/metrics", "/health?max_lag_seconds=5") as a
// scraper sends it, HTTP/1.1 with Host and "Connection: close".
HttpReply HttpGet(int port, const std::string& target,
                  const std::string& from = "");

// The port= value of home/etc/reg.http, where registryd --http says its
// address, or -1.
int ReadHttpPort(const std::string& home);

}  // namespace norvtest

#endif
