/*
 * Limits how many HTTP connections are open and for how long. Serve adds each to `open` with a
 * deadline, NextDeadline tells the loop when to wake, and Expire deletes those due, whose
 * destructors call back into Ended.
 */
#include "server/http/httplistener.h"

#include <algorithm>

#include "ntypes/ntime.h"
#include "server/http/httpconnection.h"

// Each connection takes itself out of `open` as it goes.
HttpListener::~HttpListener() {
  // A copy, because each delete erases from `open` through Ended.
  std::vector<HttpConnection*> all(open);
  for (HttpConnection* c : all) delete c;
}

int HttpListener::NextDeadline() {
  int next = RegServer::NextDeadline();
  if (open.empty()) return next;
  long long first = open.front()->Deadline();
  for (const HttpConnection* c : open) first = std::min(first, c->Deadline());
  // An overdue connection gives 0, since a negative result means no deadline.
  long long ms = std::max(0LL, first - Time::MonotonicMs());
  if (next < 0 || ms < next) next = static_cast<int>(ms);
  return next;
}

void HttpListener::Expire() {
  RegServer::Expire();
  long long now = Time::MonotonicMs();
  // Gathered first: deleting inside the loop would change `open` under it.
  std::vector<HttpConnection*> due;
  for (HttpConnection* c : open)
    if (c->Deadline() <= now) due.push_back(c);
  for (HttpConnection* c : due) delete c;
}

void HttpListener::Ended(HttpConnection* connection) {
  auto at = std::find(open.begin(), open.end(), connection);
  if (at != open.end()) open.erase(at);
}

Boolean HttpListener::Room(IPAddr peer, unsigned now) {
  if (open.size() + Waiting() >= max_connections) return 0;
  return RegServer::Room(peer, now);
}

void HttpListener::Serve(Socket* client) {
  open.push_back(
      new HttpConnection(client, this, Time::MonotonicMs() + exchange_ms));
}
