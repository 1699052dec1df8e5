#ifndef SERVER_REGSERVER_H
#define SERVER_REGSERVER_H

#include "ntypes/ioworker.h"
#include "ntypes/socket.h"

class Admission;

// The daemon's listening worker. It owns the listening socket and lives for
// the whole process. Each readiness of the socket accepts one connection,
// asks the registry store whether the peer may connect (an address that
// guess_throttle refuses for now may not, nor one past the limits on
// connections of server/connectionlimits.h), and either hands
// the socket to a new RegConnection (which registers itself and owns it from
// then on) or closes it at once, saying nothing to the peer.
//
// Out of descriptors, accept fails and leaves the connection queued, so the
// socket would stay readable and the loop would spin on it. The worker
// therefore holds one spare descriptor: on EMFILE or ENFILE it lets go of
// the spare, accepts the waiting connection, closes it at once and takes the
// spare back. The client sees its connection closed, the daemon stays idle,
// and established connections go on as before.
class RegServer : public IOWorker {
 public:
  RegServer();
  // Closes the listening socket and the spare.
  ~RegServer() override;

  // Binds the listening socket to `port` on the local `address` (every
  // local address by default) with a backlog of listen_backlog
  // (regserver.cc); with port 0 the system picks one and `port` is set to
  // it. Returns 0, or -1 when the port cannot be bound.
  int Listen(int& port, IPAddr address = IPADDR_ANY);

  // The lists that admit clients: by default those of the registry store
  // (regdata); a replica, which has no such store, gives its own. Not
  // owned; it must live as long as this worker.
  void SetAdmission(Admission* lists) { admission = lists; }

  // The listening descriptor, for registration with the multiplexer.
  int GetFD() const { return listener.GetFD(); }

  // Accepts one connection (see above). A failed accept is otherwise
  // ignored: the listener stays registered.
  void Read() override;

 private:
  RegServer(const RegServer&) = delete;
  RegServer& operator=(const RegServer&) = delete;

  void ShedConnection();

  Socket listener;
  int spare;  // held open for ShedConnection; -1 when it could not be had
  Admission* admission;  // null: regdata's
};

#endif
