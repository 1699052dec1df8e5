#ifndef TESTS_SUPPORT_NAMESERVER_H
#define TESTS_SUPPORT_NAMESERVER_H

// Host-name lookups against a name server whose records the test writes.
//
// RunWithNameServer forks a child with its own mount table, network and host
// name (so nothing it does reaches this machine's network or files), brings
// the child's loopback interface up and starts there a small DNS server on
// 127.0.0.1:53 that answers from the records. In the child /etc/hosts is
// empty, /etc/nsswitch.conf sends host lookups to DNS alone and
// /etc/resolv.conf names that server, so a lookup sees exactly the records:
// a reverse zone can say what the test wants, also a lie.
//
//   std::string out = RunWithNameServer(
//       {{"7.0.0.127.in-addr.arpa", "PTR", "host.example"},
//        {"host.example", "A", "127.0.0.8"}},
//       [] { String name; GetHostByAddr(IPAddr(127, 0, 0, 7), name); ... });
//   if (out == kNoNamespaces) GTEST_SKIP() << "...";
//
// The body runs in the child after fork: it reports through the text it
// returns, not through GoogleTest's assertions. The child and its server are
// ended by their pids before RunWithNameServer returns, and the child gives
// up after 20 seconds should the body hang.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norvtest {

struct NameRecord {
  const char* name;  // the owner name, compared without regard to case
  const char* type;  // "A" or "PTR"
  const char* data;  // a dotted IPv4 address for "A", a host name for "PTR"
};

// What RunWithNameServer answers when this system refuses the namespaces
// (an unprivileged run, a container without them): the test should skip.
extern const char kNoNamespaces[];

// The body's text, kNoNamespaces, or a text starting with "<error:" when the
// child or its server could not be set up.
std::string RunWithNameServer(const std::vector<NameRecord>& records,
                              const std::function<std::string()>& body);

// A name server for whoever can be told where to ask (registryd --resolver,
// Resolver::SetServer), in this machine's own network: a UDP socket on
// 127.0.0.1 at a port the kernel picks, read by a thread of this process.
// It answers every query from the records, as RunWithNameServer's server
// does; made silent, it reads the queries and answers none, as a reverse
// zone whose servers never answer. The destructor stops the thread and
// closes the socket.
//
//   LocalNameServer silent({}, true);
//   ASSERT_FALSE(silent.Address().empty());
//   Start({"-p", "--resolver", silent.Address()});
class LocalNameServer {
 public:
  explicit LocalNameServer(const std::vector<NameRecord>& records,
                           bool silent = false);
  ~LocalNameServer();

  // "127.0.0.1:PORT"; empty when the socket could not be set up.
  std::string Address() const { return address; }
  // Queries received so far.
  int Queries() const { return queries.load(); }

 private:
  LocalNameServer(const LocalNameServer&) = delete;
  LocalNameServer& operator=(const LocalNameServer&) = delete;
  void Serve();

  std::vector<NameRecord> records;
  bool silent;
  int fd = -1;
  int stop[2] = {-1, -1};  // a byte on stop[1] ends the thread
  std::string address;
  std::atomic<int> queries{0};
  std::thread server;
};

}  // namespace norvtest

#endif
