#ifndef SERVER_REGSERVER_H
#define SERVER_REGSERVER_H

#include <vector>

#include "ntypes/ioworker.h"
#include "ntypes/resolver.h"
#include "ntypes/socket.h"
#include "ntypes/tlssocket.h"
#include "server/daemon/mainloop.h"

class Admission;

// The daemon's listening worker. It owns the listening socket and lives for
// the whole process. Each readiness of the socket accepts one connection,
// asks the registry store whether the peer may connect (an address that
// guess_throttle refuses for now may not, nor one past the limits on
// connections of server/serving/connectionlimits.h), and either hands
// the socket to a new RegConnection (which registers itself and owns it from
// then on) or closes it at once, after one line that tells the peer why
// (the refusals of proto/regproto.h; none over TLS).
//
// When only the peer's host name can tell (conf!reg!allow!DNS, an address
// that no prefix admits and whose name the admission has not cached), the
// name is looked up without blocking the loop (ntypes/resolver.h): the
// socket waits aside, neither read from nor served, while every other
// client is, and is admitted or refused when the answer comes, at the
// latest after Resolver::lookup_ms, when an unanswered name counts as none.
// A waiting socket counts against the limits on connections as an open
// one, so waiting sockets cannot take every descriptor; clients from one
// address share its lookup. At most Resolver::max_lookups lookups run at
// once; a client whose name would need another is refused at once rather
// than queued, since a queue would only grow while unanswering zones hold
// the lookups, and its clients would wait out the lookups ahead of theirs
// too. Such refusals are logged at most once a second, with the number
// refused since the last line.
//
// Out of descriptors, accept fails and leaves the connection queued, so the
// socket would stay readable and the loop would spin on it. The worker
// therefore holds one spare descriptor: on EMFILE or ENFILE it lets go of
// the spare, accepts the waiting connection, closes it at once and takes the
// spare back. The client sees its connection closed (after the line
// "6 refused-descriptors"), the daemon stays idle,
// and established connections go on as before. When not even the spare
// can be had, the listener is left unwatched for pause_ms, the waiting
// clients kept in its backlog, rather than the loop spinning on it. Either
// way a warning says so, at most once a second, with the number turned
// away since the last line: clients that are turned away for want of
// descriptors must not go unnoticed.
class RegServer : public IOWorker,
                  public LoopTimer,
                  private Resolver::Listener {
 public:
  // How long the listener rests when no descriptor at all is free.
  static constexpr int pause_ms = 100;

  // Requires: mx, whose workers the lookups' sockets become.
  RegServer();
  // Closes the listening socket, the spare and the sockets that wait for
  // their lookups; ends the lookups.
  ~RegServer() override;

  // Binds the listening socket to `port` on the local `address` (every
  // local address by default) with a backlog of listen_backlog
  // (regserver.cc); with port 0 the system picks one and `port` is set to
  // it. Returns 0, or -1 when the port cannot be bound.
  int Listen(int& port, IPAddr address = IPADDR_ANY);
  // Listens on `listening_fd` instead, a socket an earlier program of this
  // process left listening across a restart (Socket::Adopt): 0, or -1 when
  // it is not one that Listen(port, address) would have made.
  int Adopt(int listening_fd, int& port, IPAddr address = IPADDR_ANY) {
    return listener.Adopt(listening_fd, port, address);
  }

  // The lists that admit clients: a master gives its registry store's, a
  // replica, which has no such store, its own. Not owned; it must be set
  // before the first client is taken (ASSERT "regserver") and live as long
  // as this worker.
  void SetAdmission(Admission* lists) { admission = lists; }

  // Makes every client connection from here on speak TLS with this
  // context's certificate (ntypes/tlssocket.h), or plain text with null.
  // The handshake runs within the connection's first reads and writes,
  // without holding the loop. Not owned.
  void SetTls(TlsContext* context) { tls = context; }

  // Asks `server` ("IP" or "IP:PORT", port 53 by default) for the host
  // names of clients instead of the name servers of /etc/resolv.conf.
  // Returns 0, or -1 when the text is not such an address.
  int SetNameServer(const char* server) { return resolver.SetServer(server); }

  // The listening descriptor, for registration with the multiplexer.
  int GetFD() const { return listener.GetFD(); }

  // Accepts one connection (see above). A failed accept is otherwise
  // ignored: the listener stays registered.
  void Read() override;

  // The lookups' retries and time limits and the end of a rest of the
  // listener, for the loop (DaemonAddTimer).
  int NextDeadline() override;
  void Expire() override;

 protected:
  // What a listener of another kind (server/http/httplistener.h) changes,
  // keeping the same admission: whether a client just accepted from `peer`
  // may be taken at all before the lists are asked (here: the limits on
  // connections, connection_census.Admit), and what serves a client once
  // admitted, taking its socket (here: a new RegConnection).
  virtual Boolean Room(IPAddr peer, unsigned now);
  virtual void Serve(Socket* client);
  // Closes a client that is not to be served, taking its socket: here
  // after the line "6 WHY" (proto/regproto.h) on a plain connection.
  // `why` is the refusal's word and what follows it.
  virtual void Refuse(Socket* client, const StringBase& why);
  // Sockets that wait for their lookups now.
  size_t Waiting() const { return held.size(); }

 private:
  RegServer(const RegServer&) = delete;
  RegServer& operator=(const RegServer&) = delete;

  // After an accept that failed for want of descriptors (`reason`, EMFILE
  // or ENFILE): the waiting client closed, or the listener resting; the
  // warning.
  void ShedConnection(int reason, unsigned now);
  Admission& Lists();
  // Admits (verdict 1) or refuses the client, whose socket it takes.
  void Decide(Socket* client, int verdict);
  // Sets the client aside until its lookup ends; refuses it when none can
  // start.
  void Hold(Socket* client, unsigned now);
  void Resolved(IPAddr address, const String& name, Boolean confirmed) override;

  Socket listener;
  int spare;  // held open for ShedConnection; -1 when it could not be had
  Admission* admission;  // null until SetAdmission
  TlsContext* tls;       // null: plain text
  std::vector<Socket*> held;  // owned; each counted in connection_census
  Resolver resolver;
  unsigned busy_logged;       // the second of the last line on a refusal
  unsigned long busy_unsaid;  // refused for busy lookups since then
  long long resting_until;    // MonotonicMs of the listener's return; 0
  unsigned shed_logged;       // the second of the last line on a shortage
  unsigned long shed_unsaid;  // turned away for it since then
};

#endif
