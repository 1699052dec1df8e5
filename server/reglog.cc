#include "server/reglog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int OpenLog() {
  const char* path = getenv("REGLOGFILE");
  if (path == nullptr) return -1;
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

int LogFile() {
  static int fd = OpenLog();
  return fd;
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

void REG_LOG(const StringBase& text) {
  int fd = LogFile();
  if (fd < 0) return;
  const unsigned char* p = text.TouChars();
  size_t len = text.Len();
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
  if (held_len == 0) return;
  size_t len = held_len;
  held_len = 0;
  WriteAll(LogFile(), held, len);
}
