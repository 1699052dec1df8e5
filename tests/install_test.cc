// The registry as an administrator installs it: `make install` into a
// scratch root, the installed daemon started from there and asked with the
// installed regctl, by its owner and by a user who may read none of its
// files; `make uninstall`; the Debian package's contents and its maintainer
// scripts, run on a scratch root with a systemctl that records its calls;
// the systemd units; and the manual pages kept in step with each program's
// --help.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proto/version.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"

namespace norvtest {
namespace {

// The build directory whose programs are installed: the parent of BinDir.
std::string BuildDir() {
  std::string bin = BinDir();
  // Cuts the last path component: "/src/build/bin" gives "/src/build". Without any slash rfind
  // returns npos, and the whole string comes back.
  return bin.substr(0, bin.rfind('/'));
}

// access follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The permission bits, or -1 when there is no such file.
int Mode(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Every line of a text, in order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The lines of a text that begin with prefix, each with its newline.
std::string LinesStartingWith(const std::string& text,
                              const std::string& prefix) {
  std::string kept;
  for (const std::string& line : Lines(text))
    if (line.compare(0, prefix.size(), prefix) == 0) kept += line + "\n";
  return kept;
}

// The package that scripts/makedeb.sh builds from this build's programs,
// under umask 077 so that no mode in it comes from the builder's umask.
// Built once for every test that needs it and removed when the tests end;
// "" when it could not be built, with the reason in *error.
const std::string& Package(std::string* error) {
  static struct Built {
    std::string dir, deb, error;
    ~Built() { RemoveTree(dir); }
  } built;
  if (built.deb.empty() && built.error.empty()) {
    built.dir = MakeScratchHome();
    mode_t saved = umask(077);
    ProgramResult made =
        RunProgram({std::string(NORV_SOURCE_DIR) + "/scripts/makedeb.sh",
                    BuildDir(), built.dir},
                   {}, "", 180000);
    umask(saved);
    if (made.ended && made.status == 0 && !made.out.empty())
      built.deb = made.out.substr(0, made.out.find('\n'));
    else
      built.error = "makedeb.sh failed: " + made.err;
  }
  *error = built.error;
  return built.deb;
}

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
  // make <target> with these variables, from the source directory.
  ProgramResult Make(const std::string& target,
                     std::vector<std::string> variables) {
    std::vector<std::string> argv = {"/usr/bin/make", "-s", "-C",
                                     NORV_SOURCE_DIR, target,
                                     "BUILD=" + BuildDir()};
    argv.insert(argv.end(), variables.begin(), variables.end());
    return RunProgram(argv, {}, "", 120000);
  }
  std::string root;
  pid_t pid = -1;
};

TEST_F(InstallTest, TheInstalledDaemonServesTheInstalledClient) {
  const std::string dest = root + "/dest";
  ProgramResult made = Make("install-files", {"DESTDIR=" + dest});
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
        "/usr/local/norv/etc/reg.dist", "/usr/local/norv/log",
        "/usr/local/norv-replica/.ninfo"})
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

// The service's layout, made by the installed newhome.sh and a daemon
// running with the service's umask 077: the home, its marker and the
// connection file are open to all, and nothing below etc/ or log/ is.
// A user who is not the daemon's then finds it, through the public
// connection file alone.
TEST_F(InstallTest, EveryLocalUserFindsTheDaemonAndNoneReadsTheRegistry) {
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  const std::string dest = root + "/dest";
  ProgramResult made = Make("install-files", {"DESTDIR=" + dest});
  ASSERT_TRUE(made.ended && made.status == 0) << made.err;
  const std::string home = dest + "/usr/local/norv";
  DaemonOptions options;
  options.program = dest + "/usr/local/bin/registryd";
  options.args = {"-g"};
  options.env = {"REGLOGFILE=" + home + "/log/requests.log"};
  mode_t saved = umask(077);
  pid = StartDaemon(home, options);
  umask(saved);
  ASSERT_GT(pid, 0);
  ASSERT_GT(WaitForPort(home, pid), 0) << DaemonOutput(home);
  const std::string regctl = dest + "/usr/local/bin/regctl";
  ASSERT_EQ(0, RunProgram({regctl, "ping"}, {"NORVHOME=" + home, "NORVREG"})
                   .status);

  static const struct {
    const char* path;
    int mode;
  } public_files[] = {
      {"", 0755}, {"/.ninfo", 0644}, {"/reg.info", 0644},
      {"/etc", 0700}, {"/log", 0700},
  };
  for (const auto& f : public_files)
    EXPECT_EQ(f.mode, Mode(home + f.path)) << std::oct << f.path;
  int private_files = 0;
  for (const char* dir : {"/etc", "/log"}) {
    ProgramResult files = RunProgram(
        {"/usr/bin/find", home + dir, "-mindepth", "1"}, {});
    for (const std::string& file : Lines(files.out)) {
      EXPECT_EQ(0, Mode(file) & 077) << std::oct << Mode(file) << " " << file;
      private_files++;
    }
  }
  EXPECT_GE(private_files, 4);  // the database, journal, pid file, log
  EXPECT_EQ(ReadFile(home + "/etc/reg.info"), ReadFile(home + "/reg.info"));

  if (geteuid() != 0 || !Exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "another user's client needs root and setpriv";
  // nobody, as setpriv makes him: no groups, no capabilities.
  auto as_nobody = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups", "--"});
    return RunProgram(argv, {"NORVHOME=" + home, "NORVREG", "HOME=/"});
  };
  ProgramResult ping = as_nobody({regctl, "ping"});
  EXPECT_EQ(0, ping.status) << ping.err;
  ProgramResult get = as_nobody({regctl, "get", "conf!reg!allow!IP"});
  EXPECT_EQ("127.\n", get.out) << get.err;
  for (const char* file : {"/etc/reg.data", "/etc/reg.info", "/log/requests.log"})
    EXPECT_NE(0, as_nobody({"/bin/cat", home + file}).status) << file;
  // Without the public file he is back where every user but root and the
  // owner was: the copy inside etc/ is out of his reach.
  ASSERT_EQ(0, unlink((home + "/reg.info").c_str()));
  EXPECT_NE(0, as_nobody({regctl, "ping"}).status);
}

// What make install put below DESTDIR, make uninstall takes away, except
// the installation directories with their registries.
TEST_F(InstallTest, UninstallLeavesTheRegistriesAlone) {
  const std::string dest = root + "/dest";
  ProgramResult made = Make("install-files", {"DESTDIR=" + dest});
  ASSERT_TRUE(made.ended && made.status == 0) << made.err;
  ProgramResult gone = Make("uninstall", {"DESTDIR=" + dest});
  ASSERT_TRUE(gone.ended && gone.status == 0) << gone.err;
  ProgramResult left =
      RunProgram({"/usr/bin/find", dest, "!", "-type", "d"}, {});
  std::set<std::string> files;
  for (const std::string& file : Lines(left.out))
    files.insert(file.substr(dest.size()));
  EXPECT_EQ((std::set<std::string>{
                "/usr/local/norv/.ninfo", "/usr/local/norv/etc/reg.dist",
                "/usr/local/norv-replica/.ninfo",
                "/usr/local/norv-replica/etc/reg.dist"}),
            files);
  EXPECT_FALSE(Exists(dest + "/usr/local/lib/norv"));
}

// The top version of scripts/debian/changelog: "3.2-2".
std::string ChangelogVersion() {
  std::string top = ReadFile(std::string(NORV_SOURCE_DIR) +
                             "/scripts/debian/changelog");
  size_t open = top.find('('), close = top.find(')');
  if (open == std::string::npos || close == std::string::npos) return "";
  return top.substr(open + 1, close - open - 1);
}

// One file of the package, extracted.
std::string PackageFile(const std::string& deb, const std::string& path) {
  return RunProgram({"/bin/sh", "-c",
                     "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - \"$1\"",
                     deb, path},
                    {})
      .out;
}

TEST_F(InstallTest, TheDebianPackageHoldsItsFilesWithTheirModes) {
  if (!Exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb here";
  std::string error;
  const std::string deb = Package(&error);
  ASSERT_FALSE(deb.empty()) << error;

  // Every entry, with its mode and owner: nothing in /opt, /var or the
  // installation directories, which are the postinst's to make.
  static const char* const kDir = "drwxr-xr-x root/root";
  static const char* const kProgram = "-rwxr-xr-x root/root";
  static const char* const kFile = "-rw-r--r-- root/root";
  std::map<std::string, std::string> expected = {
      {"./usr/bin/registryd", kProgram},
      {"./usr/bin/regctl", kProgram},
      {"./usr/bin/n1upgrade", kProgram},
      {"./usr/lib/norv/newhome.sh", kProgram},
      {"./usr/share/man/man8/registryd.8.gz", kFile},
      {"./usr/share/man/man1/regctl.1.gz", kFile},
      {"./usr/share/man/man1/n1upgrade.1.gz", kFile},
      {"./usr/share/bash-completion/completions/regctl", kFile},
      {"./usr/share/doc/norv-registry/copyright", kFile},
      {"./usr/share/doc/norv-registry/changelog.Debian.gz", kFile},
      {"./lib/systemd/system/registryd.service", kFile},
      {"./lib/systemd/system/registryd-replica.service", kFile},
      {"./etc/logrotate.d/registryd", kFile},
  };
  for (const char* dir :
       {"./", "./etc/", "./etc/logrotate.d/", "./lib/", "./lib/systemd/",
        "./lib/systemd/system/", "./usr/", "./usr/bin/", "./usr/lib/",
        "./usr/lib/norv/", "./usr/share/", "./usr/share/bash-completion/",
        "./usr/share/bash-completion/completions/", "./usr/share/doc/",
        "./usr/share/doc/norv-registry/", "./usr/share/man/",
        "./usr/share/man/man1/", "./usr/share/man/man8/"})
    expected[dir] = kDir;
  ProgramResult contents =
      RunProgram({"/usr/bin/dpkg-deb", "--contents", deb}, {});
  ASSERT_EQ(0, contents.status) << contents.err;
  std::map<std::string, std::string> found;
  for (const std::string& line : Lines(contents.out)) {
    std::istringstream words(line);
    std::string mode, owner, size, day, time, path;
    words >> mode >> owner >> size >> day >> time >> path;
    found[path] = mode + " " + owner;
  }
  EXPECT_EQ(expected, found) << contents.out;

  const std::string version = ChangelogVersion();
  const std::string upstream = std::string(NORV_VERSION) + "-";
  EXPECT_EQ(upstream, version.substr(0, upstream.size()));
  ProgramResult fields = RunProgram(
      {"/usr/bin/dpkg-deb", "--field", deb, "Package", "Version",
       "Maintainer"},
      {});
  EXPECT_EQ("Package: norv-registry\nVersion: " + version +
                "\nMaintainer: Norv Registry developers "
                "<registry@norv.example>\n",
            fields.out);
  ProgramResult size =
      RunProgram({"/usr/bin/dpkg-deb", "--field", deb, "Installed-Size"}, {});
  EXPECT_GT(atoi(size.out.c_str()), 100) << size.out;
  ProgramResult depends =
      RunProgram({"/usr/bin/dpkg-deb", "--field", deb, "Depends"}, {});
  EXPECT_NE(std::string::npos, depends.out.find("libgdbm6 (>= ")) << depends.out;
  EXPECT_NE(std::string::npos, depends.out.find("adduser")) << depends.out;

  EXPECT_EQ(0u, PackageFile(deb, "./usr/share/doc/norv-registry/copyright")
                    .find("Format: https://www.debian.org/doc/"
                          "packaging-manuals/copyright-format/1.0/\n"));
  ProgramResult changelog = RunProgram(
      {"/bin/sh", "-c",
       "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - "
       "./usr/share/doc/norv-registry/changelog.Debian.gz | gzip -dc",
       deb},
      {});
  EXPECT_EQ(0u, changelog.out.find("norv-registry (" + version + ") "));

  // The programs are stripped: no symbol table, no debugging sections.
  const std::string extracted = root + "/fs";
  ASSERT_EQ(0, RunProgram({"/usr/bin/dpkg-deb", "-x", deb, extracted}, {})
                   .status);
  for (const char* program : {"registryd", "regctl", "n1upgrade"}) {
    ProgramResult sections = RunProgram(
        {"/usr/bin/readelf", "-S", extracted + "/usr/bin/" + program}, {});
    ASSERT_EQ(0, sections.status) << sections.err;
    EXPECT_EQ(std::string::npos, sections.out.find(".symtab")) << program;
    EXPECT_EQ(std::string::npos, sections.out.find(".debug_")) << program;
  }

  const std::string unit =
      PackageFile(deb, "./lib/systemd/system/registryd.service");
  for (const char* line :
       {"ExecStart=/usr/bin/registryd -g -b 7950 $OPTIONS\n",
        "Environment=NORVHOME=/var/lib/norv\n",
        "Environment=REGLOGFILE=/var/log/norv/requests.log\n",
        "ExecStartPre=/usr/lib/norv/newhome.sh ${NORVHOME} /var/log/norv\n",
        "ReadWritePaths=/var/lib/norv /var/log/norv\n"})
    EXPECT_NE(std::string::npos, unit.find(line)) << line << unit;
  EXPECT_NE(std::string::npos,
            PackageFile(deb, "./etc/logrotate.d/registryd")
                .find("/var/log/norv/requests.log {\n"));

  if (!Exists("/usr/bin/lintian")) return;
  ProgramResult lintian = RunProgram(
      {"/usr/bin/lintian", "--fail-on", "error", deb}, {}, "", 180000);
  EXPECT_TRUE(lintian.ended && lintian.status == 0)
      << lintian.out << lintian.err;
  EXPECT_EQ("", LinesStartingWith(lintian.out, "E: ")) << lintian.out;
}

// The package's maintainer scripts on a scratch root ($DPKG_ROOT, which
// they honour as dpkg asks), in the order dpkg runs them, with stubs for
// what would change the machine: systemctl keeps the units' state in
// files and records every call, adduser and chown record theirs, and
// runuser runs its command as the user running the test.
class MaintainerScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb here";
    std::string error;
    deb = Package(&error);
    ASSERT_FALSE(deb.empty()) << error;
    version = ChangelogVersion();
    dir = MakeScratchHome();
    ASSERT_FALSE(dir.empty());
    fs = dir + "/fs";
    ASSERT_EQ(0, RunProgram({"/usr/bin/dpkg-deb", "-x", deb, fs}, {}).status);
    ASSERT_EQ(0, RunProgram({"/usr/bin/dpkg-deb", "-e", deb, dir + "/control"},
                            {})
                     .status);
    ASSERT_EQ(0, mkdir((dir + "/units").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/stubs").c_str(), 0755));
    ASSERT_EQ(0, RunProgram({"/bin/mkdir", "-p", fs + "/run/systemd/system"},
                            {})
                     .status);
    Stub("systemctl",
         "q=\n"
         "[ \"$1\" = -q ] && { q=1; shift; }\n"
         "command=$1; shift\n"
         "now=\n"
         "[ \"$1\" = --now ] && { now=1; shift; }\n"
         "for unit; do\n"
         "  case $command in\n"
         "    is-enabled) [ -e \"$UNITS/$unit.enabled\" ]; exit ;;\n"
         "    is-active) [ -e \"$UNITS/$unit.active\" ]; exit ;;\n"
         "    enable) : > \"$UNITS/$unit.enabled\"\n"
         "      if [ -n \"$now\" ]; then : > \"$UNITS/$unit.active\"; fi ;;\n"
         "    disable) rm -f \"$UNITS/$unit.enabled\" ;;\n"
         "    start) : > \"$UNITS/$unit.active\" ;;\n"
         "    stop) rm -f \"$UNITS/$unit.active\" ;;\n"
         "    try-restart) if [ -e \"$UNITS/$unit.active\" ]; then\n"
         "        echo \"(restarted $unit)\" >> \"$CALLS\"; fi ;;\n"
         "    *) echo \"systemctl: $command?\" >&2; exit 1 ;;\n"
         "  esac\n"
         "done\n");
    Stub("adduser", "");
    Stub("chown", "");
    Stub("getent", "exit 2\n");
    Stub("runuser", "while [ \"$1\" != -- ]; do shift; done\nshift\n"
                    "exec \"$@\"\n");
  }
  void TearDown() override { RemoveTree(dir); }

  // A stub on PATH that records its command line in CALLS and then runs
  // body.
  void Stub(const std::string& name, const std::string& body) {
    std::string text = "#!/bin/sh\n";
    if (name != "getent") text += "echo \"" + name + " $*\" >> \"$CALLS\"\n";
    ASSERT_TRUE(WriteFile(dir + "/stubs/" + name, text + body, 0755));
  }

  // Runs a maintainer script as dpkg would: its name and arguments.
  ProgramResult Run(const std::vector<std::string>& step) {
    std::vector<std::string> argv = step;
    argv[0] = dir + "/control/" + step[0];
    const char* path = getenv("PATH");
    return RunProgram(argv, {"DPKG_ROOT=" + fs, "UNITS=" + dir + "/units",
                             "CALLS=" + dir + "/calls",
                             "PATH=" + dir + "/stubs:" +
                                 (path ? path : "/usr/bin:/bin")});
  }

  // The calls recorded so far, with the scratch root taken out of them.
  std::string Calls() {
    std::string calls = ReadFile(dir + "/calls");
    for (size_t at; (at = calls.find(fs)) != std::string::npos;)
      calls.erase(at, fs.size());
    return calls;
  }

  // "enabled", "active", both or neither, as the stub systemctl left it.
  std::string State(const std::string& unit) {
    std::string state;
    if (Exists(dir + "/units/" + unit + ".service.enabled"))
      state += "enabled";
    if (Exists(dir + "/units/" + unit + ".service.active"))
      state += state.empty() ? "active" : " active";
    return state;
  }
  void SetState(const std::string& unit, const std::string& state) {
    for (const char* word : {"enabled", "active"})
      if (state.find(word) != std::string::npos)
        WriteFile(dir + "/units/" + unit + ".service." + word, "");
  }

  // A registry (marker and database) below the scratch root.
  void MakeRegistry(const std::string& home) {
    ASSERT_EQ(0, RunProgram({"/bin/mkdir", "-p", fs + home + "/etc"}, {})
                     .status);
    WriteFile(fs + home + "/.ninfo", "Norv Info file.  Do NOT delete.\n");
    WriteFile(fs + home + "/etc/reg.data", "the registry");
  }

  std::string deb, version, dir, fs;
};

// Each row is a sequence of scripts as dpkg runs them, from the units'
// state before; after it, each unit is as the row says, and systemctl has
// been asked exactly what the row lists.
TEST_F(MaintainerScriptsTest, KeepEachUnitAsTheAdministratorLeftIt) {
  static const struct {
    const char* what;
    const char* master_before;
    const char* replica_before;
    std::vector<std::vector<std::string>> steps;  // "@" is this version
    const char* master_after;
    const char* replica_after;
    const char* systemctl;
  } cases[] = {
      {"a fresh install starts the master", "", "",
       {{"postinst", "configure"}}, "enabled active", "",
       "systemctl daemon-reload\n"
       "systemctl enable --now registryd.service\n"},
      {"an upgrade of a replica's machine restarts the replica alone", "",
       "enabled active",
       {{"prerm", "upgrade", "@"}, {"postrm", "upgrade", "@"},
        {"postinst", "configure", "@"}},
       "", "enabled active",
       "systemctl daemon-reload\n"
       "systemctl try-restart registryd.service registryd-replica.service\n"
       "(restarted registryd-replica.service)\n"},
      {"an upgrade starts no unit that was stopped", "enabled", "",
       {{"prerm", "upgrade", "@"}, {"postinst", "configure", "@"}},
       "enabled", "",
       "systemctl daemon-reload\n"
       "systemctl try-restart registryd.service registryd-replica.service\n"},
      {"a removal stops and disables", "enabled active", "enabled",
       {{"prerm", "remove"}, {"postrm", "remove"}}, "", "",
       "systemctl -q is-enabled registryd.service\n"
       "systemctl -q is-enabled registryd-replica.service\n"
       "systemctl stop registryd.service registryd-replica.service\n"
       "systemctl disable registryd.service registryd-replica.service\n"
       "systemctl daemon-reload\n"},
      {"a reinstall enables again what the removal disabled", "",
       "enabled active",
       {{"prerm", "remove"}, {"postrm", "remove"},
        {"postinst", "configure", "@"}},
       "", "enabled active",
       "systemctl -q is-enabled registryd.service\n"
       "systemctl -q is-enabled registryd-replica.service\n"
       "systemctl stop registryd.service registryd-replica.service\n"
       "systemctl disable registryd-replica.service\n"
       "systemctl daemon-reload\n"
       "systemctl daemon-reload\n"
       "systemctl enable --now registryd-replica.service\n"},
      {"a removal that fails is undone", "enabled active", "",
       {{"prerm", "remove"}, {"postinst", "abort-remove"}},
       "enabled active", "",
       "systemctl -q is-enabled registryd.service\n"
       "systemctl -q is-enabled registryd-replica.service\n"
       "systemctl stop registryd.service registryd-replica.service\n"
       "systemctl disable registryd.service\n"
       "systemctl enable --now registryd.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir + "/units");
    mkdir((dir + "/units").c_str(), 0755);
    unlink((dir + "/calls").c_str());
    RemoveTree(fs + "/var/lib/norv-registry");
    SetState("registryd", c.master_before);
    SetState("registryd-replica", c.replica_before);
    for (std::vector<std::string> step : c.steps) {
      for (std::string& arg : step)
        if (arg == "@") arg = version;
      ProgramResult ran = Run(step);
      EXPECT_EQ(0, ran.status) << step[0] << " " << step[1] << ": " << ran.err;
    }
    EXPECT_EQ(c.master_after, State("registryd"));
    EXPECT_EQ(c.replica_after, State("registryd-replica"));
    EXPECT_EQ(c.systemctl, LinesStartingWith(Calls(), "systemctl") +
                               LinesStartingWith(Calls(), "(restarted"))
        << Calls();
  }
}

// 3.2-1's prerm stopped and disabled both units, whatever dpkg was doing,
// before the new postinst runs: the registries show which one ran.
TEST_F(MaintainerScriptsTest, TheUpgradeFrom32Dash1StartsWhatTheMachineRan) {
  static const struct {
    bool replica_ran;
    const char* master_after;
    const char* replica_after;
  } cases[] = {
      {false, "enabled active", ""},
      {true, "", "enabled active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replica_ran ? "a replica's machine" : "a master's machine");
    RemoveTree(dir + "/units");
    mkdir((dir + "/units").c_str(), 0755);
    RemoveTree(fs + "/opt");
    RemoveTree(fs + "/etc/systemd");
    MakeRegistry("/opt/norv");
    if (c.replica_ran) MakeRegistry("/opt/norv-replica");
    ProgramResult ran = Run({"postinst", "configure", "3.2-1"});
    EXPECT_EQ(0, ran.status) << ran.err;
    EXPECT_EQ(c.master_after, State("registryd"));
    EXPECT_EQ(c.replica_after, State("registryd-replica"));
    EXPECT_NE(std::string::npos, ran.err.find("systemctl enable --now"))
        << ran.err;
  }
}

// A registry that an earlier installation kept in /opt stays there, and a
// drop-in points the service at it; purge takes the drop-in, the logs and
// the scripts' own state, and never a registry.
TEST_F(MaintainerScriptsTest, KeepARegistryInOptWhereItIsAndNeverPurgeOne) {
  MakeRegistry("/opt/norv");
  ProgramResult configured = Run({"postinst", "configure", "3.2-1"});
  ASSERT_EQ(0, configured.status) << configured.err;
  const std::string dropin =
      fs + "/etc/systemd/system/registryd.service.d/norv-home.conf";
  const std::string text = ReadFile(dropin);
  EXPECT_NE(std::string::npos, text.find("\nEnvironment=NORVHOME=/opt/norv\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\nReadWritePaths=/opt/norv\n"));
  EXPECT_FALSE(Exists(fs + "/var/lib/norv"));
  EXPECT_EQ("the registry", ReadFile(fs + "/opt/norv/etc/reg.data"));
  // The replica's old home held no registry: it starts in the new place.
  EXPECT_TRUE(Exists(fs + "/var/lib/norv-replica/.ninfo"));
  EXPECT_FALSE(
      Exists(fs + "/etc/systemd/system/registryd-replica.service.d"));
  EXPECT_EQ(0700, Mode(fs + "/var/log/norv"));
  EXPECT_NE(std::string::npos,
            Calls().find("runuser -u norv -- /usr/lib/norv/newhome.sh "
                         "/opt/norv /var/log/norv\n"))
      << Calls();
  EXPECT_NE(std::string::npos,
            Calls().find("adduser --system --group --quiet --home "
                         "/var/lib/norv --no-create-home norv\n"));

  // A configure again keeps the home that the drop-in names, also once a
  // registry has appeared in the new place.
  MakeRegistry("/var/lib/norv");
  ASSERT_EQ(0, Run({"postinst", "configure", version}).status);
  EXPECT_EQ(text, ReadFile(dropin));

  for (const char* script : {"prerm", "postrm"})
    ASSERT_EQ(0, Run({script, "remove"}).status) << script;
  ProgramResult purged = Run({"postrm", "purge"});
  ASSERT_EQ(0, purged.status) << purged.err;
  EXPECT_FALSE(Exists(dropin));
  EXPECT_FALSE(Exists(fs + "/var/log/norv"));
  EXPECT_FALSE(Exists(fs + "/var/lib/norv-registry"));
  EXPECT_EQ("the registry", ReadFile(fs + "/opt/norv/etc/reg.data"));
  EXPECT_EQ("the registry", ReadFile(fs + "/var/lib/norv/etc/reg.data"));
  EXPECT_NE(std::string::npos, purged.err.find("/opt/norv is kept"))
      << purged.err;
}

// Where systemd does not run (a chroot, a container's image) the scripts
// prepare the files and leave the units alone.
TEST_F(MaintainerScriptsTest, TouchNoUnitWhereSystemdDoesNotRun) {
  RemoveTree(fs + "/run");
  for (const std::vector<std::string>& step :
       std::vector<std::vector<std::string>>{{"postinst", "configure"},
                                             {"prerm", "remove"},
                                             {"postrm", "remove"}})
    EXPECT_EQ(0, Run(step).status) << step[0];
  EXPECT_EQ("", LinesStartingWith(Calls(), "systemctl"));
  EXPECT_TRUE(Exists(fs + "/var/lib/norv/etc/reg.dist"));
}

// The units as systemd reads them; where systemd-analyze is at hand it
// verifies them as well.
TEST_F(InstallTest, TheUnitsRunInTheForegroundHardenedAsAService) {
  ProgramResult made = Make(
      "install-files", {"PREFIX=" + root + "/usr", "NORVHOME=" + root + "/norv",
                        "UNITDIR=" + root + "/units",
                        "LOGROTATEDIR=" + root + "/lr", "NOHOME=1"});
  ASSERT_TRUE(made.ended && made.status == 0) << made.err;
  const std::string master = ReadFile(root + "/units/registryd.service");
  const std::string replica =
      ReadFile(root + "/units/registryd-replica.service");
  for (const std::string* unit : {&master, &replica}) {
    for (const char* line :
         {"Type=notify\n", "LimitNOFILE=65536\n", "Restart=on-failure\n",
          "User=norv\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
          "PrivateTmp=yes\n", "CapabilityBoundingSet=\n",
          "SystemCallFilter=@system-service\n",
          "WantedBy=multi-user.target\n"})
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
  // make install keeps the request log in the installation directory.
  EXPECT_NE(std::string::npos,
            master.find("REGLOGFILE=" + root + "/norv/log/requests.log\n"));
  EXPECT_NE(std::string::npos,
            ReadFile(root + "/lr/registryd").find("--signal=USR1"));

  if (!Exists("/usr/bin/systemd-analyze")) return;
  ProgramResult verify = RunProgram(
      {"/usr/bin/systemd-analyze", "verify", root + "/units/registryd.service",
       root + "/units/registryd-replica.service"},
      {"MANPATH=" + root + "/usr/share/man"}, "", 120000);
  EXPECT_TRUE(verify.ended && verify.status == 0)
      << verify.out << verify.err;
  // Sandboxed to an exposure of 3.0 at most ("OK" is below 4.0).
  for (const char* unit : {"registryd", "registryd-replica"}) {
    ProgramResult rated = RunProgram(
        {"/usr/bin/systemd-analyze", "security", "--offline=yes",
         root + "/units/" + unit + ".service"},
        {}, "", 120000);
    ASSERT_TRUE(rated.ended && rated.status == 0) << rated.out << rated.err;
    const std::string mark = "Overall exposure level for " +
                             std::string(unit) + ".service: ";
    size_t at = rated.out.find(mark);
    ASSERT_NE(std::string::npos, at) << rated.out;
    double exposure = std::stod(rated.out.substr(at + mark.size()));
    EXPECT_LE(exposure, 3.0) << unit << "\n" << rated.out;
  }
}

// The option words of a --help text: "-x" and "--word" at the start of its
// option lines ("  -b PORT ...", "  -u, --user NAME ...").
std::vector<std::string> HelpOptions(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines indented further, such as continued descriptions, do not match; a line shorter than
    // three characters compares unequal as well.
    if (line.compare(0, 3, "  -") != 0) continue;
    std::istringstream words(line);
    std::string word;
    // Stops at the first word without a dash: "  -u, --user NAME ..." yields "-u" and "--user",
    // and a dash later in the description is not taken for an option.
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
    // Drops a backslash only before a hyphen, so "\-\-user" becomes "--user" while other escapes
    // stay. The bound on i + 1 covers a backslash that ends the page.
    for (size_t i = 0; i < page.size(); i++)
      if (!(page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-'))
        text += page[i];
    std::vector<std::string> options = HelpOptions(help.out);
    // Guards the loop below, which would pass without checking anything if the help's layout
    // changed and no option were recognised.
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
