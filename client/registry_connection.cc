// The connection of a Registry object to the daemon: where the daemon's
// address comes from, connecting, writing a request with one reconnect,
// reading a plain status answer, the result code and error text that every
// operation leaves behind, and the password digest that requests carry.

#include <stdlib.h>

#include "client/registry.h"
#include "ntypes/diskfile.h"
#include "ntypes/pwhash.h"
#include "ntypes/socket.h"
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

// Takes the text before the first ":" of an address setting as a dotted
// address and the number behind it as the port. Without ":" the whole text
// is the address and the port 0.
void SetAddress(const StringBase& setting) {
  ConstString rest(setting), address;
  rest.ChopLine(address, ':');
  Registry::host = IPAddr(address);
  Registry::port = rest.ToInt();
}

// The one-entry memo of DigestPassword: a series of requests made with the
// same password costs one digest. `memo_valid` keeps the empty password from
// matching the empty memo of a fresh process, so that every password,
// the empty one included, always yields its own digest.
String memo_password;
String memo_digest;
Boolean memo_valid = 0;

}  // namespace

Registry::Registry()
    : list_entries(nullptr), list_count(0), socket(nullptr), result_code(1) {}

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
  String path(home, ConstString("/etc/reg.info"));
  DiskFile file;
  String text;
  if (file.Open(path, DiskFile::mode_read) < 0) return -1;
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

int Registry::Connect() {
  if (Registry::port == 0 && ReadConfigFile() < 0) return -1;
  delete socket;
  socket = new Socket(Socket::proto_tcp, -1);
  socket->read_timeout = AnswerTimeout();
  int seconds = ConnectTimeout();
  if (socket->ConnectWithin(Registry::host, Registry::port, seconds) == 0)
    return 0;
  if (socket->GetError() == Socket::error_timeout) {
    result_code = -1;
    error_msg = "Registry did not accept the connection within ";
    error_msg.AppendInt(seconds, 0, ' ');
    error_msg += " seconds";
  }
  return -1;
}

void Registry::SetError() {
  switch (result_code) {
    case -1: error_msg = "Unknown failure"; break;
    case result_ok: error_msg.Left(0); break;
    case result_not_found: error_msg = "Not Found"; break;
    case result_invalid_key: error_msg = "Invalid Key"; break;
    case result_exists: error_msg = "Key already exists"; break;
    case result_type_check: error_msg = "Type-check failure"; break;
    case result_access_denied: error_msg = "Access denied"; break;
    case result_read_only:
      error_msg = "Read-only replica: send changes to the master registry";
      break;
    case result_invalid_request: error_msg = "Invalid request"; break;
    case result_end_of_list: error_msg = "End of list"; break;
    default: break;  // 0, 7 and unknown codes keep the previous text
  }
}

int Registry::NoConnection() {
  result_code = -1;
  error_msg = "No registry connection";
  return -1;
}

int Registry::SendLine(const StringBase& request) {
  if (socket == nullptr) return -1;
  return socket->WriteV2(request, ConstString("\n")) == -1 ? -1 : 0;
}

int Registry::WriteReq(const StringBase& request) {
  if (SendLine(request) == 0) return 0;
  if (Connect() < 0) {
    result_code = -1;
    error_msg = "Lost connection to registry";
    return -1;
  }
  if (SendLine(request) == 0) return 0;
  result_code = -1;
  error_msg = "Nasty.  socket->Write still failed after reconnect";
  return -1;
}

// An answer may arrive in pieces, and a signal may interrupt a read before
// anything came: either way the read comes back without the whole line. Were
// the rest left in the socket, the next request would take it for its own
// answer, and every later answer would be one behind.
int Registry::GetOKResp() {
  String answer;
  unsigned scanned = 0;
  if (ReadToNewline(answer, scanned) < 0) {
    if (TimedOut()) return -1;
    result_code = -1;
    error_msg = String(
        ConstString("Registry closed connection after request ("), answer);
    error_msg += ")";
    return -1;
  }
  result_code = answer.ToInt();
  if (result_code == result_ok) return 0;
  SetError();
  return -1;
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
  if (socket != nullptr && socket->GetFD() >= 0 &&
      socket->GetError() == Socket::error_timeout)
    socket->Close();
}

int Registry::TimedOut() {
  if (socket == nullptr || socket->GetError() != Socket::error_timeout)
    return 0;
  result_code = -1;
  error_msg = "Registry did not answer within ";
  error_msg.AppendInt(socket->read_timeout, 0, ' ');
  error_msg += " seconds";
  Disconnect();
  return 1;
}

int Registry::ReadToNewline(String& received, unsigned& scanned) {
  for (;;) {
    unsigned at = received.Find('\n', scanned);
    if (at != StringBase::NOT_FOUND) {
      scanned = at;
      return 0;
    }
    scanned = received.Len();
    if (socket == nullptr || socket->ReadString(received, READ_PIECE) == -1)
      return -1;
  }
}

int Registry::ReadLine(String& received, String& line, const char* failure) {
  unsigned scanned = 0;
  if (ReadToNewline(received, scanned) < 0) {
    if (TimedOut()) return -1;
    result_code = -1;
    error_msg = failure;
    return -1;
  }
  received.StreamedChopLine(line, '\n');
  return 0;
}
