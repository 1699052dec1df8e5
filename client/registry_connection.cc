// The connection of a Registry object to the daemon: where the daemon's
// address comes from, connecting (with the TLS handshake, when TLS is in
// force: registry_tls.cc), writing a request and reading its answer within
// their time-outs, the one second sending of a request whose connection
// the daemon closed, the result code and error text that every operation
// leaves behind, and the password digest that requests carry.

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "client/registry.h"
#include "ntypes/diskfile.h"
#include "ntypes/installdir.h"
#include "ntypes/ntime.h"
#include "ntypes/pwhash.h"
#include "ntypes/socket.h"
#include "ntypes/tlssocket.h"
#include "proto/regproto.h"

namespace {

// Answers are read in pieces of at most this many bytes: a large value
// arrives in a few hundred reads rather than thousands.
const int READ_PIECE = 65536;

// The program's time-outs (SetTimeouts); 0 leaves them to the environment.
int program_connect_timeout = 0;
int program_answer_timeout = 0;

// The program's value, else a positive number of seconds in the variable,
// else the default.
int Timeout(int program, const char* variable, int fallback) {
  if (program > 0) return program;
  const char* text = getenv(variable);
  int seconds = text != nullptr ? ConstString(text).ToInt() : 0;
  return seconds > 0 ? seconds : fallback;
}

// Takes an address setting as "address:port": a dotted address, or an IPv6
// one in brackets ("[::1]:7950"). Without a port (also a bare IPv6 literal,
// "::1") the whole text is the address and the port 0.
void SetAddress(const StringBase& setting) {
  String address, port;
  SplitHostPort(setting, address, port);
  Registry::host = IPAddr(address);
  Registry::port = port.ToInt();
}

// Waits until the descriptor is ready for `events` (or has its end or a
// failure to report), at most until `deadline` on the monotonic clock. A
// wait that a signal interrupts goes on with the time that is left, so the
// deadline bounds the whole wait however many signals come. 1 when ready,
// 0 when the deadline passed, -1 when poll failed.
int WaitUntil(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - Time::MonotonicMs();
    if (left <= 0) return 0;
    struct pollfd wait = {fd, events, 0};
    int rc = poll(&wait, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// Whether a failed transfer only has to wait: nothing could move without
// blocking, or a signal came first.
bool MustWait(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK ||
         error_number == EINTR;
}

// What a TLS step that must wait waits for: a read may have to send first,
// and a write to read.
short Readiness(const Socket& socket) {
  return socket.WantsWrite() ? POLLOUT : POLLIN;
}

// The texts of a 6: for a change, which the credentials or the access
// lists may refuse, and for a request that only the credentials can.
const char* const ACCESS_DENIED =
    "Access denied: wrong user name or password, or no right to this key "
    "(see its access list, and those above it)";
const char* const WRONG_CREDENTIALS =
    "Access denied: wrong user name or password";

// The start of TlsSocket::Why for a server whose certificate was refused.
const ConstString REFUSED("the server's certificate was refused");

// The one-entry memo of DigestPassword: a series of requests made with the
// same password costs one digest. `memo_valid` keeps the empty password from
// matching the empty memo of a fresh process, so that every password,
// the empty one included, always yields its own digest.
String memo_password;
String memo_digest;
Boolean memo_valid = 0;

// The address as the texts of failures name it: "127.0.0.1:7950",
// "[::1]:7950".
String Where() {
  String where;
  if (Registry::host.IsV6()) where += "[";
  where += Registry::host.GetLong();
  if (Registry::host.IsV6()) where += "]";
  where += ':';
  where.AppendInt(Registry::port, 0, ' ');
  return where;
}

// The text of a refusal line's word and what follows it
// (proto/regproto.h); empty for a word this client does not know.
String RefusalText(const StringBase& why) {
  ConstString rest(why), word;
  rest.ChopWord(word, 0);
  String text(ConstString("The registry at "), Where());
  if (word == regrefusal::address) {
    text.Append3(ConstString(" refused this address ("), rest,
                 ConstString("): add it (or a prefix of it) to "
                             "conf!reg!allow!IP, or its host name to "
                             "conf!reg!allow!DNS"));
  } else if (word == regrefusal::per_address) {
    text.Append3(ConstString(" has too many connections from this address "
                             "open (limit "),
                 rest,
                 ConstString(", registryd -A): close some, or raise -A"));
  } else if (word == regrefusal::total) {
    text.Append3(ConstString(" has too many connections open (limit "), rest,
                 ConstString(", registryd -c): try again later, or raise "
                             "-c"));
  } else if (word == regrefusal::lookup) {
    text += " could not look up this address's host name now, which alone "
            "could admit it: try again, or add the address to "
            "conf!reg!allow!IP";
  } else if (word == regrefusal::descriptors) {
    text += " has no file descriptor left: try again later, and raise its "
            "limit of open files";
  } else {
    text.Left(0);
  }
  return text;
}

}  // namespace

const char* const Registry::CLOSED_UNANSWERED =
    "Registry closed the connection without answering; the request may or "
    "may not have been applied: look at the keys before sending it again";

Registry::Registry()
    : list_entries(nullptr),
      list_count(0),
      socket(nullptr),
      carried(0),
      result_code(1) {}

Registry::~Registry() {
  delete socket;
  delete[] list_entries;
}

void Registry::Error(const String& text) { error_msg = text; }

int Registry::ReadConfigFile() {
  const char* setting = getenv("NORVREG");
  if (setting != nullptr) {
    SetAddress(ConstString(setting));
    return 0;
  }
  String home = GetHome(1 /* fatal */);
  // An unusable NORVHOME yields no directory; the connection file is then
  // not to be looked for at the root of the file system.
  if (home.Len() == 0) return -1;
  // The public file first, which any user may read; then the copy inside
  // etc/, all that a daemon of an earlier release writes, for its owner.
  InstallDir dir(home);
  DiskFile file;
  String text;
  if (file.Open(dir.PublicInfo(), DiskFile::mode_read) < 0 &&
      file.Open(dir.Info(), DiskFile::mode_read) < 0)
    return -1;
  file.ReadString(text);

  ConstString rest(text), line;
  while (rest.ChopLine(line, '\n') == 0) {
    ConstString value(line), name_view;
    value.ChopLine(name_view, '=');
    String name(name_view);
    String val(value);
    name.Trim();
    val.Trim();
    if (name.CompareI("host") == 0)
      Registry::host = IPAddr(val);
    else if (name.CompareI("port") == 0)
      Registry::port = val.ToInt();
  }
  return 0;
}

int Registry::GetRegistry(IPAddr& address, int& number) {
  if (Registry::port == 0 && ReadConfigFile() < 0) return -1;
  address = Registry::host;
  number = Registry::port;
  return 0;
}

void Registry::SetTimeouts(int connect_seconds, int answer_seconds) {
  program_connect_timeout = connect_seconds > 0 ? connect_seconds : 0;
  program_answer_timeout = answer_seconds > 0 ? answer_seconds : 0;
}

int Registry::ConnectTimeout() {
  return Timeout(program_connect_timeout, "NORVREG_CONNECT_TIMEOUT",
                 default_connect_timeout);
}

int Registry::AnswerTimeout() {
  return Timeout(program_answer_timeout, "NORVREG_ANSWER_TIMEOUT",
                 default_answer_timeout);
}

int Registry::Connect() { return Open() == 0 ? 0 : -1; }

int Registry::Open() {
  if (Registry::port == 0 && ReadConfigFile() < 0) return -1;
  delete socket;
  socket = nullptr;
  carried = 0;
  long long start = Time::MonotonicMs();
  TlsContext* context;
  String name, source, why;
  if (TlsInForce(context, name, source, why) < 0) {
    // Unconnected, so that the next request tries again.
    socket = new Socket(Socket::proto_tcp, -1);
    result_code = -1;
    error_msg = why;
    return -2;
  }
  TlsSocket* tls = context != nullptr ? new TlsSocket(context) : nullptr;
  socket = tls != nullptr ? tls : new Socket(Socket::proto_tcp, -1);
  // The exchanges below keep their own deadlines; the socket's own bounds
  // are a second guard for any call that goes through it.
  socket->read_timeout = AnswerTimeout();
  socket->write_timeout = socket->read_timeout;
  int seconds = ConnectTimeout();
  if (socket->ConnectWithin(Registry::host, Registry::port, seconds) == 0) {
    if (tls == nullptr) return 0;
    return Shake(*tls, name, source, start + seconds * 1000LL, seconds);
  }
  if (socket->GetError() == Socket::error_timeout) {
    result_code = -1;
    error_msg = "Registry did not accept the connection within ";
    error_msg.AppendInt(seconds, 0, ' ');
    error_msg += " seconds";
  }
  return -1;
}

int Registry::Shake(TlsSocket& tls, const StringBase& name,
                    const StringBase& source, long long deadline_ms,
                    int seconds) {
  tls.ExpectPeer(name);
  // From here every transfer is a step that may have to wait, and every
  // wait is WaitUntil's, bounded by its deadline.
  tls.NonBlock();
  // Requests and answers alternate: under Nagle's rule the first request
  // would wait for the daemon to acknowledge the handshake's last flight,
  // which the daemon delays, having nothing to send yet.
  tls.Nagle(0);
  int done;
  while ((done = tls.Handshake()) == 0) {
    int ready = WaitUntil(tls.GetFD(), Readiness(tls), deadline_ms);
    if (ready <= 0) break;
  }
  if (done == 1) return 0;
  result_code = -1;
  if (done == 0) {
    error_msg = String(ConstString("Registry at "), Where());
    error_msg += " did not complete the TLS handshake within ";
    error_msg.AppendInt(seconds, 0, ' ');
    error_msg += " seconds; does it speak TLS (registryd --tls-cert)?";
  } else if (tls.Why().StartsWith(REFUSED)) {
    error_msg = String(ConstString("Registry at "), Where());
    error_msg.Append2(ConstString(" could not be verified as "), name);
    error_msg.Append2(ConstString(" ("), tls.Why());
    error_msg.Append2(ConstString("); check "), source);
    error_msg += " (the authority that signed its certificate) and "
                 "NORVREG_TLS_NAME (a name it carries)";
  } else {
    error_msg = String(ConstString("TLS with the registry at "), Where());
    error_msg.Append2(ConstString(" failed ("), tls.Why());
    error_msg += "); does it speak TLS (registryd --tls-cert)?";
  }
  tls.Close();
  return -2;
}

String Registry::ClosedText() {
  String text(ConstString("The registry at "), Where());
  text += " closed the connection before answering: is registryd running? "
          "(Its log says why it closes a connection.)";
  return text;
}

int Registry::TakeStatus(const StringBase& line) {
  result_code = line.ToInt();
  if (result_code == result_ok) return 0;
  SetError();
  unsigned blank = line.Find(' ');
  if (result_code == result_access_denied && blank != StringBase::NOT_FOUND) {
    unsigned end = line.Find('\n');
    if (end == StringBase::NOT_FOUND) end = line.Len();
    String text = RefusalText(ConstString(
        line.TouChars() + blank + 1, end > blank ? end - blank - 1 : 0));
    if (text.Len() > 0) {
      error_msg = text;
      // The daemon closed it after the line: the next request connects
      // afresh, and may be admitted then.
      Disconnect();
    }
  }
  return -1;
}

int Registry::CredentialsOnly(int status) {
  if (status < 0 && result_code == result_access_denied &&
      error_msg == ConstString(ACCESS_DENIED))
    error_msg = WRONG_CREDENTIALS;
  return status;
}

void Registry::SetError() {
  switch (result_code) {
    case -1: error_msg = "Unknown failure"; break;
    case result_ok: error_msg.Left(0); break;
    case result_not_found: error_msg = "Not Found"; break;
    case result_invalid_key: error_msg = "Invalid Key"; break;
    case result_exists: error_msg = "Key already exists"; break;
    case result_type_check: error_msg = "Type-check failure"; break;
    case result_access_denied: error_msg = ACCESS_DENIED; break;
    case result_history_gone:
      error_msg = "The registry no longer keeps the changes after that "
                  "revision: watch afresh, with a new snapshot";
      break;
    case result_read_only:
      error_msg = "Read-only replica: send changes to the master registry";
      break;
    case result_invalid_request: error_msg = "Invalid request"; break;
    case result_end_of_list: error_msg = "End of list"; break;
    case result_not_replicated:
      error_msg = "Carried out on the master, but not confirmed in time by "
                  "the replicas it waits for (registryd -S): the change "
                  "would be lost with the master's machine now; check the "
                  "replicas, then set it again if it must survive that";
      break;
    default: break;  // 0 and unknown codes keep the previous text
  }
}

int Registry::NoConnection() {
  result_code = -1;
  error_msg = "No registry connection";
  return -1;
}

// Moves what it can of `parts` without waiting: the count, 0 when it must
// wait for `events` first, -1 when the connection failed. A plain
// connection's bytes go straight to the descriptor, unable to block
// (MSG_DONTWAIT); an encrypted one's through the non-blocking TlsSocket,
// which takes the same bytes again after a step that had to wait.
static ssize_t SendSome(Socket& socket, struct iovec* parts, int count,
                        short& events) {
  events = POLLOUT;
  if (socket.Encrypted()) {
    int sent = socket.RawWriteV(parts, count);
    if (sent == 0) events = Readiness(socket);
    return sent;
  }
  struct msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  ssize_t sent = sendmsg(socket.GetFD(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && MustWait(errno)) return 0;
  return sent;
}

// Every wait is in WaitUntil: a wait then ends at its deadline also when
// signals keep interrupting it, and a peer that stops taking bytes halfway
// through a request cannot hold a blocking send.
int Registry::SendLine(const StringBase& request) {
  if (socket == nullptr || socket->GetFD() < 0) return -1;
  int fd = socket->GetFD();
  char newline[] = "\n";
  struct iovec parts[2] = {
      {const_cast<unsigned char*>(request.TouChars()), request.Len()},
      {newline, 1}};
  int count = 2;
  // Over TLS the newline travels in the request's last record, not in a
  // record of its own, which would cost a header, a MAC and a segment.
  String line;
  if (socket->Encrypted()) {
    line.Append2(request, ConstString("\n"));
    parts[0] = {const_cast<unsigned char*>(line.TouChars()), line.Len()};
    count = 1;
  }
  struct iovec* rest = parts;
  long long deadline = Time::MonotonicMs() + socket->write_timeout * 1000LL;
  while (count > 0) {
    short events;
    ssize_t sent = SendSome(*socket, rest, count, events);
    if (sent < 0) return -1;
    if (sent == 0) {
      int ready = WaitUntil(fd, events, deadline);
      if (ready == 0) return -2;
      if (ready < 0) return -1;
      continue;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= rest->iov_len) {
      left -= rest->iov_len;
      rest++;
      count--;
    }
    if (count > 0) {
      rest->iov_base = static_cast<char*>(rest->iov_base) + left;
      rest->iov_len -= left;
    }
  }
  return 0;
}

int Registry::SendOnNewConnection(const StringBase& request) {
  int opened = Open();
  if (opened == -2) return -1;
  if (opened < 0) {
    result_code = -1;
    error_msg = String(ConstString("Lost the connection to the registry at "),
                       Where());
    error_msg += ", and cannot connect again: is registryd running?";
    return -1;
  }
  int sent = SendLine(request);
  if (sent == -2) return TimedOut("take the request");
  if (sent == 0) return 0;
  result_code = -1;
  error_msg = "Nasty.  socket->Write still failed after reconnect";
  return -1;
}

int Registry::WriteReq(const StringBase& request, Resend resend) {
  exchange.resend = resend;
  exchange.held = carried;
  exchange.resent = 0;
  exchange.answered = 0;
  exchange.request.Left(0);
  int sent = SendLine(request);
  if (sent == -2) return TimedOut("take the request");
  if (sent < 0) {
    if (SendOnNewConnection(request) < 0) return -1;
    exchange.held = 0;
  }
  carried = 1;
  if (resend == resend_safe && exchange.held) exchange.request = request;
  exchange.deadline_ms = Time::MonotonicMs() + socket->read_timeout * 1000LL;
  return 0;
}

// An answer may arrive in pieces, and a signal may interrupt a read before
// anything came: either way the read comes back without the whole line. Were
// the rest left in the socket, the next request would take it for its own
// answer, and every later answer would be one behind.
int Registry::GetOKResp() {
  String answer;
  unsigned scanned = 0;
  int read = ReadToNewline(answer, scanned);
  if (read == -2) return -1;
  if (read < 0) {
    result_code = -1;
    if (answer.Len() == 0) {
      error_msg = ClosedText();
    } else {
      error_msg = String(ConstString("The registry at "), Where());
      error_msg.Append3(ConstString(" closed the connection in the middle "
                                    "of its answer (\""),
                        answer, ConstString("\"): is registryd running?"));
    }
    return -1;
  }
  return TakeStatus(answer);
}

String Registry::DigestPassword(const StringBase& password) {
  if (memo_valid && password == memo_password) return memo_digest;
  String digest;
  PWhash(password, digest);
  digest.PemEncode();
  memo_password = password;
  memo_digest = digest;
  memo_valid = 1;
  return digest;
}

void Registry::Disconnect() {
  if (socket != nullptr && socket->GetFD() >= 0) socket->Close();
}

int Registry::TimedOut(const char* what) {
  result_code = -1;
  error_msg = "Registry did not ";
  error_msg += what;
  error_msg += " within ";
  error_msg.AppendInt(socket != nullptr ? socket->read_timeout : 0, 0, ' ');
  error_msg += " seconds";
  Disconnect();
  return -1;
}

// One read of at most READ_PIECE bytes onto the end of `received`, without
// waiting: the count, 0 when it must wait for `events` first, -1 when the
// connection failed, with `closed` set when it ended or was reset (the
// daemon closed it). A plain connection is read straight from the
// descriptor (MSG_DONTWAIT); an encrypted one through the non-blocking
// TlsSocket.
static ssize_t ReadSome(Socket& socket, String& received, short& events,
                        bool& closed) {
  received.EnsureFreeOnEnd(READ_PIECE);
  events = POLLIN;
  ssize_t got;
  if (socket.Encrypted()) {
    got = socket.RawRead(received.TailRoom(), READ_PIECE);
    if (got == 0) events = Readiness(socket);
    closed = got < 0 && (socket.GetError() == Socket::error_closed ||
                         errno == ECONNRESET || errno == EPIPE);
  } else {
    got = recv(socket.GetFD(), received.TailRoom(), READ_PIECE, MSG_DONTWAIT);
    if (got < 0 && MustWait(errno)) return 0;
    closed = got == 0 || errno == ECONNRESET || errno == EPIPE;
    if (got == 0) got = -1;
  }
  if (got > 0) received.Extend(static_cast<unsigned>(got));
  return got;
}

// The reads go on until one would block, and only then wait: a TLS read
// that would block has no decrypted bytes left inside (BufferedInData),
// which no readiness of the descriptor would announce.
int Registry::ReadToNewline(String& received, unsigned& scanned) {
  for (;;) {
    unsigned at = received.Find('\n', scanned);
    if (at != StringBase::NOT_FOUND) {
      scanned = at;
      return 0;
    }
    scanned = received.Len();
    if (socket == nullptr || socket->GetFD() < 0) return -1;
    short events;
    bool closed = false;
    ssize_t got = ReadSome(*socket, received, events, closed);
    if (got > 0) {
      exchange.answered = 1;
      continue;
    }
    if (got == 0) {
      int ready = WaitUntil(socket->GetFD(), events, exchange.deadline_ms);
      if (ready == 0) {
        TimedOut("answer");
        return -2;
      }
      if (ready < 0) return -1;
      continue;
    }
    if (!closed || exchange.answered) return -1;
    if (exchange.resend == resend_never) {
      result_code = -1;
      error_msg = CLOSED_UNANSWERED;
      return -2;
    }
    if (!exchange.held || exchange.resent) return -1;
    // The daemon closed the connection while this object held it: once
    // more, on a new one.
    exchange.resent = 1;
    if (SendOnNewConnection(exchange.request) < 0) return -2;
    carried = 1;
    exchange.deadline_ms = Time::MonotonicMs() + socket->read_timeout * 1000LL;
  }
}

int Registry::ReadLine(String& received, String& line, const char* failure) {
  unsigned scanned = 0;
  int read = ReadToNewline(received, scanned);
  if (read == -2) return -1;
  if (read < 0) {
    result_code = -1;
    // Before the first byte of the answer, the daemon closed the
    // connection rather than answer; after it, the answer broke off.
    if (exchange.answered)
      error_msg = failure;
    else
      error_msg = ClosedText();
    return -1;
  }
  received.StreamedChopLine(line, '\n');
  return 0;
}
