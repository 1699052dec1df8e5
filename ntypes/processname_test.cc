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

#include "ntypes/process.h"

namespace {

const char kSkip[] = "SKIP";

struct NameCase {
  const char* host;
  const char* resolv_conf;  // null: there is none
  const char* nis_domain;
  const char* expected;
};

// In the child: a private host name and mount table, so that the machine's
// own name and /etc/resolv.conf stay untouched. Writes the answer, or kSkip
// when this sandbox lets us make no namespaces.
void ChildBody(const NameCase& c, const std::string& scratch, int out) {
  auto say = [out](const char* text) {
    if (write(out, text, strlen(text)) < 0) _exit(2);
    _exit(0);
  };
  if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) say(kSkip);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say(kSkip);
  if (c.resolv_conf == nullptr) {
    // An empty file system over /etc: there is no resolv.conf to read.
    if (mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0) say(kSkip);
  } else {
    std::string stand_in = scratch + "/resolv";
    int fd = open(stand_in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, c.resolv_conf, strlen(c.resolv_conf)) < 0) say("ERR");
    close(fd);
    if (mount(stand_in.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      say(kSkip);
  }
  if (sethostname(c.host, strlen(c.host)) != 0 ||
      setdomainname(c.nis_domain, strlen(c.nis_domain)) != 0)
    say(kSkip);
  String name = ProcessGetIPName();
  say(name.Chars());
}

// Runs one case in a child process, reaped by pid within a bound.
std::string NameIn(const NameCase& c) {
  char scratch[] = "/tmp/ipname_test.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return "ERR";
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "ERR";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    alarm(10);
    ChildBody(c, scratch, pipe_ends[1]);
  }
  close(pipe_ends[1]);
  std::string answer;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) != child) kill(child, SIGKILL);
  unlink((std::string(scratch) + "/resolv").c_str());
  rmdir(scratch);
  return answer;
}

TEST(ProcessGetIPName, QualifiesTheHostNameWithTheFirstDomainFound) {
  static const NameCase cases[] = {
      {"a.b", "domain x.y\n", "n.d", "a.b"},
      {"a", "nameserver 127.0.0.1\ndomain .b.c\n", "(none)", "a.b.c"},
      {"a", "  DOMAIN \t b.c \r\ndomain d.e\n", "n.d", "a.b.c"},
      {"a", "domain\n", "n.d", "a."},
      {"a", "search q\n\n", ".n.d", "a.n.d"},
      {"a", "search q\n", "(none)", "a"},
      {"a", "", "", "a"},
      {"a", nullptr, "n.d", "a.n.d"},
  };
  for (const auto& c : cases) {
    std::string answer = NameIn(c);
    if (answer == kSkip) GTEST_SKIP() << "no private host name or mount table here";
    EXPECT_EQ(c.expected, answer)
        << c.host << " / " << (c.resolv_conf ? c.resolv_conf : "(none)")
        << " / " << c.nis_domain;
  }
}

}  // namespace
