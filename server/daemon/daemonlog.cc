/*
 * Formats a severity-prefixed line and writes it straight to descriptor 2, past the buffers of
 * stdio.
 */
#include "server/daemon/daemonlog.h"

#include <errno.h>
#include <unistd.h>

String DaemonLine(daemon_severity severity, const StringBase& text) {
  String line("<");
  line.AppendInt(static_cast<int>(severity), 0, ' ');
  line += ">registryd: ";
  line += text;
  return line;
}

void DaemonSay(daemon_severity severity, const StringBase& text) {
  String line = DaemonLine(severity, text);
  line += '\n';
  // One write, so that lines of other writers never land inside it.
  const char* p = line.Chars();
  size_t left = line.Len();
  while (left > 0) {
    ssize_t n = write(2, p, left);
    // A signal that interrupts the write before any byte went out only repeats it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
