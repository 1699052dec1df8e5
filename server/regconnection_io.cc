// The socket side of a client connection: reading, cutting lines, sending
// the queued response, and the connection's end. The interpreter itself is
// in regconnection.cc.

#include <string.h>

#include "proto/regproto.h"
#include "server/mainloop.h"
#include "server/regconnection.h"
#include "server/reglog.h"
#include "server/regstats.h"

namespace {

// The most bytes one readiness of a connection reads.
const int read_chunk = 4095;

}  // namespace

RegConnection* RegConnection::answers_first = nullptr;
RegConnection* RegConnection::answers_last = nullptr;

RegConnection::RegConnection(Socket* socket)
    : sock(socket), type(Node::text), result(result_ok), keytaken(0),
      haskey(0), hangup(0), superseded(0), writing(0), answer_prev(nullptr),
      answer_next(nullptr), answer_queued(0) {
  sock->NonBlock();
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
  regstats.clients++;
}

RegConnection::~RegConnection() {
  LeaveSlaves();
  LeaveAnswers();
  if (!sock) return;
  regstats.clients--;
  int fd = sock->GetFD();
  if (fd >= 0) {
    mx->Register(fd, IOMultiplexer::event_read, nullptr);
    mx->Register(fd, IOMultiplexer::event_write, nullptr);
  }
  delete sock;
}

void RegConnection::Close() { delete this; }

void RegConnection::QueueAnswer() {
  if (answer_queued) return;
  answer_queued = 1;
  answer_prev = answers_last;
  answer_next = nullptr;
  if (answers_last != nullptr)
    answers_last->answer_next = this;
  else
    answers_first = this;
  answers_last = this;
}

void RegConnection::LeaveAnswers() {
  if (!answer_queued) return;
  if (answer_prev != nullptr)
    answer_prev->answer_next = answer_next;
  else
    answers_first = answer_next;
  if (answer_next != nullptr)
    answer_next->answer_prev = answer_prev;
  else
    answers_last = answer_prev;
  answer_prev = answer_next = nullptr;
  answer_queued = 0;
}

// Each connection leaves the list before it sends, so one that is destroyed
// by its own failed send is already gone from it.
void RegConnection::SendAnswers() {
  while (answers_first != nullptr) {
    RegConnection* next = answers_first;
    next->LeaveAnswers();
    next->SendOutput();
  }
}

void RegConnection::Read() {
  RegLogPeer peer(sock->address);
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
    superseded = memchr(input.TouChars(), '\n', input.Len()) != nullptr;
    if (Do() < 0) {
      Close();
      return;
    }
  }
}

void RegConnection::Write() { SendOutput(); }

// Asking for write readiness only while a response is stuck keeps the
// common answer, which fits the socket at once, free of registrations.
void RegConnection::SendOutput() {
  int sent = output.Len() > 0 ? sock->Write(output) : 0;
  if (sent < 0) {
    Close();
    return;
  }
  output.Skip(static_cast<unsigned>(sent));
  if (output.Len() > 0) {
    if (!writing) {
      mx->Register(sock->GetFD(), IOMultiplexer::event_write, this);
      writing = 1;
    }
    return;
  }
  if (hangup) {
    Close();
    return;
  }
  output.Left(0);
  if (writing) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
    writing = 0;
  }
}
