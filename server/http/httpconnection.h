#ifndef SERVER_HTTP_HTTPCONNECTION_H
#define SERVER_HTTP_HTTPCONNECTION_H

#include "ntypes/boolean.h"
#include "ntypes/ioworker.h"
#include "ntypes/socket.h"
#include "ntypes/string.h"

class HttpListener;

// One client of the HTTP listener (httplistener.h), for one exchange: it
// reads a request head (httpmessage.h) of at most head_limit bytes,
// answers it whole (httppages.h) within the pass that completed it, and
// ends once the client has taken the answer and closed its end, or at its
// deadline, whichever comes first.
//
// A client whose head passes head_limit without its empty line, or that
// closes before the head is complete, is closed without an answer, as a
// request line past its bound is on the registry port; a head that is not
// an HTTP/1.x request is answered 400. After the answer the connection
// reads on and drops what comes: closing a socket with unread bytes resets
// it, and the reset could reach the client before the answer does.
//
// As a worker of the daemon's multiplexer (mx) a connection owns its
// socket, switched to non-blocking mode, and is owned by its listener,
// which destroys it at its deadline; it destroys itself when it ends
// otherwise. Either way the destructor tells the listener.
class HttpConnection : public IOWorker {
 public:
  // The most bytes of a request head: a few header lines of a scraper
  // fit many times over, and a client cannot grow the daemon past it.
  static const unsigned head_limit = 4096;

  // Takes over an admitted client's socket for an exchange that must end
  // by `deadline` (Time::MonotonicMs): registers for reading with mx and
  // counts the client in connection_census.
  HttpConnection(Socket* socket, HttpListener* owner, long long deadline);
  // Unregisters from mx, closes the socket, leaves the census and tells
  // the owner (HttpListener::Ended).
  ~HttpConnection() override;

  // The socket is readable or hung up: the next bytes of the head, and the
  // answer once it is complete; after the answer, bytes to drop or the
  // client's end. May destroy this object.
  void Read() override;
  // The socket takes more of the answer. May destroy this object.
  void Write() override;

  long long Deadline() const { return deadline; }

 private:
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Answer(unsigned head);
  void Send();
  void Drain();

  Socket* sock;  // owned
  HttpListener* owner;
  long long deadline;
  String input;   // the head as far as it came
  String output;  // what is left of the answer
  Boolean answered;  // the answer is made: what comes now is dropped
  Boolean writing;   // registered for write readiness
};

#endif
