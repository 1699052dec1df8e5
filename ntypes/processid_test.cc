/*
 * Checks identity switching by real root, with the accounts nobody and nogroup. Each case passes
 * InChild a lambda that switches ids and returns a line of text, either Ids() or the error, which
 * the parent compares with the expected line. SetUp reads the expected numbers from the system's
 * user and group databases, since they differ between machines.
 */
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ntypes/process.h"

namespace {

// Identity switches cannot be undone, so each case runs in a child, which
// reports one line back through a pipe and is reaped by pid.
template <typename Body>
std::string InChild(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return "ERR";
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    // SIGALRM ends a child that hangs; its pipe end then closes and the parent gets an empty
    // answer.
    alarm(10);
    std::string out = body();
    if (write(ends[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // While the parent held this write end, its read loop would never see end of file.
  close(ends[1]);
  std::string answer;
  char buffer[256];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  close(ends[0]);
  if (child > 0 && waitpid(child, nullptr, 0) != child) kill(child, SIGKILL);
  return answer;
}

// Real pair first, then effective: "0/0 5/6" is a process still root by its real ids but acting as
// user 5, group 6.
std::string Ids() {
  int uid, gid, euid, egid;
  ProcessGetID(uid, gid);
  ProcessGetEID(euid, egid);
  return std::to_string(uid) + "/" + std::to_string(gid) + " " +
         std::to_string(euid) + "/" + std::to_string(egid);
}

class ProcessIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "needs nobody and nogroup";
    nobody = std::to_string(pw->pw_uid);
    nobody_gid = std::to_string(pw->pw_gid);
    nogroup = std::to_string(gr->gr_gid);
  }
  std::string nobody, nobody_gid, nogroup;
};

TEST_F(ProcessIdTest, RootSwitchesEffectiveOrRealIds) {
  // The empty group selects the user's own from the password database, hence nobody_gid; the real
  // ids stay 0/0.
  EXPECT_EQ("0/0 " + nobody + "/" + nobody_gid, InChild([] {
              String error;
              if (ProcessSetEID(String("nobody"), String(), error) < 0)
                return std::string(error.Chars());
              return Ids();
            }));
  EXPECT_EQ(nobody + "/" + nogroup + " " + nobody + "/" + nogroup, InChild([] {
              String error;
              if (ProcessSetID(String("nobody"), String("nogroup"), error) < 0)
                return std::string(error.Chars());
              // Root's supplementary groups are gone too.
              gid_t groups[64];
              int count = getgroups(64, groups);
              for (int i = 0; i < count; i++)
                if (groups[i] == 0) return std::string("kept group 0");
              return Ids();
            }));
}

TEST_F(ProcessIdTest, RefusalsSayWhy) {
  // Both names fail in the lookup, before any id is changed.
  static const struct {
    const char* user;
    const char* group;
    const char* error;
  } cases[] = {
      {"no-such-user-x", "", "No such user no-such-user-x"},
      {"nobody", "no-such-group-x", "No such group no-such-group-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, InChild([&] {
                String error;
                ProcessSetEID(String(c.user), String(c.group), error);
                return std::string(error.Chars());
              }));
  }
  EXPECT_EQ("0 Cannot seteuid() as we're not root|Cannot setuid() as we're not root",
            InChild([] {
              // Called by root, setuid also replaces the real uid, which ProcessCanSetID tests, so
              // both calls below refuse before looking up a name.
              if (ProcessSetUID(65534) < 0) return std::string("setuid failed");
              String first, second;
              ProcessSetEID(String("nobody"), String(), first);
              ProcessSetID(String("nobody"), String(), second);
              return std::to_string(ProcessCanSetID()) + " " + first.Chars() + "|" +
                     second.Chars();
            }));
}

}  // namespace
