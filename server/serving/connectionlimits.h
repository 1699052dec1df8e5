#ifndef SERVER_CONNECTIONLIMITS_H
#define SERVER_CONNECTIONLIMITS_H

#include <unordered_map>

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"

// What one peer, or all of them together, may hold of the daemon. The
// daemon's options set these before the loop starts (server/daemon/main.cc); the
// defaults sit far above what any real installation needs, so that only a
// client that misbehaves ever meets them.
struct ConnectionLimits {
  // Client connections open at once, in total and from one address. A
  // connection past either is closed as soon as it is accepted, before it
  // is read from: otherwise idle connections could take every descriptor
  // and shut out the clients that work.
  unsigned long max_connections = 10000;
  unsigned long max_per_address = 1000;
  // Watchers from one address. A connection that watches leaves the count
  // of max_per_address for this one (it still counts in max_connections):
  // a program that watches many subtrees must not shut out the ordinary
  // clients of its machine, which all share the address 127.0.0.1.
  unsigned long max_watchers_per_address = 1000;
  // A connection that sends nothing and takes nothing for this long is
  // closed; 0 keeps idle connections for ever. Replicas and watchers never
  // count as idle: they only listen.
  unsigned idle_seconds = 0;
  // A large export or watch's snapshot that its client takes nothing of
  // for this long is given up and its connection closed, freeing what it
  // holds; idle_seconds takes its place when set.
  unsigned unread_answer_seconds = 300;
  // The most bytes a client connection may leave unread: an answer the
  // client does not take stays in memory for as long as the connection
  // lives. Past this it is closed. This is also the largest answer that a
  // client can be sent at all.
  unsigned long output_bytes = 64ul << 20;
  // The most bytes a replica's queue may hold (its dump in progress and the
  // update lines behind it). A replica that falls that far behind is
  // dropped, and starts again with a fresh dump when it reconnects.
  unsigned long replica_bytes = 64ul << 20;
  // The most bytes of changes a watcher's queue may hold behind its
  // snapshot. A watcher that falls that far behind is dropped, so that one
  // program that stopped reading costs the daemon no more than this; it
  // takes a fresh snapshot when it watches again.
  unsigned long watch_bytes = 16ul << 20;
};

extern ConnectionLimits connection_limits;

// The client connections open now, counted in total and per address, and
// the admission of new ones against connection_limits.
class ConnectionCensus {
 public:
  void Opened(IPAddr peer);
  void Closed(IPAddr peer);
  // A connection from peer begins (on) or ends (off) a watch: it moves
  // between the count of ordinary connections and that of watchers.
  void Watching(IPAddr peer, Boolean on);

  unsigned long Total() const { return total; }
  // Ordinary connections from peer, watchers not counted.
  unsigned long From(IPAddr peer) const;
  unsigned long WatchersFrom(IPAddr peer) const;

  // Whether a connection just accepted from peer may stay, given those open
  // already. A refusal is written to the request log, at most one line a
  // second per address, with the number refused since its last line:
  // a client that retries at once must not flood the log. `now` is
  // Time::MonotonicSeconds().
  Boolean Admit(IPAddr peer, unsigned now);

  // Which limit the last Admit that answered 0 met, and its number, for
  // the line that tells the refused client (proto/regproto.h).
  enum Refusal { refused_total = 0, refused_per_address = 1 };
  Refusal LastRefusal() const { return last_refusal; }
  unsigned long LastLimit() const { return last_limit; }

 private:
  struct Refusals {
    unsigned logged;        // the second of the last line
    unsigned long unsaid;   // refused since then
  };
  std::unordered_map<IPAddr, unsigned long, IPAddrHash> open;
  std::unordered_map<IPAddr, unsigned long, IPAddrHash> watchers;
  std::unordered_map<IPAddr, Refusals, IPAddrHash> refused;
  unsigned long total = 0;
  Refusal last_refusal = refused_total;
  unsigned long last_limit = 0;
};

extern ConnectionCensus connection_census;

#endif
