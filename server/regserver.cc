#include "server/regserver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntypes/ntime.h"
#include "server/connectionlimits.h"
#include "server/daemonlog.h"
#include "server/guessthrottle.h"
#include "server/regconnection.h"
#include "server/regdata.h"

namespace {

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Connections the kernel may hold complete before the loop accepts them:
// the loop accepts one per readiness, so a burst of clients waits here.
const int listen_backlog = 128;

}  // namespace

RegServer::RegServer()
    : listener(Socket::proto_tcp, -1), spare(OpenSpare()), admission(nullptr) {}

RegServer::~RegServer() {
  if (spare >= 0) close(spare);
}

int RegServer::Listen(int& port, IPAddr address) {
  return listener.Bind(port, listen_backlog, address);
}

void RegServer::Read() {
  Socket* client = listener.Accept(nullptr);
  if (!client) {
    if (listener.GetError() == Socket::error_no_descriptor) ShedConnection();
    return;
  }
  unsigned now = Time::Now().Seconds();
  // An address that has been guessing passwords waits out its refusal.
  if (guess_throttle.Refused(client->address, now)) {
    delete client;
    return;
  }
  if (!connection_census.Admit(client->address, now)) {
    delete client;
    return;
  }
  Admission& lists = admission != nullptr ? *admission : regdata->admission;
  if (!lists.AllowClient(client->address, Admission::registry_connection)) {
    DaemonSay(severity_warning,
              "refused a connection from " + client->address.GetLong() +
                  ": not admitted by conf!reg!allow!IP or conf!reg!allow!DNS");
    delete client;
    return;
  }
  new RegConnection(client);  // registers itself and owns the socket
}

void RegServer::ShedConnection() {
  if (spare < 0) {
    spare = OpenSpare();
    return;
  }
  close(spare);
  int fd = accept(listener.GetFD(), nullptr, nullptr);
  if (fd >= 0) close(fd);
  spare = OpenSpare();
}
