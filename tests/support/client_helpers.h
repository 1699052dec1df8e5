#ifndef TESTS_SUPPORT_CLIENT_HELPERS_H
#define TESTS_SUPPORT_CLIENT_HELPERS_H

// Helpers for tests of the client library and of regctl:
//
// - ScriptedPeer, a loopback listener that records the exact request lines a
//   client sends and answers each with the next line of a script, for the
//   request formats and for answers the real daemon never gives;
// - ClientDaemonTest, a fixture with a real registryd on an ephemeral port
//   whose administrator "admin" was created from <home>/etc/reg.admin, and a
//   connected Registry object;
// - RunProgram, which runs a program to its end with a bound and returns its
//   status and output.
//
// Every wait has a generous bound, and every process started here is
// stopped by its pid, also when a test fails.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"

namespace norvtest {

// The digest text that the registry stores for a password: the base64 text
// of its 16-byte PWhash digest.
std::string DigestText(const std::string& password);

// Listens on 127.0.0.1 at a port that the kernel picks and serves the
// connections that come, one after the other, on a thread of its own. Each
// request line (without its newline) is recorded, and answered with the next
// entry of the script, sent as it is (so an entry carries its own newlines).
// An entry that ends with kReset sends what comes before it and then closes
// the connection with a reset; one that ends with kClose closes it in the
// orderly way instead. The entry kSilent answers nothing, and when the
// script runs out, further requests are recorded and not answered.
class ScriptedPeer {
 public:
  static const char* const kReset;
  static const char* const kClose;
  static const char* const kSilent;

  explicit ScriptedPeer(const std::vector<std::string>& script);
  // Stops the thread and closes every socket.
  ~ScriptedPeer();

  // The listening port, or -1 when listening failed.
  int Port() const { return port; }

  // The request lines received so far, after waiting at most timeout_ms for
  // there to be at least `count` of them.
  std::vector<std::string> Requests(size_t count = 0, int timeout_ms = 10000);
  // The number of connections accepted so far.
  int Connections();

 private:
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void Serve();
  // Serves one connection until it closes, the script says so, or Stop.
  void Converse(int fd);

  std::vector<std::string> script;
  size_t next = 0;
  int listener = -1;
  int port = -1;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<std::string> requests;
  int connections = 0;
  std::thread server;
};

// A fixture with a real registryd: a scratch installation whose
// etc/reg.admin holds the digest of kAdminPassword, the daemon started in
// the foreground on a port that the kernel picks, the library's address set
// to it, and `reg` connected. TearDown stops the daemon by its pid, removes
// the installation and drops any client cache.
class ClientDaemonTest : public ::testing::Test {
 protected:
  static const char* const kAdminPassword;

  void SetUp() override;
  void TearDown() override;

  // Starts a daemon on `home` (reusing its database) and points the library
  // at it. Returns its port, or -1.
  int StartOnHome(const std::vector<std::string>& args = {"-g"});

  // Operations as the administrator that must succeed for a test to make
  // sense; they fail the test otherwise.
  void AdminAddBranch(const std::string& key);
  void AdminAdd(const std::string& key, const std::string& value,
                Registry::RegType type = Registry::text);

  std::string home;
  pid_t pid = -1;
  int port = 0;
  Registry reg;
};

// Points the library at 127.0.0.1:port for the rest of the process.
void UseRegistryAt(int port);

// Sets or removes an environment variable for the life of the object, and
// restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value removes
  ~ScopedEnv();

 private:
  std::string name;
  bool had = false;
  std::string old;
};

struct ProgramResult {
  bool ended = false;  // it ended within the bound (otherwise it was killed)
  int status = -1;     // the exit status when it ended normally, else -1
  std::string out;
  std::string err;
};

// Runs argv with the environment changes `env` ("NAME=value" adds or
// replaces, "NAME" alone removes), `input` as standard input and no
// controlling terminal, and waits at most timeout_ms for it to end; past that
// it is killed by its pid.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& input = "",
                         int timeout_ms = 30000);

}  // namespace norvtest

#endif
