// The registry as an administrator installs it: `make install` into a
// scratch root, the installed daemon started from there and asked with the
// installed regctl; the Debian package's contents; the systemd units; and
// the manual pages kept in step with each program's --help.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"

namespace norvtest {
namespace {

// The build directory whose programs are installed: the parent of BinDir.
std::string BuildDir() {
  std::string bin = BinDir();
  return bin.substr(0, bin.rfind('/'));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeScratchHome();
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    StopDaemon(pid);
    RemoveTree(root);
  }
  // make install-files with these variables, from the source directory.
  ProgramResult Make(std::vector<std::string> variables) {
    std::vector<std::string> argv = {"/usr/bin/make", "-s", "-C",
                                     NORV_SOURCE_DIR, "install-files",
                                     "BUILD=" + BuildDir()};
    argv.insert(argv.end(), variables.begin(), variables.end());
    return RunProgram(argv, {}, "", 120000);
  }
  std::string root;
  pid_t pid = -1;
};

TEST_F(InstallTest, TheInstalledDaemonServesTheInstalledClient) {
  const std::string dest = root + "/dest";
  ProgramResult made = Make({"DESTDIR=" + dest});
  ASSERT_TRUE(made.ended && made.status == 0) << made.err;
  for (const char* file :
       {"/usr/local/bin/registryd", "/usr/local/bin/regctl",
        "/usr/local/bin/n1upgrade", "/usr/local/lib/norv/newhome.sh",
        "/usr/local/share/man/man8/registryd.8",
        "/usr/local/share/man/man1/regctl.1",
        "/usr/local/share/man/man1/n1upgrade.1",
        "/usr/local/share/bash-completion/completions/regctl",
        "/etc/systemd/system/registryd.service",
        "/etc/systemd/system/registryd-replica.service",
        "/etc/logrotate.d/registryd", "/usr/local/norv/.ninfo",
        "/usr/local/norv/etc/reg.dist", "/usr/local/norv-replica/.ninfo"})
    EXPECT_TRUE(Exists(dest + file)) << file;

  const std::string home = dest + "/usr/local/norv";
  DaemonOptions options;
  options.program = dest + "/usr/local/bin/registryd";
  options.args = {"-g"};
  pid = StartDaemon(home, options);
  ASSERT_GT(pid, 0);
  ASSERT_GT(WaitForPort(home, pid), 0) << DaemonOutput(home);

  const std::string regctl = dest + "/usr/local/bin/regctl";
  const std::vector<std::string> env = {"NORVHOME=" + home, "NORVREG"};
  ProgramResult ping = RunProgram({regctl, "ping"}, env);
  EXPECT_EQ(0, ping.status) << ping.err;
  // The seed of the installed registry admits this machine only.
  ProgramResult allow = RunProgram({regctl, "get", "conf!reg!allow!IP"}, env);
  EXPECT_EQ(0, allow.status) << allow.err;
  EXPECT_EQ("127.\n", allow.out);
  ProgramResult norvhome =
      RunProgram({regctl, "get", "conf!paths!norvhome"}, env);
  EXPECT_EQ(home + "\n", norvhome.out);

  int status = StopDaemon(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(InstallTest, TheDebianPackageHoldsProgramsManualPagesAndUnits) {
  if (!Exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb here";
  ProgramResult built =
      RunProgram({std::string(NORV_SOURCE_DIR) + "/scripts/makedeb.sh",
                  BuildDir(), root},
                 {}, "", 120000);
  ASSERT_TRUE(built.ended && built.status == 0) << built.err;
  std::string deb = built.out.substr(0, built.out.find('\n'));
  ASSERT_TRUE(Exists(deb)) << built.out;

  ProgramResult contents =
      RunProgram({"/usr/bin/dpkg-deb", "--contents", deb}, {});
  ASSERT_EQ(0, contents.status) << contents.err;
  for (const char* file :
       {"./usr/bin/registryd", "./usr/bin/regctl", "./usr/bin/n1upgrade",
        "./usr/lib/norv/newhome.sh", "./usr/share/man/man8/registryd.8.gz",
        "./usr/share/man/man1/regctl.1.gz",
        "./usr/share/man/man1/n1upgrade.1.gz",
        "./usr/share/bash-completion/completions/regctl",
        "./lib/systemd/system/registryd.service",
        "./lib/systemd/system/registryd-replica.service",
        "./etc/logrotate.d/registryd"})
    EXPECT_NE(std::string::npos, contents.out.find(std::string(file) + "\n"))
        << file << " in\n" << contents.out;
  // The root of the package must not change the machine's own "/".
  EXPECT_EQ(0u, contents.out.find("drwxr-xr-x root/root")) << contents.out;

  ProgramResult fields = RunProgram(
      {"/usr/bin/dpkg-deb", "--field", deb, "Package", "Version"}, {});
  EXPECT_EQ("Package: norv-registry\nVersion: 3.2-1\n", fields.out);
  ProgramResult unit = RunProgram(
      {"/bin/sh", "-c",
       "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - "
       "./lib/systemd/system/registryd.service",
       deb},
      {});
  EXPECT_NE(std::string::npos,
            unit.out.find(
                "ExecStart=/usr/bin/registryd -g -b 7950 $OPTIONS\n"))
      << unit.out;
  EXPECT_NE(std::string::npos, unit.out.find("NORVHOME=/opt/norv\n"));
}

// The units as systemd reads them; where systemd-analyze is at hand it
// verifies them as well.
TEST_F(InstallTest, TheUnitsRunInTheForegroundHardenedAsAService) {
  ProgramResult made =
      Make({"PREFIX=" + root + "/usr", "NORVHOME=" + root + "/norv",
            "UNITDIR=" + root + "/units", "LOGROTATEDIR=" + root + "/lr",
            "NOHOME=1"});
  ASSERT_TRUE(made.ended && made.status == 0) << made.err;
  const std::string master = ReadFile(root + "/units/registryd.service");
  const std::string replica =
      ReadFile(root + "/units/registryd-replica.service");
  for (const std::string* unit : {&master, &replica}) {
    for (const char* line :
         {"Type=simple\n", "Restart=on-failure\n", "User=norv\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
          "PrivateTmp=yes\n", "WantedBy=multi-user.target\n"})
      EXPECT_NE(std::string::npos, unit->find(line)) << line << "\n" << *unit;
  }
  EXPECT_NE(std::string::npos,
            master.find("ExecStart=" + root +
                        "/usr/bin/registryd -g -b 7950 $OPTIONS\n"))
      << master;
  EXPECT_NE(std::string::npos,
            replica.find("ExecStart=" + root +
                         "/usr/bin/registryd -g -b 7951 -s ${MASTER} "
                         "$OPTIONS\n"))
      << replica;
  EXPECT_NE(std::string::npos,
            ReadFile(root + "/lr/registryd").find("--signal=USR1"));

  if (!Exists("/usr/bin/systemd-analyze")) return;
  ProgramResult verify = RunProgram(
      {"/usr/bin/systemd-analyze", "verify", root + "/units/registryd.service",
       root + "/units/registryd-replica.service"},
      {"MANPATH=" + root + "/usr/share/man"}, "", 120000);
  EXPECT_TRUE(verify.ended && verify.status == 0)
      << verify.out << verify.err;
}

// The option words of a --help text: "-x" and "--word" at the start of its
// option lines ("  -b PORT ...", "  -u, --user NAME ...").
std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "  -") != 0) continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word && word[0] == '-') {
      if (word.back() == ',') word.pop_back();
      options.push_back(word);
    }
  }
  return options;
}

TEST(ManualPages, NameEveryOptionThatHelpLists) {
  static const struct {
    const char* program;
    const char* page;
  } pages[] = {
      {"registryd", "man/registryd.8"},
      {"regctl", "man/regctl.1"},
      {"n1upgrade", "man/n1upgrade.1"},
  };
  for (const auto& p : pages) {
    ProgramResult help =
        RunProgram({BinDir() + "/" + p.program, "--help"}, {"NORVREG"});
    ASSERT_EQ(0, help.status) << p.program;
    std::string page = ReadFile(std::string(NORV_SOURCE_DIR) + "/" + p.page);
    ASSERT_FALSE(page.empty()) << p.page;
    // troff writes a hyphen as "\-".
    std::string text;
    for (size_t i = 0; i < page.size(); i++)
      if (!(page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-'))
        text += page[i];
    std::vector<std::string> options = HelpOptions(help.out);
    EXPECT_GE(options.size(), 3u) << help.out;
    for (const std::string& option : options)
      EXPECT_NE(std::string::npos, text.find(option))
          << p.page << " does not name " << option;
    EXPECT_NE(std::string::npos, page.find("\"Norv Registry 3.2\""))
        << p.page << " names another version than --version";
  }
}

}  // namespace
}  // namespace norvtest
