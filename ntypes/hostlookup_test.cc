/*
 * Runs the lookups against name data that the tests supply, so the results do not depend on the
 * machine's own resolver setup. One test forks a child that mounts its own hosts file and sends
 * its results back through a pipe as text; the other hands a zone and a function to a name server
 * helper. Each compares the whole answer at once, and skips where the system does not allow the
 * private namespaces.
 */
#include "ntypes/hostlookup.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/nameserver.h"

namespace {

const char kSkip[] = "SKIP";

// Writes contents to path and mounts that file over target, which must already exist for a bind
// mount to work. The answer is false if any step fails, and the child then reports a skip.
Boolean BindFile(const std::string& path, const char* contents,
                 const char* target) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  Boolean written = write(fd, contents, strlen(contents)) >= 0;
  close(fd);
  return written && mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// The lookups run in a child with its own mount table and an empty network
// namespace: /etc/hosts says what we want, and a lookup that falls through
// to DNS cannot leave the child. Each line of the answer is one result.
std::string LookUpInChild() {
  char scratch[] = "/tmp/hostlookup_test.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return "ERR";
  std::string hosts = std::string(scratch) + "/hosts";
  std::string resolv = std::string(scratch) + "/resolv.conf";
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "ERR";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Ends the child after 20 seconds if a lookup hangs; the parent's read then sees the pipe
    // close instead of waiting forever.
    alarm(20);
    std::string out;
    // The mounts are made private before the files are bound, since a shared mount would pass the
    // bindings on to the rest of the system.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !BindFile(hosts, "127.0.0.5 MyHost.Example myalias\n", "/etc/hosts") ||
        !BindFile(resolv, "nameserver 127.0.0.1\n", "/etc/resolv.conf")) {
      out = kSkip;
    } else {
      String name("old");
      out += std::to_string(GetHostByAddr(IPAddr(127, 0, 0, 5), name));
      out += " " + std::string(name.Chars()) + "\n";
      out += std::to_string(GetHostByAddr(IPAddr(127, 0, 0, 6), name));
      out += " " + std::string(name.Chars()) + "\n";
      IPAddr address(1, 2, 3, 4);
      out += std::to_string(GetHostByName(address, String("myalias")));
      out += " " + std::string(address.GetLong().Chars()) + "\n";
      out += std::to_string(GetHostByName(address, String("no-such-host.invalid")));
      out += " " + std::string(address.GetLong().Chars()) + "\n";
      out += strlen(DNS_error()) > 0 ? "text" : "none";
    }
    if (write(pipe_ends[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(0);
  }
  // The parent's write end must be closed before the loop, or read would not report the end of
  // input once the child is done.
  close(pipe_ends[1]);
  std::string answer;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  close(pipe_ends[0]);
  if (child > 0 && waitpid(child, nullptr, 0) != child) kill(child, SIGKILL);
  unlink(hosts.c_str());
  unlink(resolv.c_str());
  rmdir(scratch);
  return answer;
}

TEST(HostLookup, FindsNamesAndAddressesAndReportsMisses) {
  std::string answer = LookUpInChild();
  if (answer == kSkip) GTEST_SKIP() << "no private mount table or network here";
  EXPECT_EQ(
      "0 myhost.example\n"
      "-1 127.0.0.6\n"
      "0 127.0.0.5\n"
      "-1 127.0.0.5\n"
      "text",
      answer);
}

// The reverse zone of 127.0.0.7 claims the name of 127.0.0.8; the other
// names check out, one among several addresses, or lead nowhere.
const std::vector<norvtest::NameRecord> kZone = {
    {"7.0.0.127.in-addr.arpa", "PTR", "good.allowed.test"},
    {"8.0.0.127.in-addr.arpa", "PTR", "Good.Allowed.Test"},
    {"good.allowed.test", "A", "127.0.0.8"},
    {"9.0.0.127.in-addr.arpa", "PTR", "pool.allowed.test"},
    {"pool.allowed.test", "A", "127.0.0.10"},
    {"pool.allowed.test", "A", "127.0.0.9"},
    {"11.0.0.127.in-addr.arpa", "PTR", "nowhere.allowed.test"},
};

TEST(HostLookup, AConfirmedNameLeadsBackToTheAddress) {
  std::string answer = norvtest::RunWithNameServer(kZone, [] {
    std::string out;
    String name;
    int rc = GetHostByAddr(IPAddr(127, 0, 0, 7), name);
    out += "unchecked 7: " + std::to_string(rc) + " " + name.Chars() + "\n";
    for (int last : {7, 8, 9, 11, 12}) {
      // Set back each time, so a name left from the previous address cannot pass for this one's
      // result.
      name = "old";
      rc = GetConfirmedHostByAddr(IPAddr(127, 0, 0, last), name);
      out += std::to_string(last) + ": " + std::to_string(rc) + " " +
             name.Chars() + "\n";
    }
    return out;
  });
  if (answer == norvtest::kNoNamespaces)
    GTEST_SKIP() << "no private mount table or network here";
  EXPECT_EQ(
      "unchecked 7: 0 good.allowed.test\n"
      "7: -1 127.0.0.7\n"  // the claimed name does not lead back
      "8: 0 good.allowed.test\n"
      "9: 0 pool.allowed.test\n"
      "11: -1 127.0.0.11\n"  // a name without addresses
      "12: -1 127.0.0.12\n",  // no name at all
      answer);
}

}  // namespace
