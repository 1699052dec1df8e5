// The socket side of a client connection: reading, cutting lines, sending
// the queued response, and the connection's end. The interpreter itself is
// in regconnection.cc.

#include <string.h>

#include "server/mainloop.h"
#include "server/regconnection.h"
#include "server/regproto.h"
#include "server/reglog.h"

namespace {

// The most bytes one readiness of a connection reads.
const int read_chunk = 4095;

}  // namespace

RegConnection::RegConnection(Socket* socket)
    : sock(socket), type(Node::text), result(result_ok), keytaken(0),
      haskey(0), hangup(0) {
  sock->NonBlock();
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
}

RegConnection::~RegConnection() {
  LeaveSlaves();
  if (!sock) return;
  int fd = sock->GetFD();
  if (fd >= 0) {
    mx->Register(fd, IOMultiplexer::event_read, nullptr);
    mx->Register(fd, IOMultiplexer::event_write, nullptr);
  }
  delete sock;
}

void RegConnection::Close() { delete this; }

void RegConnection::WantToWrite() {
  mx->Register(sock->GetFD(), IOMultiplexer::event_write, this);
}

void RegConnection::Read() {
  unsigned before = input.Len();
  if (sock->ReadString(input, read_chunk) < 0) {
    Close();
    return;
  }
  // Only the new bytes can hold the newline that completes a line: looking
  // at them alone keeps a long line from being scanned again at every read.
  if (!memchr(input.TouChars() + before, '\n', input.Len() - before)) {
    if (input.Len() > input_limit) {
      String note("drop: a request line longer than ");
      note.AppendInt(static_cast<int>(input_limit), 0, ' ');
      note += " bytes\n";
      REG_LOG(note);
      Close();
    }
    return;
  }
  // A connection that is to end once its response is out reads no further
  // requests.
  while (!hangup && input.StreamedChopLine(line, '\n') == 0) {
    if (line.EndsWith('\r')) line.Drop(1);
    if (Do() < 0) {
      Close();
      return;
    }
  }
}

void RegConnection::Write() {
  int sent = sock->Write(output);
  if (sent < 0) {
    Close();
    return;
  }
  output.Skip(static_cast<unsigned>(sent));
  if (output.Len() == 0) {
    if (hangup) {
      Close();
      return;
    }
    output.Left(0);
    mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
  }
}
