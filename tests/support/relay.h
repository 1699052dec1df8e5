#ifndef TESTS_SUPPORT_RELAY_H
#define TESTS_SUPPORT_RELAY_H

// A TCP relay on a loopback port between a peer and a daemon, which the
// test can cut, hold closed and point elsewhere: how a test loses a
// replica's link to its master without stopping either. Real sockets both
// ways; it runs in a thread of its own and forwards bytes as they come.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace norvtest {

class Relay {
 public:
  // Listens on a port the kernel picks and forwards every connection to
  // 127.0.0.1:target.
  explicit Relay(int target);
  // Stops the thread and closes every connection.
  ~Relay();

  // The port peers connect to; 0 when the relay could not listen.
  int Port() const { return port; }

  // Ends every connection under way. With `hold`, connections that come
  // later are closed at once, until Open.
  void Cut(bool hold = false);
  void Open();
  // Later connections go to 127.0.0.1:target.
  void Retarget(int target);
  // Connections relayed since the start.
  int Accepted() const { return accepted; }

 private:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  void Run();

  struct Pair {
    int a, b;
  };
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::atomic<int> target;
  std::atomic<bool> held{false}, stopping{false}, cut{false};
  std::atomic<int> accepted{0};
  std::vector<Pair> pairs;  // the thread's own
  std::thread thread;
};

}  // namespace norvtest

#endif
