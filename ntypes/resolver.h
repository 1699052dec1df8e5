#ifndef NTYPES_RESOLVER_H
#define NTYPES_RESOLVER_H

#include <vector>

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

class IOMultiplexer;
struct ares_channeldata;

// Confirmed reverse lookups of IPv4 addresses that never block: a name for
// an address is asked of the name servers (c-ares), and the name counts
// only when its own addresses, asked in turn, include the address. Whoever
// runs the reverse zone of an address can give it any name; only the owner
// of a name decides its addresses.
//
// The resolver lives in an event loop. Its sockets are workers of the
// multiplexer it is given, so their answers are read by the loop's Poll;
// the loop asks NextTimeout before each wait and calls ProcessTimeouts
// after it, which carries out the retries and gives up lookups past their
// time even when no descriptor became ready. The answer of each lookup goes
// to the one Listener, once, from inside Poll, ProcessTimeouts or Start
// itself (an address that /etc/hosts names is answered at once).
//
// Where to ask: the name servers of /etc/resolv.conf, or the one given to
// Init; /etc/hosts is read first either way, as the system's own lookups
// read it. The lookup order and servers are read when the channel is made,
// at the first lookup, and again at a lookup that finds the channel idle
// and older than channel_seconds, so that a changed /etc/resolv.conf is
// seen.
//
// The resolver owns its channel and its sockets; it borrows the multiplexer
// and the listener, which must outlive it.
class Resolver {
 public:
  // What hears the answers.
  class Listener {
   public:
    virtual ~Listener() {}
    // The lookup of `address` ended: `name` is its host name in lower case
    // and `confirmed` 1, or `name` is the dotted address and `confirmed` 0
    // when there is no name, it does not lead back to the address, or the
    // servers did not answer within lookup_ms.
    virtual void Resolved(IPAddr address, const String& name,
                          Boolean confirmed) = 0;
  };

  // The most lookups in flight at once. Each costs a record and the
  // servers' time; past it Start refuses (see below), so that a flood of
  // unknown addresses cannot grow the resolver's work without end.
  static constexpr unsigned max_lookups = 64;
  // A lookup, the reverse question and the forward one together, ends by
  // this time: an unanswered one counts as unnamed then.
  static constexpr int lookup_ms = 5000;
  // The wait for one answer before the question is sent again (or to the
  // next server), and how many times it is sent to each server. c-ares
  // doubles the wait at each round; lookup_ms bounds the whole.
  static constexpr int try_ms = 1500;
  static constexpr int tries = 2;
  // How old an idle channel may grow before the next lookup makes a new
  // one, rereading /etc/resolv.conf.
  static constexpr unsigned channel_seconds = 60;

  // No channel yet. Requires: mux and listener are not null.
  Resolver(IOMultiplexer* mux, Listener* listener);
  // Ends every lookup without telling the listener and closes the sockets.
  ~Resolver();

  // Asks `server` ("IP" or "IP:PORT", port 53 by default) instead of the
  // servers of /etc/resolv.conf, from the next channel on. Returns 0, or
  // -1 (EINVAL) when the text is not such an address; the choice is then
  // unchanged.
  int SetServer(const char* server);

  // Whether `text` names a server as SetServer takes it: 0 with `server`
  // set to its "IP:PORT" form, else -1 with `server` unchanged.
  static int ParseServer(const char* text, String& server);

  // Starts the lookup of `address`, or joins the one in flight for it: the
  // listener hears of it once either way. Returns 0; -1 with errno EAGAIN
  // when max_lookups are in flight, or EIO when no channel could be made;
  // the listener then hears nothing.
  int Start(IPAddr address);

  // Lookups in flight: started and not yet ended, including those whose
  // time ran out while the servers' last answer is still awaited.
  unsigned InFlight() const { return static_cast<unsigned>(lookups.size()); }

  // Milliseconds until a retry or a lookup's end is due; -1 when nothing is
  // in flight.
  int NextTimeout();

  // Sends again what waited too long and ends the lookups past lookup_ms.
  void ProcessTimeouts();

 private:
  struct Lookup;
  class SocketWorker;

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  int MakeChannel();
  void DropChannel();
  void Answer(Lookup* lookup, const String& name, Boolean confirmed);
  void Forget(Lookup* lookup);
  void WatchSocket(int fd, Boolean readable, Boolean writable);

  static void SocketState(void* data, int fd, int readable, int writable);
  static int ConfigureSocket(int fd, int type, void* data);
  static void ReverseAnswered(void* arg, int status, int timeouts,
                              struct hostent* host);
  static void ForwardAnswered(void* arg, int status, int timeouts,
                              struct hostent* host);

  IOMultiplexer* mux;
  Listener* listener;
  ares_channeldata* channel;  // null until the first lookup
  unsigned channel_made;      // Time::MonotonicSeconds() when it was made
  String server;              // "IP:PORT"; empty: /etc/resolv.conf's
  std::vector<Lookup*> lookups;
  // One worker per descriptor c-ares ever used, by descriptor; kept when
  // the socket closes (only unregistered), since c-ares closes sockets from
  // inside the worker's own callbacks.
  std::vector<SocketWorker*> workers;
};

#endif
