// The socket side of a client connection: reading, cutting lines, sending
// the queued response and stream, the connection's limits, and its end. The
// interpreter itself is in regconnection.cc.

#include <string.h>

#include <new>

#include "ntypes/ntime.h"
#include "proto/regproto.h"
#include "server/connectionlimits.h"
#include "server/dumpwalk.h"
#include "server/mainloop.h"
#include "server/regconnection.h"
#include "server/reglog.h"
#include "server/regstats.h"

namespace {

// The most bytes one readiness of a connection reads.
const int read_chunk = 4095;
// ... while it sends the lines of an import, which come in bulk: a larger
// read takes them in fewer passes, and the import is applied only once its
// last line is in.
const int import_read_chunk = 1 << 20;

// A buffer up to this size stays with its connection for the next request;
// a larger one is freed once its answer has left. Every ordinary request
// and answer fits, so only the rare large one costs an allocation.
const unsigned keep_bytes = 64u << 10;

unsigned Capacity(const String& s) {
  return s.FreeSpaceAtStart() + s.Len() + s.FreeSpaceOnEnd() + 1;
}

// Empties s, and frees its buffer when it is large. A String frees its
// buffer only when destroyed: assigning and emptying keep it.
void Release(String& s) {
  if (Capacity(s) <= keep_bytes) {
    s.Left(0);
    return;
  }
  s.~String();
  new (&s) String();
}

unsigned Now() { return Time::Now().Seconds(); }

}  // namespace

RegConnection* RegConnection::answers_first = nullptr;
RegConnection* RegConnection::answers_last = nullptr;
RegConnection* RegConnection::conns_first = nullptr;

RegConnection::RegConnection(Socket* socket)
    : sock(socket), type(Node::text), result(result_ok), keytaken(0),
      haskey(0), hangup(0), superseded(0), writing(0), reading(1),
      dropped(0), dump(nullptr), watch(nullptr), import(nullptr),
      export_answer(0),
      last_active(Now()), conn_prev(nullptr),
      conn_next(conns_first), answer_prev(nullptr), answer_next(nullptr),
      answer_queued(0) {
  if (conns_first != nullptr) conns_first->conn_prev = this;
  conns_first = this;
  connection_census.Opened(sock->address);
  sock->NonBlock();
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
  regstats.clients++;
}

RegConnection::~RegConnection() {
  LeaveSlaves();
  LeaveWatchers();
  DropImport();
  LeaveAnswers();
  delete dump;
  if (!sock) return;
  if (conn_prev != nullptr)
    conn_prev->conn_next = conn_next;
  else
    conns_first = conn_next;
  if (conn_next != nullptr) conn_next->conn_prev = conn_prev;
  connection_census.Closed(sock->address);
  regstats.clients--;
  int fd = sock->GetFD();
  if (fd >= 0) {
    mx->Register(fd, IOMultiplexer::event_read, nullptr);
    mx->Register(fd, IOMultiplexer::event_write, nullptr);
  }
  delete sock;
}

void RegConnection::Close() { delete this; }

void RegConnection::StopReading() {
  if (!reading) return;
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, nullptr);
  reading = 0;
  input.Left(0);
  Release(input);
}

void RegConnection::ReleaseRequestBuffers() {
  Release(line);
  Release(value);
  Release(reply);
}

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

// "drop: <address>: <before><n><after>", for a connection that the daemon
// closes for passing one of its limits.
static void LogDrop(const Socket* sock, const char* before, unsigned long n,
                    const char* after) {
  String note("drop: ");
  if (sock != nullptr) note += sock->address.GetLong();
  note.AppendChars2(": ", before);
  note.AppendInt(static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0, ' ');
  note.AppendChars2(after, "\n");
  REG_LOG(note);
}

void RegConnection::Read() {
  RegLogPeer peer(sock->address);
  unsigned before = input.Len();
  if (sock->ReadString(input, import != nullptr ? import_read_chunk
                                                : read_chunk) < 0) {
    Close();
    return;
  }
  if (input.Len() == before) return;
  last_active = Now();
  // Only the new bytes can hold the newline that completes a line: looking
  // at them alone keeps a long line from being scanned again at every read.
  if (memchr(input.TouChars() + before, '\n', input.Len() - before)) {
    while (!hangup && input.StreamedChopLine(line, '\n') == 0) {
      if (line.EndsWith('\r')) line.Drop(1);
      if (import != nullptr) {
        TakeImportLine();
        continue;
      }
      superseded = memchr(input.TouChars(), '\n', input.Len()) != nullptr;
      if (Do() < 0) {
        Close();
        return;
      }
    }
  }
  // A connection that is to end once its response is out takes no further
  // requests, so it stops reading: a client that goes on sending and never
  // reads its answer would otherwise pile up its lines here without end.
  if (hangup) {
    StopReading();
    return;
  }
  // What is left is a line without its newline. A client that never sends
  // one would grow the daemon without end; past input_limit it is closed,
  // as for any broken request.
  if (input.Len() > input_limit) {
    LogDrop(sock, "a request line longer than ", input_limit, " bytes");
    Close();
    return;
  }
  if (input.Len() == 0) Release(input);
}

void RegConnection::Write() { SendOutput(); }

// Asking for write readiness only while a response is stuck keeps the
// common answer, which fits the socket at once, free of registrations.
void RegConnection::SendOutput() {
  if (dropped) {
    Close();
    return;
  }
  long sent = 0;
  if (output.Len() > 0) {
    int n = sock->Write(output);
    if (n < 0) {
      Close();
      return;
    }
    output.Skip(static_cast<unsigned>(n));
    sent = n;
  }
  if (output.Len() == 0 && !stream.Empty()) {
    long n = stream.Send(*sock);
    if (n < 0) {
      Close();
      return;
    }
    sent += n;
  }
  if (sent > 0) last_active = Now();
  unsigned long waiting = output.Len() + stream.Pending();
  if (waiting > 0) {
    // A replica's queue has a bound of its own (SendSlaves).
    if (output.Len() > connection_limits.output_bytes && !export_answer) {
      LogDrop(sock, "", output.Len(),
              " bytes of output unread, past the bound per connection");
      Close();
      return;
    }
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
  Release(output);
  if (writing) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
    writing = 0;
  }
}

void RegConnection::CloseIdle(unsigned now) {
  unsigned limit = connection_limits.idle_seconds;
  if (limit == 0) return;
  RegConnection* c = conns_first;
  while (c != nullptr) {
    RegConnection* next = c->conn_next;
    if (now - c->last_active >= limit && !slaveset.Contains(c) &&
        c->watch == nullptr) {
      LogDrop(c->sock, "idle for ", now - c->last_active, " seconds");
      c->Close();
    }
    c = next;
  }
}
