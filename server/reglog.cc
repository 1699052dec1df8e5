#include "server/reglog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int OpenLog() {
  const char* path = getenv("REGLOGFILE");
  if (path == nullptr) return -1;
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

static int LogFile() {
  static int fd = OpenLog();
  return fd;
}

Boolean REG_LOGGING() { return LogFile() >= 0; }

void REG_LOG(const StringBase& text) {
  int fd = LogFile();
  if (fd < 0) return;
  const unsigned char* p = text.TouChars();
  unsigned left = text.Len();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<unsigned>(n);
  }
}
