// regctl against a real registryd: the administrator made from a digest
// that regctl wrote, then branches and values of every type written and
// read back through regctl, as a script would.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"

using norvtest::ProgramResult;

namespace {

const char kPassword[] = "Str0ng pass";

class RegctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    password_file = home + "/admin.pw";
    ASSERT_TRUE(norvtest::WriteFile(password_file,
                                    std::string(kPassword) + "\n", 0600));
  }
  void TearDown() override {
    norvtest::StopDaemon(pid);
    norvtest::RemoveTree(home);
  }

  // The administrator's digest where the daemon looks for it, then the
  // daemon.
  void StartWithAdmin() {
    ProgramResult digest =
        Run({"-f", password_file, "-o", home + "/etc/reg.admin", "digest"});
    ASSERT_EQ(0, digest.status) << digest.err;
    StartDaemon();
  }

  void StartDaemon() {
    pid = norvtest::StartDaemon(home, {"-g"});
    port = norvtest::WaitForPort(home, pid);
    ASSERT_GT(port, 0) << norvtest::DaemonOutput(home);
  }

  // regctl with the arguments, finding the daemon through NORVHOME.
  ProgramResult Run(const std::vector<std::string>& args,
                    const std::string& input = "",
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {norvtest::BinDir() + "/regctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"NORVHOME=" + home, "NORVREG"};
    vars.insert(vars.end(), env.begin(), env.end());
    return norvtest::RunProgram(argv, vars, input);
  }
  // As the administrator, with the password from its file.
  ProgramResult Admin(std::vector<std::string> args,
                      const std::string& input = "") {
    args.insert(args.begin(), {"-u", "admin", "-f", password_file});
    return Run(args, input);
  }
  // The output of a command that must succeed.
  std::string Out(const ProgramResult& r) {
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }

  std::string home;
  std::string password_file;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(RegctlTest, AdministersTheRegistryEndToEnd) {
  // The administrator's digest goes into the file that the daemon reads
  // when the registry has no administrator yet.
  std::string admin_file = home + "/etc/reg.admin";
  EXPECT_EQ("", Out(Run({"-f", password_file, "-o", admin_file, "digest"})));
  struct stat info;
  ASSERT_EQ(0, stat(admin_file.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(norvtest::DigestText(kPassword) + "\n",
            norvtest::ReadFile(admin_file));
  EXPECT_EQ(norvtest::DigestText(kPassword) + "\n",
            Out(Run({"-f", password_file, "digest"})));
  StartDaemon();

  EXPECT_EQ("", Out(Admin({"validate"})));
  EXPECT_EQ("", Out(Admin({"-m", "addbr", "app!web!servers"})));
  static const struct {
    const char* type;
    const char* key;
    const char* value;
    const char* stored;
  } values[] = {
      {"text", "app!web!name", "Main site", "Main site"},
      {"integer", "app!web!port", "-8080", "-8080"},
      {"boolean", "app!web!tls", "Y", "yes"},
      {"binary", "app!web!blob", "a\tb", "a\tb"},
  };
  for (const auto& v : values) {
    EXPECT_EQ("", Out(Admin({"add", v.type, v.key, v.value}))) << v.key;
    EXPECT_EQ(std::string(v.stored) + "\n", Out(Run({"get", v.key})))
        << v.key;
  }
  // Secrets come from standard input, never from the command line.
  EXPECT_EQ("", Out(Admin({"add", "encrypted", "app!web!secret"}, "hush\n")));
  EXPECT_EQ(norvtest::DigestText("hush") + "\n",
            Out(Run({"get", "app!web!secret"})));
  EXPECT_EQ("", Out(Admin({"-m", "add", "text", "app!db!host"}, "db1\n")));
  EXPECT_EQ("db1", Out(Run({"-n", "get", "app!db!host"})));

  EXPECT_EQ("", Out(Admin({"set", "app!web!port", "81"})));
  EXPECT_EQ("branch db\nbranch web\n", Out(Run({"list", "app"})));
  EXPECT_EQ(
      "value secret\nvalue blob\nvalue tls\nvalue port\nvalue name\n"
      "branch servers\n",
      Out(Run({"list", "app!web"})));
  EXPECT_EQ("- host db1\n", Out(Run({"display", "app!db"})));

  EXPECT_EQ("", Out(Admin({"setaccess", "app!db", "ops", "web"})));
  EXPECT_EQ("web ops\n", Out(Run({"getaccess", "app!db"})));
  EXPECT_EQ("", Out(Admin({"rename", "app!db", "database"})));
  EXPECT_EQ("", Out(Admin({"addbr", "copy"})));
  EXPECT_EQ("", Out(Admin({"copy", "app!web", "copy"})));
  EXPECT_EQ(norvtest::DigestText("hush") + "\n",
            Out(Run({"get", "copy!secret"})));

  EXPECT_EQ("", Out(Admin({"add", "text", "conf!paths!logs",
                           "%norvhome%/logs"})));
  EXPECT_EQ(home + "/logs\n", Out(Run({"path", "conf!paths!logs"})));
  EXPECT_EQ("", Out(Admin({"del", "copy"})));

  // Failures: the library's text on standard error, and a status that tells
  // a missing key from everything else.
  ProgramResult missing = Run({"get", "copy!name"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("regctl: Not Found\n", missing.err);
  EXPECT_EQ("", missing.out);

  ASSERT_TRUE(norvtest::WriteFile(password_file, "wrong\n", 0600));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"validate"},
        std::vector<std::string>{"set", "app!web!port", "1"}}) {
    ProgramResult denied = Admin(args);
    EXPECT_EQ(2, denied.status) << args[0];
    EXPECT_EQ("regctl: Access denied\n", denied.err) << args[0];
  }
  EXPECT_EQ("81\n", Out(Run({"get", "app!web!port"})));

  // The anonymous user may change only what is open to everybody.
  EXPECT_EQ(2, Run({"addbr", "app!x"}).status);
  EXPECT_EQ("", Out(Run({"addbr", "dynamic!x"})));
}

TEST_F(RegctlTest, CopyIntoItsOwnSubtreeIsRefusedAndWritesNothing) {
  StartDaemon();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!cp!sub!w", "v"})));
  // Without the check this copy nests a level below the last for as long as
  // it runs, and the bound of Run ends it.
  ProgramResult nested = Run({"copy", "dynamic!cp", "dynamic!cp!sub"});
  EXPECT_TRUE(nested.ended);
  EXPECT_EQ(2, nested.status);
  EXPECT_EQ("regctl: Invalid Key\n", nested.err);
  EXPECT_EQ("- w v\n", Out(Run({"display", "dynamic!cp!sub"})));
  // A sibling whose name only begins like the source is no subtree of it.
  EXPECT_EQ("", Out(Run({"addbr", "dynamic!cpy"})));
  EXPECT_EQ("", Out(Run({"copy", "dynamic!cp", "dynamic!cpy"})));
  EXPECT_EQ("- w v\n", Out(Run({"display", "dynamic!cpy!sub"})));
}

TEST_F(RegctlTest, KeysThatWouldSmuggleWordsAreUsageErrors) {
  StartDaemon();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!victim", "kept"})));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!Upper", "kept"})));
  static const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"get", "dynamic!x\ndel - - dynamic!victim"}, "get: the key "},
      {{"add", "text", "dynamic!key with space", "x"}, "add: the key "},
      {{"del", "dynamic!Upper junk"}, "del: the key "},
      {{"rename", "dynamic!Upper", "a\tb"}, "rename: the new name "},
      {{"setaccess", "dynamic!Upper", "ops", "eve admin2"},
       "setaccess: an access name (argument 3)"},
      {{"copy", "dynamic", "dynamic!\"x\""}, "copy: the key TO "},
      {{"-u", "ad min", "-f", "/nonexistent", "del", "dynamic!victim"},
       "the user name of -u"},
  };
  for (const auto& c : cases) {
    ProgramResult r = Run(c.args);
    EXPECT_EQ(64, r.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
  }
  EXPECT_EQ("kept\n", Out(Run({"get", "dynamic!victim"})));
  EXPECT_EQ("kept\n", Out(Run({"get", "dynamic!Upper"})));
  EXPECT_EQ(1, Run({"get", "dynamic!key"}).status);
}

TEST_F(RegctlTest, FindsTheDaemonThroughNorvreg) {
  StartDaemon();
  // NORVREG wins over a connection file that names a port nobody serves.
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.info",
                                  "host=127.0.0.1\nport=1\n"));
  EXPECT_EQ("branch conf\nbranch dynamic\n",
            Out(Run({"list", "!"}, "",
                    {"NORVREG=127.0.0.1:" + std::to_string(port)})));
  ProgramResult refused = Run({"list", "!"});
  EXPECT_EQ(2, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("127.0.0.1:1")) << refused.err;
}

TEST_F(RegctlTest, RefusesBadUsageAndAsksForNoPasswordWithoutTerminal) {
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* err_part;
  } cases[] = {
      {{}, 64, "no command"},
      {{"frobnicate"}, 64, "unknown command"},
      {{"get"}, 64, "wrong number"},
      {{"add", "colour", "k", "v"}, 64, "unknown type"},
      {{"validate"}, 64, "-u"},
      // There is no terminal here, and no password file was named.
      {{"-u", "admin", "del", "k"}, 2, "--password-file"},
      {{"digest"}, 2, "--password-file"},
  };
  for (const auto& c : cases) {
    ProgramResult r = Run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err_part)) << r.err;
  }
  ProgramResult help = Run({"--help"});
  EXPECT_EQ(0, help.status);
  for (const char* word :
       {"get", "set", "add", "addbr", "del", "list", "display", "rename",
        "getaccess", "setaccess", "validate", "copy", "path", "digest",
        "--user", "--password-file", "--makeparents", "NORVREG", "Not Found"})
    EXPECT_NE(std::string::npos, help.out.find(word)) << word;
}

// A refusal names the registry's short text, then what to do about it.
TEST_F(RegctlTest, RefusalsSayWhatToDo) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Admin({"add", "integer", "dynamic!n", "12"})));
  EXPECT_EQ("", Out(Admin({"add", "boolean", "dynamic!b", "yes"})));
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* advice;
  } cases[] = {
      {{"add", "text", "no!such!key", "v"}, 1,
       "regctl: Not Found\nregctl: a parent branch of no!such!key does not "
       "exist; -m (--makeparents) creates missing parents\n"},
      {{"addbr", "no!such"}, 1,
       "regctl: Not Found\nregctl: a parent branch of no!such does not "
       "exist; -m (--makeparents) creates missing parents\n"},
      // set learns the type from the key; add checks a new value against
      // the type it names.
      {{"set", "dynamic!n", "twelve"}, 2,
       "regctl: Type-check failure\nregctl: dynamic!n is of type integer, "
       "which accepts an optional - and decimal digits, nothing else (8080, "
       "-1)\n"},
      {{"add", "boolean", "dynamic!b2", "maybe"}, 2,
       "regctl: Type-check failure\nregctl: dynamic!b2 is of type boolean, "
       "which accepts yes, no, y or n, in any case\n"},
      {{"set", "dynamic!b", "2"}, 2,
       "regctl: Type-check failure\nregctl: dynamic!b is of type boolean, "
       "which accepts yes, no, y or n, in any case\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = Admin(c.args);
    EXPECT_EQ(c.status, r.status) << c.args[1];
    EXPECT_EQ(c.advice, r.err) << c.args[1];
  }
  // Where -m was given, a missing parent is not the advice.
  ProgramResult made = Admin({"-m", "add", "text", "made!here", "v"});
  EXPECT_EQ(0, made.status) << made.err;
}

TEST_F(RegctlTest, ReportsItsVersionAndAMissingInstallationAsAFailure) {
  ProgramResult version = Run({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("regctl (Norv Registry) 3.2\n", version.out);

  for (const char* dir : {"/usr/local/norv", "/opt/norv", "/norv"})
    if (access((std::string(dir) + "/.ninfo").c_str(), F_OK) == 0)
      GTEST_SKIP() << "this machine has an installation at " << dir;
  // Status 1 would read as "key not found" to a script.
  ProgramResult lost = norvtest::RunProgram(
      {norvtest::BinDir() + "/regctl", "get", "conf!paths!norvhome"},
      {"NORVHOME", "NORVREG", "HOME=" + home + "/etc"});
  ASSERT_TRUE(lost.ended);
  EXPECT_EQ(2, lost.status) << lost.err;
  EXPECT_NE(std::string::npos, lost.err.find("set NORVHOME")) << lost.err;
}

}  // namespace
