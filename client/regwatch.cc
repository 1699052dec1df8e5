#include "client/regwatch.h"

#include <errno.h>
#include <poll.h>

#include <stdio.h>

#include "client/registry.h"
#include "ntypes/ntime.h"
#include "ntypes/socket.h"
#include "proto/regproto.h"

namespace {

// Bytes taken from the socket in one read.
const int READ_PIECE = 65536;

// A change line carries one node, whose value came in a request line of at
// most reg_line_limit bytes and whose key a rename may have made longer: a
// line past twice that is no line of the daemon's, and waiting for its end
// would only grow the buffer.
const unsigned LINE_LIMIT = 2 * reg_line_limit;

// After this many bytes at the front of `pending` have been handed out,
// the rest slides back to the start of its buffer.
const unsigned SLIDE_THRESHOLD = 4096;

}  // namespace

RegWatch::RegWatch(Socket* connection, const StringBase& lines,
                   const StringBase& rest)
    : result_code(result_ok),
      socket(connection),
      snapshot(lines),
      pending(rest),
      scanned(0),
      ended(0),
      revision(0),
      resumed_at(0) {
  // From here on nothing blocks: Next waits in poll, for as long as its
  // caller allows, and reads only what is there.
  if (socket != nullptr) socket->NonBlock();
}

RegWatch::~RegWatch() { delete socket; }

int RegWatch::Descriptor() const {
  return socket != nullptr ? socket->GetFD() : -1;
}

int RegWatch::End(const char* why) {
  if (!ended) {
    ended = 1;
    result_code = -1;
    error_msg = why;
    delete socket;
    socket = nullptr;
  }
  return -1;
}

void RegWatch::Follow(const StringBase& k, const StringBase& u,
                      const StringBase& p, uint64_t from) {
  key = k;
  user = u;
  password = p;
  revision = from;
}

int RegWatch::TakeLine(ChangeLine& event) {
  unsigned at;
  for (;;) {
    at = pending.Find('\n', scanned);
    if (at == StringBase::NOT_FOUND) {
      scanned = pending.Len();
      if (pending.Len() > LINE_LIMIT)
        return End("Registry sent a watch line past the length of any line");
      return 0;
    }
    // "rev N": everything of revision N has been handed out.
    ConstString line(pending.TouChars(), at);
    if (!line.StartsWith(ConstString("rev "))) break;
    uint64_t n = 0;
    for (unsigned i = 4; i < line.Len(); i++) {
      char c = line.Char(i);
      if (c < '0' || c > '9') {
        End("Registry sent a watch line that is not of the format (a "
            "revision that is no number)");
        return -1;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    revision = n;
    pending.StreamedChopLine(line, '\n');
    scanned = 0;
  }
  ConstString line(pending.TouChars(), at);
  if (event.Parse(line) < 0) {
    String why("Registry sent a watch line that is not of the format (");
    why.Append2(ConstString(event.refusal), ConstString(")"));
    End(why.Chars());
    return -1;
  }
  pending.StreamedChopLine(line, '\n');
  pending.MoveStart(SLIDE_THRESHOLD);
  scanned = 0;
  return 1;
}

// Over TLS, a read may leave decrypted bytes inside the connection that no
// readiness of the descriptor announces: they are taken too, so that what
// has arrived is all in `pending`.
int RegWatch::ReadSome() {
  if (socket == nullptr) return -1;
  unsigned before = pending.Len();
  if (socket->ReadString(pending, READ_PIECE) < 0)
    return End("Registry closed the watch connection");
  while (socket->BufferedInData() > 0)
    if (socket->ReadString(pending, socket->BufferedInData()) < 0)
      return End("Registry closed the watch connection");
  return pending.Len() > before ? 1 : 0;
}

// A torn last line is dropped: its revision was not told, so it comes
// again after the revision resumed from.
int RegWatch::Resume() {
  // A daemon that ends every new connection at once is not tried again
  // and again: at most one resumption a second.
  long long now = Time::MonotonicMs();
  if (key.Len() == 0 || (resumed_at != 0 && now - resumed_at < 1000))
    return -1;
  resumed_at = now;
  String why(error_msg);
  pending.Left(0);
  scanned = 0;
  Registry reg;
  RegWatch* fresh = nullptr;
  if (reg.ResumeWatch(key, user, password, revision, &fresh) < 0) {
    error_msg = why + "; resuming from revision ";
    char digits[24];
    snprintf(digits, sizeof digits, "%llu",
             static_cast<unsigned long long>(revision));
    error_msg.Append2(ConstString(digits), ConstString(" failed: "));
    error_msg += reg.error_msg;
    result_code = reg.result_code == result_history_gone
                      ? result_history_gone
                      : -1;
    return -1;
  }
  socket = fresh->socket;
  fresh->socket = nullptr;
  pending = fresh->pending;
  delete fresh;
  ended = 0;
  result_code = result_ok;
  error_msg.Left(0);
  return 1;
}

int RegWatch::Next(ChangeLine& event, int timeout_ms) {
  long long deadline = timeout_ms >= 0 ? Time::MonotonicMs() + timeout_ms : -1;
  for (;;) {
    // Lines that arrived already go first, also after the connection ended:
    // the daemon's last changes are as good as any.
    int took = TakeLine(event);
    if (took != 0) return took;
    if (ended) return -1;
    int got = ReadSome();
    if (got < 0) {
      // Whatever came complete before the end is still handed out; a torn
      // last line is not. Then the watch goes on where it stopped.
      if (TakeLine(event) == 1) return 1;
      if (Resume() < 0) return -1;
      continue;
    }
    if (got > 0) continue;
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - Time::MonotonicMs();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    // A TLS read that must send first (the protocol's own replies) waits
    // until the socket takes bytes.
    struct pollfd watched;
    watched.fd = socket->GetFD();
    watched.events = socket->WantsWrite() ? POLLOUT : POLLIN;
    watched.revents = 0;
    if (poll(&watched, 1, wait) < 0 && errno != EINTR)
      return End("Waiting for the watch connection failed");
  }
}
