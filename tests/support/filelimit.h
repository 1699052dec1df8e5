#ifndef TESTS_SUPPORT_FILELIMIT_H
#define TESTS_SUPPORT_FILELIMIT_H

// Starting registryd on a disk that runs out of room: a limit on the size
// of the files it writes stands in for a full disk, without filling one.

#include <sys/types.h>

#include <string>

#include "tests/support/daemon.h"

namespace norvtest {

// Starts registryd as StartDaemon does, with RLIMIT_FSIZE at max_bytes, so
// that a write that would take a file past max_bytes fails with EFBIG, as a
// write to a full disk fails. SIGXFSZ keeps its default action, which ends
// a process: registryd ignores it itself. The limit is inherited through
// fork and exec; this process has it only while it forks and gets its own
// back before returning.
pid_t StartDaemonWithFileLimit(const std::string& home, const DaemonOptions& options,
                               long long max_bytes);

}  // namespace norvtest

#endif
