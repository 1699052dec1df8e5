// Export, import and watch: the operations whose answers, or requests, are
// lines of the export format (proto/changeline.h) rather than one line.

#include <stdio.h>

#include "proto/changeline.h"
#include "client/registry.h"
#include "client/regwatch.h"
#include "ntypes/socket.h"
#include "proto/regproto.h"

namespace {

const char* const SOCKET_READ = "Socket read";
const char* const CLOSED_AFTER_REQUEST =
    "The registry closed the connection in the middle of its answer: is "
    "registryd running?";

// After this many bytes have been consumed at the front of a receive
// buffer, the rest slides back to its start.
const unsigned SLIDE_THRESHOLD = 512;

}  // namespace

int Registry::RequestLines(const char* command, const StringBase& user,
                           const StringBase& password, const StringBase& key,
                           String& received, String& lines,
                           uint64_t* revision, const StringBase* from) {
  lines.Left(0);
  if (CheckWords({key, user}) < 0) return -1;
  if (socket == nullptr) return NoConnection();
  String request(command);
  request += ' ';
  AppendCredentials(request, user, password);
  request += key;
  if (from != nullptr) request.Append2(ConstString(" "), *from);
  if (WriteReq(request, resend_safe) < 0) return -1;
  String line;
  if (CredentialsOnly(ReadStatus(received, line, SOCKET_READ)) < 0)
    return -1;
  line.Skip(2);
  int count = line.ToInt();
  if (revision != nullptr) {
    *revision = 0;
    unsigned blank = line.Find(' ');
    for (unsigned i = blank == StringBase::NOT_FOUND ? line.Len() : blank + 1;
         i < line.Len() && line.Char(i) >= '0' && line.Char(i) <= '9'; i++)
      *revision = *revision * 10 + static_cast<uint64_t>(line.Char(i) - '0');
  }
  for (int n = count; n > 0; n--) {
    if (ReadLine(received, line, SOCKET_READ) < 0) return -1;
    lines.Append2(line, ConstString("\n"));
    received.MoveStart(SLIDE_THRESHOLD);
  }
  return 0;
}

int Registry::Export(const StringBase& key, const StringBase& user,
                     const StringBase& password, String& lines,
                     uint64_t* revision) {
  String received;
  return RequestLines(regcmd::exportcmd, user, password, key, received, lines,
                      revision);
}

int Registry::Import(const StringBase& lines, const StringBase& user,
                     const StringBase& password) {
  if (CheckWords({user}) < 0) return -1;
  // Every line is checked before anything is sent: a line the daemon would
  // refuse anyway costs no request, and the count in the request is the
  // count of lines that follow it.
  ConstString rest(lines), line;
  unsigned count = 0;
  ChangeLine parsed;
  while (rest.ChopLine(line, '\n') == 0) {
    count++;
    if (parsed.Parse(line) == 0) continue;
    result_code = result_invalid_key;
    error_msg = "line ";
    error_msg.AppendInt(static_cast<int>(count), 0, ' ');
    error_msg.Append2(ConstString(": "), ConstString(parsed.refusal));
    return -1;
  }
  if (socket == nullptr) return NoConnection();
  String request(regcmd::importcmd);
  request += ' ';
  AppendCredentials(request, user, password);
  request.AppendInt(static_cast<int>(count), 0, ' ');
  if (count > 0) {
    // WriteReq ends the request with the newline of the last line.
    request += '\n';
    request += lines;
    if (lines.Char(lines.Len() - 1) == '\n') request.Drop(1);
  }
  if (WriteReq(request, resend_never) < 0) return -1;
  String received, answer;
  if (ReadStatus(received, answer, CLOSED_AFTER_REQUEST) == 0) return 0;
  // The daemon refuses anyone but the administrator, and a replica refuses
  // everyone, without reading the lines, and closes the connection, so
  // that none of them is taken for a request; the next request here
  // connects afresh.
  if (result_code == result_access_denied ||
      result_code == result_read_only) {
    socket->Close();
    return -1;
  }
  // A refused line is named on a second line of the answer.
  if (result_code == result_invalid_key ||
      result_code == result_type_check) {
    int code = result_code;
    if (ReadLine(received, answer, SOCKET_READ) == 0) {
      result_code = code;
      error_msg = answer;
    }
  }
  return -1;
}

// The snapshot's stream tells each revision ("+"), so that the watch can
// resume from exactly where it stopped; a daemon that tells none ignores
// the word.
int Registry::Watch(const StringBase& key, const StringBase& user,
                    const StringBase& password, RegWatch** watch) {
  return OpenWatch(key, user, password, nullptr, watch);
}

int Registry::ResumeWatch(const StringBase& key, const StringBase& user,
                          const StringBase& password, uint64_t from,
                          RegWatch** watch) {
  return OpenWatch(key, user, password, &from, watch);
}

int Registry::OpenWatch(const StringBase& key, const StringBase& user,
                        const StringBase& password, const uint64_t* from,
                        RegWatch** watch) {
  *watch = nullptr;
  Registry connection;
  String received, lines, word;
  if (from != nullptr) {
    char digits[24];
    snprintf(digits, sizeof digits, "%llu",
             static_cast<unsigned long long>(*from));
    word = digits;
  } else {
    word = "+";
  }
  uint64_t revision = 0;
  // A connection that failed fails the request below, with its text.
  connection.Connect();
  if (connection.RequestLines(regcmd::watch, user, password, key, received,
                              lines, &revision, &word) < 0) {
    result_code = connection.result_code;
    error_msg = connection.error_msg;
    return -1;
  }
  *watch = new RegWatch(connection.socket, lines, received);
  connection.socket = nullptr;
  (*watch)->Follow(key, user, password, revision);
  return 0;
}
