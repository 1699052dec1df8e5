#include "server/daemon/reglog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The most bytes an entry shows; a longer one shows its first
// entry_prefix_bytes and how long it was, so that one request adds at most
// a few hundred bytes to the log whatever it carries.
const unsigned entry_bytes = 512;
const unsigned entry_prefix_bytes = 256;

int OpenLog() {
  const char* path = getenv("REGLOGFILE");
  if (path == nullptr) return -1;
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// -2 until the first entry opens the log.
int log_fd = -2;

int LogFile() {
  if (log_fd == -2) log_fd = OpenLog();
  return log_fd;
}

// The address of the stamps; empty for none.
char peer_text[16] = "";

// "2026-12-16T21:50:53.123Z <peer> " for now.
void AppendStamp(String& out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  size_t len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(stamp + len, sizeof stamp - len, ".%03dZ %s ",
           static_cast<int>(now.tv_nsec / 1000000),
           peer_text[0] != 0 ? peer_text : "-");
  out += stamp;
}

// One byte as the log shows it: a line break, a carriage return, an escape
// sequence or any other control byte would let whoever chose the bytes
// start a line of their own or move a terminal's cursor, so each is
// written as a backslash escape, and a backslash itself as two.
void AppendEscaped(String& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
  }
  if (c >= 0x20 && c != 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  char code[5] = {'\\', 'x', hex[c >> 4], hex[c & 15], 0};
  out += code;
}

// The entry as one stamped line: its text without the line break that
// ends it, escaped, and cut to its first bytes and its length when it
// would pass entry_bytes.
String Line(const StringBase& text) {
  unsigned n = text.Len();
  if (n > 0 && text.uChar(n - 1) == '\n') n--;
  String out;
  AppendStamp(out);
  unsigned start = out.Len(), cut = 0, shown = 0;
  for (unsigned i = 0; i < n; i++) {
    AppendEscaped(out, text.uChar(i));
    if (cut == 0 && out.Len() - start >= entry_prefix_bytes) {
      cut = out.Len();
      shown = i + 1;
    }
    if (out.Len() - start > entry_bytes) {
      out.Left(cut);
      char note[64];
      snprintf(note, sizeof note, " ... (%u bytes, %u shown)", n, shown);
      out += note;
      break;
    }
  }
  out += '\n';
  return out;
}

void WriteAll(int fd, const unsigned char* p, size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A fixed buffer, so that a flush from a signal handler finds it where it
// always was; an entry larger than it is written past it, after the held
// ones.
const size_t hold_size = 64 * 1024;
unsigned char held[hold_size];
size_t held_len = 0;
bool holding = false;

void FlushAtExit() { REG_LOG_FLUSH(); }

}  // namespace

Boolean REG_LOGGING() { return LogFile() >= 0; }

void REG_LOG_PEER(const IPAddr* peer) {
  if (peer == nullptr)
    peer_text[0] = 0;
  else
    peer->GetLong(peer_text);
}

void REG_LOG_REOPEN() {
  if (log_fd == -2) return;  // never opened: the first entry opens it
  REG_LOG_FLUSH();
  if (log_fd >= 0) close(log_fd);
  log_fd = OpenLog();
}

void REG_LOG(const StringBase& text) {
  int fd = LogFile();
  if (fd < 0) return;
  String stamped = Line(text);
  const unsigned char* p = stamped.TouChars();
  size_t len = stamped.Len();
  if (!holding) {
    WriteAll(fd, p, len);
    return;
  }
  if (held_len + len > hold_size) REG_LOG_FLUSH();
  if (len > hold_size) {
    WriteAll(fd, p, len);
    return;
  }
  memcpy(held + held_len, p, len);
  held_len += len;
}

void REG_LOG_HOLD() {
  if (holding) return;
  holding = true;
  atexit(FlushAtExit);
}

void REG_LOG_FLUSH() {
  if (held_len == 0 || log_fd < 0) return;
  size_t len = held_len;
  held_len = 0;
  WriteAll(log_fd, held, len);
}
