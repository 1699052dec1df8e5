/*
 * Finds the end of a request head, parses its request line and renders the answer. HttpHeadLength
 * comes first and returns 0 until the head is complete; ParseHttpRequest then takes those bytes
 * and looks at the first line only, ignoring the header fields.
 */
#include "server/http/httpmessage.h"

#include "ntypes/conststring.h"

namespace {

// Takes the field up to the next blank off the front of `rest`, and the
// blank. -1 when the field would be empty.
int Field(ConstString& rest, ConstString& field) {
  // A blank at the very front means an empty field, so two blanks in a row are refused.
  unsigned blank = rest.Find(' ');
  if (blank == 0) return -1;
  if (blank == StringBase::NOT_FOUND) {
    field = rest;
    rest = ConstString("");
  } else {
    field = ConstString(rest.TouChars(), blank);
    rest.Skip(blank + 1);
  }
  return field.Len() > 0 ? 0 : -1;
}

bool Method(const StringBase& word) {
  for (unsigned i = 0; i < word.Len(); i++)
    if (word.Char(i) < 'A' || word.Char(i) > 'Z') return false;
  return true;
}

// No byte at or below the blank, nor DEL: a target is one word.
bool Target(const StringBase& word) {
  if (word.Char(0) != '/') return false;
  for (unsigned i = 0; i < word.Len(); i++)
    if (word.uChar(i) <= ' ' || word.uChar(i) == 127) return false;
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
  }
  return "Internal Server Error";
}

}  // namespace

// "GET / HTTP/1.0\r\n\r\n" gives 18, the empty line included. Bare newlines end a head too, and a
// head cut off after its first newline gives 0.
unsigned HttpHeadLength(const StringBase& input) {
  const unsigned char* p = input.TouChars();
  unsigned n = input.Len();
  for (unsigned i = 0; i < n; i++) {
    if (p[i] != '\n') continue;
    unsigned next = i + 1;
    if (next < n && p[next] == '\r') next++;
    if (next < n && p[next] == '\n') return next + 1;
  }
  return 0;
}

int ParseHttpRequest(const StringBase& head, HttpRequest& request) {
  ConstString rest(head), line;
  rest.ChopLine(line);
  if (line.EndsWith('\r')) line = ConstString(line.TouChars(), line.Len() - 1);
  ConstString method, target, version;
  // Each call shortens `line`, so the order matters; a fourth word is left over and refused.
  if (Field(line, method) < 0 || Field(line, target) < 0 ||
      Field(line, version) < 0 || line.Len() > 0)
    return -1;
  // The length is checked before Char(7) is read.
  if (!Method(method) || !Target(target) || version.Len() != 8 ||
      !version.StartsWith(ConstString("HTTP/1.")) || version.Char(7) < '0' ||
      version.Char(7) > '9')
    return -1;
  request.method = method;
  // "/metrics?x=1" splits into "/metrics" and "x=1", without the mark.
  unsigned mark = target.Find('?');
  if (mark == StringBase::NOT_FOUND) {
    request.path = target;
    request.query = "";
  } else {
    request.path = ConstString(target.TouChars(), mark);
    request.query = ConstString(target.TouChars() + mark + 1,
                                target.Len() - mark - 1);
  }
  return 0;
}

String RenderHttpAnswer(const HttpAnswer& answer, Boolean with_body) {
  String out("HTTP/1.0 ");
  out.AppendInt(answer.status, 0, ' ');
  out.AppendChars3(" ", Reason(answer.status), "\r\nContent-Type: ");
  out += answer.type;
  out += "\r\nContent-Length: ";
  // The body's full length even when the body is left out, as HTTP allows for HEAD.
  out.AppendInt(static_cast<int>(answer.body.Len()), 0, ' ');
  // HTTP requires a 405 to name the methods that are allowed.
  if (answer.status == 405) out += "\r\nAllow: GET, HEAD";
  out += "\r\nConnection: close\r\n\r\n";
  if (with_body) out += answer.body;
  return out;
}
