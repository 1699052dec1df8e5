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

// Answers are read in pieces of at most this many bytes.
const int READ_PIECE = 4095;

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

int Registry::Connect() {
  if (Registry::port == 0 && ReadConfigFile() < 0) return -1;
  delete socket;
  socket = new Socket(Socket::proto_tcp, -1);
  socket->read_timeout = answer_timeout;
  return socket->Connect(Registry::host, Registry::port);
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
    case result_invalid_request: error_msg = "Invalid request"; break;
    case result_end_of_list: error_msg = "End of list"; break;
    default: break;  // 0, 7, 8 and unknown codes keep the previous text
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
  while (answer.Find('\n') == StringBase::NOT_FOUND) {
    if (socket == nullptr || socket->ReadString(answer, READ_PIECE) == -1) {
      result_code = -1;
      error_msg = String(
          ConstString("Registry closed connection after request ("), answer);
      error_msg += ")";
      Disconnect();
      return -1;
    }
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

int Registry::ReadLine(String& received, String& line, const char* failure) {
  while (received.Find('\n') == StringBase::NOT_FOUND) {
    if (socket->ReadString(received, READ_PIECE) == -1) {
      result_code = -1;
      error_msg = failure;
      Disconnect();
      return -1;
    }
  }
  received.StreamedChopLine(line, '\n');
  return 0;
}
