#ifndef SERVER_HTTP_HTTPLISTENER_H
#define SERVER_HTTP_HTTPLISTENER_H

#include <vector>

#include "server/serving/regserver.h"

class HttpConnection;

// The daemon's HTTP listener (registryd --http ADDR:PORT): /metrics and
// /health (httppages.h) for a scraper and a health check, served by the
// daemon's one loop beside the registry port. Off unless asked for; it
// lives for the whole process once made.
//
// It admits its clients exactly as the registry port does: the same
// admission lists, asked the same way, host-name lookups that never block
// included (it is a RegServer, whose admission it keeps), and the same
// limits on connections (-c, -A), in which its clients count. Beyond those
// it holds at most max_connections at once, those waiting for a lookup
// among them: a client past that is closed as soon as it is accepted,
// without a word, so a crowd of scrapers costs the daemon a handful of
// descriptors and nothing more.
//
// Each connection serves one request (httpconnection.h) and must be done
// within exchange_ms: a client that sends its request slowly or never, or
// does not take its answer, is closed then. The listener keeps those
// deadlines for the loop (LoopTimer, beside the lookups' own), so an idle
// daemon keeps them too.
//
// The listener owns its connections; each tells it when it ends (Ended).
class HttpListener : public RegServer {
 public:
  static const unsigned max_connections = 8;
  static const int exchange_ms = 5000;

  // Requires: mx.
  HttpListener() {}
  // Closes every connection, and then the listening socket.
  ~HttpListener() override;

  // LoopTimer: the lookups' deadlines and the connections'.
  int NextDeadline() override;
  void Expire() override;

  // A connection ends: it goes out of the listener's count. Called by its
  // destructor.
  void Ended(HttpConnection* connection);

 protected:
  // At most max_connections, then the limits of the registry port.
  Boolean Room(IPAddr peer, unsigned now) override;
  // A new HttpConnection, due by exchange_ms from now.
  void Serve(Socket* client) override;
  // Closes it without a word: the registry's refusal lines are no HTTP.
  void Refuse(Socket* client, const StringBase&) override { delete client; }

 private:
  std::vector<HttpConnection*> open;  // owned
};

#endif
