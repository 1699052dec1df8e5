#ifndef TESTS_SUPPORT_REPLICADAEMON_H
#define TESTS_SUPPORT_REPLICADAEMON_H

// A replica a test starts beside its master: registryd -g -s on a scratch
// installation of its own, with the administrator's digest in its
// etc/reg.admin, serving reads on a port of its own. Stopped by its pid
// when it goes (continued first, should the test have stopped it with
// SIGSTOP), also when the test fails half-way.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace norvtest {

// Every "name value" line of the "stats" answer of the daemon on `port`;
// empty when it does not answer.
std::map<std::string, std::string> StatsAt(int port);

struct ReplicaDaemon {
  explicit ReplicaDaemon(const std::string& admin_digest);
  ~ReplicaDaemon();

  // Starts it as a replica of 127.0.0.1:master_port (again, after a stop)
  // and waits until it serves reads.
  ::testing::AssertionResult Start(int master_port);
  // The value of one line of its "stats"; empty when there is none.
  std::string Stat(const std::string& name) const;

  std::string home;
  std::string digest;
  pid_t pid = -1;
  int port = 0;
};

}  // namespace norvtest

#endif
