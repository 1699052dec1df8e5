/*
 * Starts a daemon under a lowered file size limit by changing this process's own settings around
 * the fork and then restoring them.
 */
#include "tests/support/filelimit.h"

#include <signal.h>
#include <sys/resource.h>

namespace norvtest {

pid_t StartDaemonWithFileLimit(const std::string& home, const DaemonOptions& options,
                               long long max_bytes) {
  struct rlimit saved_limit;
  if (getrlimit(RLIMIT_FSIZE, &saved_limit) != 0) return -1;
  struct sigaction standard, saved_action;
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  standard.sa_flags = 0;
  if (sigaction(SIGXFSZ, &standard, &saved_action) != 0) return -1;
  struct rlimit limit = saved_limit;
  // Only the soft limit changes: an unprivileged process could not raise a lowered hard limit
  // again. If setrlimit refuses, pid stays -1.
  limit.rlim_cur = static_cast<rlim_t>(max_bytes);
  pid_t pid = -1;
  if (setrlimit(RLIMIT_FSIZE, &limit) == 0) {
    pid = StartDaemon(home, options);
    setrlimit(RLIMIT_FSIZE, &saved_limit);
  }
  sigaction(SIGXFSZ, &saved_action, nullptr);
  return pid;
}

}  // namespace norvtest
