#include "server/serving/regserver.h"

#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntypes/fatal.h"
#include "proto/regproto.h"
#include "ntypes/ntime.h"
#include "server/serving/admission.h"
#include "server/serving/connectionlimits.h"
#include "server/daemon/daemonlog.h"
#include "server/serving/guessthrottle.h"
#include "server/serving/regconnection.h"

namespace {

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Connections the kernel may hold complete before the loop accepts them:
// the loop accepts one per readiness, so a burst of clients waits here.
const int listen_backlog = 128;

// Sends the line of a refusal (proto/regproto.h) on a connection about to
// be closed. It never waits: the send buffer of a connection just accepted
// has room for one line, and a line that does not fit is not sent. What
// the client sent already is read away first, up to a bound: closing over
// unread bytes resets the connection, and a reset may overtake the line on
// its way and discard it.
// Plain bytes on the stack: out of descriptors, nothing here may need one
// (a sanitized build's checks of a class the first time it is used do).
void TellRefusal(int fd, const char* why) {
  char sink[4096];
  for (int i = 0; i < 16; i++)
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  char line[128];
  int n = snprintf(line, sizeof line, "6 %s\n", why);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  ssize_t sent = send(fd, line, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;  // a client that is gone already needs no reason
}

}  // namespace

RegServer::RegServer()
    : listener(Socket::proto_tcp, -1), spare(OpenSpare()), admission(nullptr),
      tls(nullptr), resolver(mx, this), busy_logged(0), busy_unsaid(0),
      resting_until(0), shed_logged(0), shed_unsaid(0) {}

RegServer::~RegServer() {
  if (spare >= 0) close(spare);
  for (Socket* client : held) {
    connection_census.Closed(client->address);
    delete client;
  }
}

int RegServer::Listen(int& port, IPAddr address) {
  return listener.Bind(port, listen_backlog, address);
}

void RegServer::Read() {
  Socket* client = listener.Accept(nullptr);
  unsigned now = Time::MonotonicSeconds();
  if (!client) {
    int reason = errno;
    if (listener.GetError() == Socket::error_no_descriptor)
      ShedConnection(reason, now);
    return;
  }
  if (!Room(client->address, now)) {
    String why(connection_census.LastRefusal() ==
                       ConnectionCensus::refused_total
                   ? regrefusal::total
                   : regrefusal::per_address);
    why += ' ';
    why.AppendInt(static_cast<int>(connection_census.LastLimit()), 0, ' ');
    Refuse(client, why);
    return;
  }
  int verdict =
      Lists().AllowClient(client->address, Admission::registry_connection);
  if (verdict == Admission::name_needed)
    Hold(client, now);
  else
    Decide(client, verdict);
}

Admission& RegServer::Lists() {
  ASSERT(admission != nullptr, "regserver");
  return *admission;
}

void RegServer::Decide(Socket* client, int verdict) {
  if (verdict != 1) {
    DaemonSay(severity_warning,
              "refused a connection from " + client->address.GetLong() +
                  ": not admitted by conf!reg!allow!IP or conf!reg!allow!DNS" +
                  (client->address.IsV6()
                       ? " (host names are not looked up for IPv6 peers: "
                         "name the address in conf!reg!allow!IP)"
                       : ""));
    String why(regrefusal::address);
    why.Append2(ConstString(" "), client->address.GetLong());
    Refuse(client, why);
    return;
  }
  if (tls != nullptr) client = TlsSocket::Wrap(client, tls);
  Serve(client);
}

void RegServer::Refuse(Socket* client, const StringBase& why) {
  if (tls == nullptr) TellRefusal(client->GetFD(), String(why).Chars());
  delete client;
}

Boolean RegServer::Room(IPAddr peer, unsigned now) {
  return connection_census.Admit(peer, now);
}

void RegServer::Serve(Socket* client) {
  new RegConnection(client);  // registers itself and owns the socket
}

void RegServer::Hold(Socket* client, unsigned now) {
  IPAddr address = client->address;
  // Held before the lookup starts: an address that /etc/hosts names is
  // answered inside Start, and the answer must find its client.
  connection_census.Opened(address);
  held.push_back(client);
  if (resolver.Start(address) == 0) return;
  Boolean busy = errno == EAGAIN;
  held.pop_back();
  connection_census.Closed(address);
  Refuse(client, ConstString(regrefusal::lookup));
  if (busy_logged == now) {
    busy_unsaid++;
    return;
  }
  String note("refused a connection from ");
  note += address.GetLong();
  note += busy ? ": its host name is needed, and the most lookups "
                            "at once are running"
                          : ": its host name is needed, and no lookup can "
                            "start";
  if (busy_unsaid > 0) {
    note += ", and ";
    note.AppendInt(static_cast<int>(busy_unsaid), 0, ' ');
    note += " more since the last line";
  }
  DaemonSay(severity_warning, note);
  busy_logged = now;
  busy_unsaid = 0;
}

void RegServer::Resolved(IPAddr address, const String& name,
                         Boolean confirmed) {
  Admission& lists = Lists();
  lists.RememberName(address, name, confirmed);
  std::vector<Socket*> ready;
  size_t kept = 0;
  for (Socket* client : held) {
    if (client->address == address)
      ready.push_back(client);
    else
      held[kept++] = client;
  }
  held.resize(kept);
  for (Socket* client : ready) {
    connection_census.Closed(address);
    // The answer was just cached, so the lists decide now; a name still
    // missing could only mean a broken cache, and admits no one.
    int verdict = lists.AllowClient(address, Admission::registry_connection);
    Decide(client, verdict == 1);
  }
}

void RegServer::ShedConnection(int reason, unsigned now) {
  Boolean shed = 0;
  if (spare >= 0) {
    close(spare);
    int fd = accept(listener.GetFD(), nullptr, nullptr);
    if (fd >= 0) {
      if (tls == nullptr) TellRefusal(fd, regrefusal::descriptors);
      close(fd);
      shed = 1;
    }
  }
  spare = OpenSpare();
  if (!shed && spare < 0 && resting_until == 0) {
    mx->Register(listener.GetFD(), IOMultiplexer::event_read, nullptr);
    resting_until = Time::MonotonicMs() + pause_ms;
  }
  if (shed_logged == now) {
    shed_unsaid += shed;
    return;
  }
  String note(shed ? "turned away a new connection at once"
                   : "cannot take new connections for now");
  note += reason == ENFILE
              ? ": the system's table of open files is full"
              : ": out of descriptors, all of the limit on open files "
                "(RLIMIT_NOFILE) in use";
  if (shed_unsaid > 0) {
    note += ", and ";
    note.AppendInt(static_cast<int>(shed_unsaid), 0, ' ');
    note += " more turned away since the last line";
  }
  note += "; the clients already connected are served on. Raise "
          "LimitNOFILE= in the service's unit (ulimit -n), or lower -c";
  DaemonSay(severity_warning, note);
  shed_logged = now;
  shed_unsaid = 0;
}

int RegServer::NextDeadline() {
  int next = resolver.NextTimeout();
  if (resting_until == 0) return next;
  long long left = resting_until - Time::MonotonicMs();
  int rest = left > 0 ? static_cast<int>(left) : 0;
  return next < 0 || rest < next ? rest : next;
}

void RegServer::Expire() {
  resolver.ProcessTimeouts();
  if (resting_until == 0 || Time::MonotonicMs() < resting_until) return;
  resting_until = 0;
  mx->Register(listener.GetFD(), IOMultiplexer::event_read, this);
}
