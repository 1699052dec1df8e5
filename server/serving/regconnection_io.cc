// The socket side of a client connection: reading, cutting lines, sending
// the queued response and stream, the connection's limits, and its end. The
// interpreter itself is in regconnection.cc.

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <new>
#include <vector>

#include "ntypes/ntime.h"
#include "proto/regproto.h"
#include "server/serving/connectionlimits.h"
#include "server/serving/guessthrottle.h"
#include "server/replication/dumpwalk.h"
#include "server/daemon/mainloop.h"
#include "server/serving/regconnection.h"
#include "server/watch/exportrender.h"
#include "server/changes/fanout.h"
#include "server/daemon/reglog.h"
#include "server/daemon/regstats.h"
#include "server/replication/syncwait.h"

namespace {

// The most bytes one readiness of a connection reads.
const int read_chunk = 4095;
// ... while it sends the lines of an import, which come in bulk: a larger
// read takes them in fewer passes, and the import is applied only once its
// last line is in.
const int import_read_chunk = 256 << 10;

// Idle and drain times are intervals: the interval clock, which no setting
// of the wall clock moves.
unsigned Now() { return Time::MonotonicSeconds(); }

}  // namespace

RegConnection* RegConnection::answers_first = nullptr;
RegConnection* RegConnection::answers_last = nullptr;
RegConnection* RegConnection::conns_first = nullptr;
unsigned RegConnection::render_children = 0;

// The connections whose large answer waits for a child, oldest first.
static std::deque<RegConnection*> render_queue;

// Connections with lines to take in this pass, in the order the lines
// came; a connection destroyed meanwhile leaves a null.
static std::vector<RegConnection*> arrived;
static unsigned long committed_changes = 0;

void RegConnection::LeaveRenderQueue() {
  if (!render_waiting) return;
  render_waiting = 0;
  render_queue.erase(
      std::find(render_queue.begin(), render_queue.end(), this));
  regstats.large_answers_waiting = render_queue.size();
}

// The next one goes through SendOutput at the end of the pass, which
// starts its child.
void RegConnection::NextRender() {
  unsigned free = render_children < max_render_children
                      ? max_render_children - render_children
                      : 0;
  for (; free > 0 && !render_queue.empty(); free--) {
    RegConnection* next = render_queue.front();
    render_queue.pop_front();
    next->render_waiting = 0;
    next->QueueAnswer();
  }
  regstats.large_answers_waiting = render_queue.size();
}

RegConnection::RegConnection()
    : RegInterpreter(this), sock(nullptr), draining(0), drain_began(0),
      writing(0), reading(0), dropped(0), sync_waiting(0), follow(nullptr), import(nullptr),
      challenge(nullptr),
      render_due(0), render_admin(0), render_watch(0), render_told(0),
      render_whole(nullptr),
      render(nullptr), render_waiting(0), lines_arrived(0),
      last_active(0), drained_at(0), conn_prev(nullptr),
      conn_next(nullptr), answer_prev(nullptr), answer_next(nullptr),
      answer_queued(0) {}

RegConnection::RegConnection(Socket* socket)
    : RegInterpreter(this), sock(socket), draining(0), drain_began(0),
      writing(0), reading(1), dropped(0), sync_waiting(0), follow(nullptr), import(nullptr),
      challenge(nullptr),
      render_due(0), render_admin(0), render_watch(0), render_told(0),
      render_whole(nullptr),
      render(nullptr), render_waiting(0), lines_arrived(0),
      last_active(Now()), drained_at(0), conn_prev(nullptr),
      conn_next(conns_first), answer_prev(nullptr), answer_next(nullptr),
      answer_queued(0) {
  peer = &sock->address;
  if (conns_first != nullptr) conns_first->conn_prev = this;
  conns_first = this;
  connection_census.Opened(sock->address);
  sock->NonBlock();
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
  regstats.clients++;
}

RegConnection::~RegConnection() {
  Boolean confirming = follow != nullptr && follow->confirms;
  // A child still writing to the socket is stopped before the socket goes.
  if (render != nullptr) {
    delete render;
    regstats.large_answers_running = --render_children;
    NextRender();
  }
  LeaveRenderQueue();
  if (lines_arrived)
    *std::find(arrived.begin(), arrived.end(), this) = nullptr;
  LeaveFollowers();
  DropImport();
  DestroyChallenge();
  LeaveAnswers();
  if (held) held_checks.Forget(this);
  if (sync_waiting) sync_waits.Forget(this);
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
    // A socket closed with bytes unread resets the link, and a reset can
    // throw away what the replica has not read yet of its stream: its
    // confirmations are taken off first.
    if (confirming) {
      char scrap[4096];
      for (int i = 0; i < 64 && recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0;
           i++) {
      }
    }
  }
  delete sock;
}

void RegConnection::Close() { delete this; }

void RegConnection::StopReading() {
  if (!reading) return;
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, nullptr);
  reading = 0;
  input.Left(0);
  ReleaseBuffer(input);
}

void RegConnection::PauseIO() {
  int fd = sock->GetFD();
  if (reading) mx->Register(fd, IOMultiplexer::event_read, nullptr);
  if (writing) mx->Register(fd, IOMultiplexer::event_write, nullptr);
  reading = writing = 0;
}

// An encrypted connection sends its child's answer itself, as the child
// renders it: at most relay_bytes wait here at a time.
Boolean RegConnection::Relayed(void* connection, const unsigned char* data,
                               unsigned size) {
  RegConnection* c = static_cast<RegConnection*>(connection);
  c->output.AppendData(data, size);
  c->QueueAnswer();
  return c->output.Len() < relay_bytes;
}

void RegConnection::ResumeReading() {
  if (hangup || reading) return;
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
  reading = 1;
  if (memchr(input.TouChars(), '\n', input.Len()) != nullptr) LinesArrived();
}

Boolean RegConnection::Watching() const {
  return follow != nullptr && !follow->replica;
}

void RegConnection::AnswerWaiting() {
  if (sock != nullptr) QueueAnswer();
}

Boolean RegConnection::OnlyReadsWaiting() {
  if (follow != nullptr || import != nullptr || render_due ||
      render != nullptr || hangup || dropped || draining || held ||
      sync_waiting ||
      turn_taken || challenge != nullptr)
    return 0;
  const unsigned char* p = input.TouChars();
  const unsigned char* end = p + input.Len();
  int lines = 0;
  while (const void* found = memchr(p, '\n', static_cast<size_t>(end - p))) {
    const unsigned char* newline = static_cast<const unsigned char*>(found);
    if (!OnlyReads(ConstString(p, static_cast<unsigned>(newline - p))))
      return 0;
    if (++lines > 64) return 0;
    p = newline + 1;
  }
  return lines > 0;
}

// A larger answer waits for a child, which renders it from the tree as it
// is once the changes of this pass are durable (StartRender, from
// SendOutput); its answer is logged by its count of lines alone.
Boolean RegConnection::RenderAside(Node* n, AnswerChild::WholeAnswer render) {
  if (sock == nullptr) return 0;
  unsigned long nodes = 0, bytes = 0;
  if (render == ListAnswer) {
    for (Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) {
      bytes += c->Name().Len() + 3;
      if (++nodes > inline_nodes || bytes > inline_bytes) break;
    }
  } else {
    unsigned long lines;
    if (ExportRender::Measure(n, ConstString(), 1, inline_nodes, lines,
                              bytes) < 0)
      nodes = inline_nodes + 1;
  }
  if (nodes <= inline_nodes && bytes <= inline_bytes) return 0;
  render_due = 1;
  render_key.assign(key.ToChars(), key.Len());
  render_watch = 0;
  render_whole = render;
  output.Left(0);
  QueueAnswer();
  return 1;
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
  if (draining) {
    DrainInput();
    return;
  }
  RegLogPeer peer(sock->address);
  unsigned before = input.Len();
  const unsigned chunk = import != nullptr ? import_read_chunk : read_chunk;
  // A TLS read takes one record (16 KB at most) at a time: what the
  // connection has read ahead or decrypted beyond it is taken too, up to
  // the chunk and past it as far as a record goes, since no readiness of
  // the descriptor would announce it. What is still on its way is the
  // next readiness's.
  for (;;) {
    unsigned had = input.Len(), got = had - before;
    unsigned want = got < chunk ? chunk - got : 0;
    int buffered = sock->BufferedInData();
    if (got > 0 && buffered == 0) break;
    if (want < static_cast<unsigned>(buffered)) want = buffered;
    if (sock->ReadString(input, static_cast<int>(want)) < 0) {
      Close();
      return;
    }
    if (!sock->Encrypted() || input.Len() == had) break;
  }
  if (input.Len() == before) {
    // A TLS handshake that must send before it reads on.
    if (sock->WantsWrite() && !writing) {
      mx->Register(sock->GetFD(), IOMultiplexer::event_write, this);
      writing = 1;
    }
    return;
  }
  last_active = Now();
  // Only the new bytes can hold the newline that completes a line: looking
  // at them alone keeps a long line from being scanned again at every read.
  if (memchr(input.TouChars() + before, '\n', input.Len() - before)) {
    LinesArrived();
    return;
  }
  // What is there is a line without its newline. A client that never sends
  // one would grow the daemon without end; past input_limit it is closed,
  // as for any broken request.
  if (!lines_arrived && input.Len() > input_limit) {
    LogDrop(sock, "a request line longer than ", input_limit, " bytes");
    Close();
  }
}

void RegConnection::LinesArrived() {
  if (lines_arrived) return;
  lines_arrived = 1;
  arrived.push_back(this);
}

void RegConnection::Committed() { committed_changes = Node::Changes(); }

void RegConnection::TakeArrivedLines() {
  if (Node::Changes() == committed_changes) {
    Boolean early = 0;
    for (size_t i = 0; i < arrived.size(); i++) {
      RegConnection* reader = arrived[i];
      if (reader == nullptr || !reader->OnlyReadsWaiting()) continue;
      arrived[i] = nullptr;
      reader->lines_arrived = 0;
      reader->TakeArrived();
      early = 1;
    }
    // Nothing has changed the tree yet in this pass: every answer queued
    // so far reports what is durable. Their log entries go first, as every
    // entry goes before its answer.
    if (early && Node::Changes() == committed_changes) {
      REG_LOG_FLUSH();
      SendAnswers();
    }
  }
  for (size_t i = 0; i < arrived.size(); i++) {
    RegConnection* c = arrived[i];
    if (c == nullptr) continue;
    arrived[i] = nullptr;
    c->lines_arrived = 0;
    c->TakeArrived();
  }
  arrived.clear();
}

void RegConnection::TakeArrived() {
  RegLogPeer peer(sock->address);
  if (TakeLines() < 0) return;
  // A connection that is to end once its response is out takes no further
  // requests, so it stops reading: a client that goes on sending and never
  // reads its answer would otherwise pile up its lines here without end.
  if (hangup) {
    StopReading();
    return;
  }
  if (input.Len() > input_limit) {
    LogDrop(sock, "a request line longer than ", input_limit, " bytes");
    Close();
    return;
  }
  if (input.Len() == 0) ReleaseBuffer(input);
}

// A line whose answer a child renders is the last one taken until that
// answer is out: the lines behind it wait in `input`, and ResumeReading
// takes them then.
int RegConnection::TakeLines() {
  while (!hangup && !render_due && render == nullptr && !held &&
         !sync_waiting) {
    if (turn_taken) {
      line = parked;  // its turn has come
      ReleaseBuffer(parked);
    } else if (input.StreamedChopLine(line, '\n') == 0) {
      if (line.EndsWith('\r')) line.Drop(1);
      if (import != nullptr) {
        TakeImportLine();
        continue;
      }
      if (challenge != nullptr) {
        TakeProof();
        continue;
      }
      if (follow != nullptr && follow->confirms) {
        TakeConfirmation();
        continue;
      }
      // Only while some user's checks take turns can a request be held,
      // and only then is its line kept to be made again.
      if (guess_throttle.Slowed()) parked = line;
    } else {
      break;
    }
    superseded = memchr(input.TouChars(), '\n', input.Len()) != nullptr;
    uint64_t before = Served()->Revision();
    int done = Do();
    if (done < 0) {
      Close();
      return -1;
    }
    if (done == 1) {
      held_checks.Hold(this);
      break;
    }
    if (parked.Len() > 0) ReleaseBuffer(parked);
    // An acknowledged change: its answer waits for the replicas, and so
    // does every request behind it on this connection.
    if (sync_waits.Required() > 0 && follow == nullptr &&
        Served()->Revision() > before) {
      sync_waiting = 1;
      if (reading) {
        mx->Register(sock->GetFD(), IOMultiplexer::event_read, nullptr);
        reading = 0;
      }
      sync_waits.Hold(this, Served()->Revision());
      break;
    }
  }
  return 0;
}

void RegConnection::Replicated(Boolean confirmed) {
  sync_waiting = 0;
  // The answer is the code alone, the last line of what waits.
  if (!confirmed && output.EndsWith(ConstString("1\n")) &&
      (output.Len() == 2 || output.Char(output.Len() - 3) == '\n')) {
    output.Drop(2);
    output.AppendInt(result_not_replicated, 0, ' ');
    output += '\n';
  }
  QueueAnswer();
  if (!hangup && !reading) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
    reading = 1;
  }
  // The lines that came meanwhile are taken in this pass or the next.
  LinesArrived();
}

// The connections whose request waits for its check's turn, and the
// deadline the loop keeps for them.
// A held connection reads nothing meanwhile: what its client sends waits
// in the kernel's buffers, never in the daemon's.
// The timer stays registered once added: the loop allows no removal from
// inside an Expire, and one without held checks has no deadline.
void RegConnection::HeldChecks::Hold(RegConnection* c) {
  if (!registered) DaemonAddTimer(this);
  registered = true;
  held.push_back(c);
  if (c->reading) {
    mx->Register(c->sock->GetFD(), IOMultiplexer::event_read, nullptr);
    c->reading = 0;
  }
}

void RegConnection::HeldChecks::Forget(RegConnection* c) {
  auto at = std::find(held.begin(), held.end(), c);
  if (at != held.end()) held.erase(at);
}

int RegConnection::HeldChecks::NextDeadline() {
  if (held.empty()) return -1;
  long long first = held.front()->held_until;
  for (RegConnection* c : held)
    if (c->held_until < first) first = c->held_until;
  long long ms = first - Time::MonotonicMs();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// The due requests are taken again in this pass (TakeArrivedLines runs
// after the timers).
void RegConnection::HeldChecks::Expire() {
  long long now = Time::MonotonicMs();
  for (size_t i = 0; i < held.size();) {
    RegConnection* c = held[i];
    if (c->held_until > now) {
      i++;
      continue;
    }
    held.erase(held.begin() + static_cast<long>(i));
    c->held = 0;
    c->turn_taken = 1;
    c->LinesArrived();
    if (!c->hangup && !c->reading) {
      mx->Register(c->sock->GetFD(), IOMultiplexer::event_read, c);
      c->reading = 1;
    }
  }
}

RegConnection::HeldChecks RegConnection::held_checks;

// A TLS read that had to send first goes on once the socket takes more.
void RegConnection::Write() {
  // A replica's confirmations come while its stream keeps the socket
  // writable, which the multiplexer reports first: they are read before
  // the stream goes on, or a master waiting for them would wait in vain.
  int unread = 0;
  if (follow != nullptr && follow->confirms && reading &&
      ioctl(sock->GetFD(), FIONREAD, &unread) == 0 && unread > 0) {
    Read();
    return;
  }
  if (sock->WantsWrite() && output.Len() == 0 && stream.Empty() &&
      render == nullptr) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
    writing = 0;
    if (reading) Read();
    return;
  }
  SendOutput();
}

void RegConnection::DrainInput() {
  char scrap[65536];
  for (int reads = 0; reads < 16; reads++) {
    ssize_t n = recv(sock->GetFD(), scrap, sizeof scrap, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close();  // the client's end, or a failed socket
    return;
  }
  if (Time::Elapsed(drain_began, Now()) >= drain_seconds) Close();
}

// Asking for write readiness only while a response is stuck keeps the
// common answer, which fits the socket at once, free of registrations.
void RegConnection::SendOutput() {
  if (dropped) {
    Close();
    return;
  }
  if (sync_waiting) return;
  // A child writes to the socket now; what waits here follows its answer.
  // An encrypted connection sends the child's answer itself, and only
  // that until the answer is out.
  if (render != nullptr && !render->Relays()) return;
  if (render_due) {
    if (render_children >= max_render_children) {
      if (!render_waiting) {
        render_waiting = 1;
        render_queue.push_back(this);
        regstats.large_answers_waiting = render_queue.size();
      }
      return;
    }
    StartRender();
    if (dropped) {
      Close();
      return;
    }
    if (render != nullptr) return;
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
  if (render != nullptr) {
    if (output.Len() < relay_bytes) render->ResumeRelay();
    if (sent > 0) last_active = Now();
    Boolean full = output.Len() > 0;
    if (full != writing) {
      mx->Register(sock->GetFD(), IOMultiplexer::event_write,
                   full ? this : nullptr);
      writing = full;
    }
    return;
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
  if (stream.Empty()) drained_at = Now();
  unsigned long waiting = output.Len() + stream.Pending();
  if (waiting > 0) {
    // A replica's and a watcher's queues have bounds of their own
    // (server/changes/fanout.h).
    if (output.Len() > connection_limits.output_bytes) {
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
  if (hangup && drain) {
    // The answer is out: the client sees the end of the stream after it,
    // and whatever it still sends is read and dropped.
    hangup = drain = 0;
    draining = 1;
    drain_began = Now();
    shutdown(sock->GetFD(), SHUT_WR);
    if (writing) {
      mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
      writing = 0;
    }
    if (!reading) {
      mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
      reading = 1;
    }
    return;
  }
  if (hangup) {
    Close();
    return;
  }
  ReleaseBuffer(output);
  if (writing) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_write, nullptr);
    writing = 0;
  }
}

// A connection whose child is sending an answer is the child's to give up
// (it stops once the client takes nothing for as long). A watcher only
// listens, so it is idle when what it was sent stays unread: its queue has
// not been empty for the time-out.
void RegConnection::CloseIdle(unsigned now) {
  unsigned limit = connection_limits.idle_seconds;
  RegConnection* c = conns_first;
  while (c != nullptr) {
    RegConnection* next = c->conn_next;
    if (c->draining) {
      if (Time::Elapsed(c->drain_began, now) >= drain_seconds) c->Close();
    } else if (limit == 0 || c->render != nullptr || c->held ||
               (c->follow != nullptr && c->follow->replica)) {
      // not idle: a request that waits for its check's turn is the
      // daemon's to take up, not the client's
    } else if (c->follow != nullptr) {
      unsigned unread = Time::Elapsed(c->drained_at, now);
      if (!c->stream.Empty() && unread >= limit) {
        LogDrop(c->sock, "a watcher whose changes stayed unread for ",
                unread, " seconds");
        c->Close();
      }
    } else if (Time::Elapsed(c->last_active, now) >= limit) {
      LogDrop(c->sock, "idle for ", Time::Elapsed(c->last_active, now),
              " seconds");
      c->Close();
    }
    c = next;
  }
}
