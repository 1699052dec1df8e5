// regctl against a real registryd: the administrator made from a digest
// that regctl wrote, then branches and values of every type written and
// read back through regctl, as a script would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"
#include "ntypes/string.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/testcerts.h"
#include "tests/support/text.h"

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
    StopWatcher();
    norvtest::StopDaemon(pid);
    norvtest::StopDaemon(second_pid);
    norvtest::RemoveTree(home);
    norvtest::RemoveTree(second_home);
  }

  // The administrator's digest where the daemon looks for it, then the
  // daemon.
  void StartWithAdmin() {
    ProgramResult digest =
        Run({"-f", password_file, "-o", home + "/etc/reg.admin", "digest"});
    ASSERT_EQ(0, digest.status) << digest.err;
    StartDaemon();
  }

  void StartDaemon(const std::vector<std::string>& args = {"-g"}) {
    pid = norvtest::StartDaemon(home, args);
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

  // regctl with the arguments in the background, its standard output on a
  // pipe that WatcherLine reads; stopped by its pid in TearDown.
  void StartWatcher(const std::vector<std::string>& args) {
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    std::vector<std::string> argv = {norvtest::BinDir() + "/regctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    std::string norvhome = "NORVHOME=" + home;
    watcher = fork();
    if (watcher == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setsid();
      dup2(out[1], 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      unsetenv("NORVREG");
      putenv(&norvhome[0]);
      execv(ptrs[0], ptrs.data());
      _exit(127);
    }
    close(out[1]);
    watcher_out = out[0];
    ASSERT_GT(watcher, 0);
  }
  // The watcher's next line, or "<timeout>" / "<closed>".
  std::string WatcherLine(int timeout_ms = 10000) {
    long long until = norvtest::NowMs() + timeout_ms;
    for (;;) {
      size_t end = watcher_pending.find('\n');
      if (end != std::string::npos) {
        std::string line = watcher_pending.substr(0, end);
        watcher_pending.erase(0, end + 1);
        return line;
      }
      long long left = until - norvtest::NowMs();
      if (left <= 0) return "<timeout>";
      struct pollfd ready = {watcher_out, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(watcher_out, buffer, sizeof buffer);
      if (n <= 0) return "<closed>";
      watcher_pending.append(buffer, n);
    }
  }
  // Changes "dynamic!w!probe" until the watcher prints the change, so
  // that its watch is known to be in place; then a marker, and every line
  // up to it (`marker`, as the watcher prints the change of the probe to
  // "end"), so that what follows is the test's alone.
  void AwaitWatcher(Registry& reg,
                    const std::string& marker = "set dynamic!w!probe ZW5k") {
    std::string line = "<timeout>";
    for (int i = 0; i < 100 && line == "<timeout>"; i++) {
      ASSERT_EQ(0, reg.Set(ConstString("dynamic!w!probe"),
                           ConstString(std::to_string(i).c_str()),
                           ConstString(""), ConstString("")));
      line = WatcherLine(300);
    }
    ASSERT_NE("<timeout>", line);
    ASSERT_EQ(0, reg.Set(ConstString("dynamic!w!probe"), ConstString("end"),
                         ConstString(""), ConstString("")));
    while (line != marker) {
      line = WatcherLine();
      ASSERT_EQ(std::string::npos, line.find('<')) << line;
    }
  }
  // SIGTERM, then the watcher's status: 0-255 when it exited, -1 otherwise.
  int StopWatcher() {
    if (watcher_out >= 0) close(watcher_out);
    watcher_out = -1;
    if (watcher <= 0) return -1;
    kill(watcher, SIGTERM);
    int status = 0;
    bool ended = norvtest::WaitForExit(watcher, 10000, &status);
    if (!ended) {
      kill(watcher, SIGKILL);
      waitpid(watcher, nullptr, 0);
    }
    watcher = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What python3's json module makes of `json`: `expression` of the
  // document d (with `lines`, of the list d of the objects of its lines),
  // printed by json.dumps with sorted keys; "<refused: ...>" when the
  // module refuses the text. The bytes are read as strict UTF-8.
  static std::string Parsed(const std::string& json,
                            const std::string& expression = "d",
                            bool lines = false) {
    std::string script =
        "import base64, json, sys\n"
        "text = sys.stdin.buffer.read().decode('utf-8')\n"
        "d = " +
        std::string(lines ? "[json.loads(l) for l in text.splitlines()]"
                          : "json.loads(text)") +
        "\nprint(json.dumps(" + expression + ", sort_keys=True))\n";
    ProgramResult r =
        norvtest::RunProgram({"/usr/bin/env", "python3", "-c", script}, {},
                             json);
    if (!r.ended || r.status != 0) return "<refused: " + r.err + ">";
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  std::string home;
  std::string password_file;
  pid_t pid = -1;
  int port = 0;
  std::string second_home;
  pid_t second_pid = -1;
  pid_t watcher = -1;
  int watcher_out = -1;
  std::string watcher_pending;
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
    EXPECT_EQ(args[0] == "validate"
                  ? "regctl: Access denied: wrong user name or password\n"
                  : "regctl: Access denied: wrong user name or password, or "
                    "no right to this key (see its access list, and those "
                    "above it)\n",
              denied.err)
        << args[0];
  }
  EXPECT_EQ("81\n", Out(Run({"get", "app!web!port"})));

  // The anonymous user may change only what is open to everybody.
  EXPECT_EQ(2, Run({"addbr", "app!x"}).status);
  EXPECT_EQ("", Out(Run({"addbr", "dynamic!x"})));
}

// The bytes in lower-case hexadecimal, as Python's bytes.hex() gives them.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Base64(const std::string& bytes) {
  String encoded(ConstString(bytes.data(), bytes.size()));
  encoded.PemEncode();
  return norvtest::Text(encoded);
}

// A value's members as a script reads them: its type, its encoding, and
// the bytes it stands for in hexadecimal (or the number or truth value).
const char kValueOf[] =
    "(lambda v: [v['type'], v.get('encoding'), v['value'] if not "
    "isinstance(v['value'], str) else (base64.b64decode(v['value']) if "
    "v.get('encoding') else v['value'].encode()).hex()])";

// get, display and export agree on every value: the bytes exactly, as text
// where they are UTF-8 and the type allows, else base64 that says so.
TEST_F(RegctlTest, JsonShowsEachValueAsItsTypeDemands) {
  StartWithAdmin();
  static const struct {
    const char* type;
    const char* name;
    std::string input;
    std::string members;  // kValueOf of the value's object
  } values[] = {
      {"text", "quoted", "say \"hi\"\n\tC:\\dir\x01\x7f caf\xc3\xa9 \xf0\x9f\x98\x80",
       "[\"text\", null, \"" +
           Hex("say \"hi\"\n\tC:\\dir\x01\x7f caf\xc3\xa9 \xf0\x9f\x98\x80") +
           "\"]"},
      {"text", "empty", "", "[\"text\", null, \"\"]"},
      {"text", "latin1", "caf\xe9", "[\"text\", \"base64\", \"" +
                                        Hex("caf\xe9") + "\"]"},
      {"text", "overlong", "\xc0\xaf", "[\"text\", \"base64\", \"c0af\"]"},
      {"text", "surrogate", "\xed\xa0\x80",
       "[\"text\", \"base64\", \"eda080\"]"},
      {"text", "cut", "ab\xe2\x82", "[\"text\", \"base64\", \"6162e282\"]"},
      {"binary", "blob", std::string("a\0b\n", 4),
       "[\"binary\", \"base64\", \"6100620a\"]"},
      {"integer", "port", "-007", "[\"integer\", null, -7]"},
      {"integer", "zero", "00", "[\"integer\", null, 0]"},
      {"boolean", "on", "Y", "[\"boolean\", null, true]"},
      {"boolean", "off", "no", "[\"boolean\", null, false]"},
      {"encrypted", "secret", "hush",
       "[\"encrypted\", null, \"" + Hex(norvtest::DigestText("hush")) +
           "\"]"},
  };
  EXPECT_EQ("", Out(Admin({"-m", "addbr", "app!j"})));
  for (const auto& v : values)
    EXPECT_EQ("", Out(Admin({"add", v.type, std::string("app!j!") + v.name},
                            v.input + "\n")))
        << v.name;
  // Each get, and one display and one export of them all.
  std::string names, all;
  for (const auto& v : values) {
    std::string key = std::string("app!j!") + v.name;
    EXPECT_EQ(v.members, Parsed(Out(Run({"get", key, "-w", "json"})),
                                kValueOf + std::string("(d)")))
        << v.name;
    names += std::string(names.empty() ? "" : ", ") + "'" + v.name + "'";
    all += std::string(all.empty() ? "" : ", ") + v.members;
  }
  EXPECT_EQ("\"app!j!port\"",
            Parsed(Out(Run({"--json", "get", "app!j!port"})), "d['key']"));
  std::string display = Out(Run({"display", "app!j", "--json"}));
  EXPECT_EQ("[" + all + "]",
            Parsed(display, "[" + std::string(kValueOf) +
                                "([c for c in d['children'] if c['name'] == "
                                "n][0]) for n in [" + names + "]]"))
      << display;
  std::string exported = Out(Admin({"-w", "json", "export", "app!j"}));
  EXPECT_EQ("[" + all + "]",
            Parsed(exported, "[" + std::string(kValueOf) +
                                 "([x for x in d['nodes'] if x['key'] == "
                                 "'app!j!' + n][0]) for n in [" + names +
                                 "]]"))
      << exported;
  // Nothing is printed for a key that is not there: no half document.
  ProgramResult missing = Run({"get", "app!j!none", "--json"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.out);
}

// The shapes of list, display, getaccess, path, stats and export, with a
// name that is not UTF-8 and an access list.
TEST_F(RegctlTest, JsonDocumentsOfTheReadingCommands) {
  StartWithAdmin();
  const std::string odd = "dynamic!j!\xff" "k";
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!j!sub!v", "1"})));
  EXPECT_EQ("", Out(Run({"add", "text", odd, "2"})));
  EXPECT_EQ("", Out(Admin({"setaccess", "dynamic!j!sub", "web", "ops"})));
  EXPECT_EQ("", Out(Admin({"add", "text", "conf!paths!data",
                           "%norvhome%/data"})));

  std::string list = Out(Run({"list", "dynamic!j", "--json"}));
  EXPECT_EQ("[[\"sub\", null, \"branch\"], [\"\\ufffdk\", \"/2s=\", "
            "\"value\"]]",
            Parsed(list, "sorted([c['name'], c.get('name_base64'), "
                         "c['kind']] for c in d['children'])"))
      << list;

  // Every form shows an access list in the order of getaccess.
  std::string access = Parsed(Out(Run({"getaccess", "dynamic!j!sub",
                                       "--json"})),
                              "d['access']");
  EXPECT_EQ("[\"ops\", \"web\"]", access);
  std::string display = Out(Run({"--json", "display", "dynamic!j"}));
  EXPECT_EQ("[\"dynamic!j\", \"branch\", []]",
            Parsed(display, "[d['key'], d['kind'], d['access']]"));
  EXPECT_EQ("[\"sub\", \"branch\", " + access +
                ", [[\"v\", \"value\", \"text\", \"1\"]]]",
            Parsed(display,
                   "[[c['name'], c['kind'], c['access'], [[g['name'], "
                   "g['kind'], g['type'], g['value']] for g in "
                   "c['children']]] for c in d['children'] if c['name'] == "
                   "'sub'][0]"))
      << display;
  std::string exported = Out(Run({"export", "dynamic!j", "--json"}));
  EXPECT_EQ("[[\"dynamic!j\", \"branch\", []], [\"dynamic!j!sub\", "
            "\"branch\", " + access + "], [\"dynamic!j!sub!v\", \"value\", "
            "[]], [\"dynamic!j!\\ufffdk\", \"value\", []]]",
            Parsed(exported, "[[n['key'], n['kind'], n['access']] for n in "
                             "d['nodes']]"))
      << exported;
  EXPECT_EQ("\"" + Base64(odd) + "\"",
            Parsed(exported, "d['nodes'][3]['key_base64']"));

  EXPECT_EQ("\"" + home + "/data\"",
            Parsed(Out(Run({"path", "conf!paths!data", "--json"})),
                   "d['path']"));

  // Counts are numbers, the version a string; the revision is the one
  // that export and display tell.
  std::string stats = Out(Run({"stats", "-w", "json"}));
  EXPECT_EQ("[\"3.2\", true, true]",
            Parsed(stats, "[d['version'], isinstance(d['keys'], int), "
                          "isinstance(d['database_sync_seconds'], float)]"))
      << stats;
  std::string revision = Parsed(stats, "d['revision']");
  EXPECT_EQ(revision, Parsed(exported, "d['revision']"));
  EXPECT_EQ(revision, Parsed(display, "d['revision']"));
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
  // NORVREG wins over a connection file that names a port nobody serves
  // (the public one, which clients read first).
  ASSERT_TRUE(norvtest::WriteFile(home + "/reg.info",
                                  "host=127.0.0.1\nport=1\n"));
  EXPECT_EQ("branch conf\nbranch dynamic\n",
            Out(Run({"list", "!"}, "",
                    {"NORVREG=127.0.0.1:" + std::to_string(port)})));
  ProgramResult refused = Run({"list", "!"});
  EXPECT_EQ(2, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("127.0.0.1:1")) << refused.err;
}

// A daemon that speaks TLS: regctl believes it with the authorities of
// --tls-ca, else of NORVREG_TLS_CA, and with others sends it nothing and
// says what to check. Without either it speaks plain text, and fails.
TEST_F(RegctlTest, SpeaksTlsWithTheAuthoritiesOfTlsCaOrTheEnvironment) {
  norvtest::TestCerts certs = norvtest::MakeTestCerts(home);
  ASSERT_TRUE(certs.made) << certs.why;
  ASSERT_NO_FATAL_FAILURE(StartDaemon(
      {"-g", "--tls-cert", certs.cert, "--tls-key", certs.key}));
  const std::string ca = "NORVREG_TLS_CA=" + certs.ca;
  const std::string other = "NORVREG_TLS_CA=" + certs.other_ca;
  const std::string refused =
      "regctl: Registry at 127.0.0.1:" + std::to_string(port) +
      " could not be verified as 127.0.0.1 (the server's certificate was "
      "refused: ";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::vector<std::string> said;  // parts of the standard error
  } cases[] = {
      {{"--tls-ca", certs.ca, "add", "text", "dynamic!t", "on"}, {}, 0, "", {}},
      {{"get", "dynamic!t"}, {ca}, 0, "on\n", {}},
      {{"--tls-ca", certs.other_ca, "set", "dynamic!t", "off"}, {ca}, 2, "",
       {refused,
        "); check --tls-ca (the authority that signed its certificate)"}},
      {{"set", "dynamic!t", "off"}, {other}, 2, "",
       {refused,
        "); check NORVREG_TLS_CA (the authority that signed its "
        "certificate)"}},
      {{"--tls-ca", certs.ca, "get", "dynamic!t"}, {other}, 0, "on\n", {}},
      {{"get", "dynamic!t"}, {ca, "NORVREG_TLS_NAME=localhost"}, 0, "on\n",
       {}},
      {{"get", "dynamic!t"}, {"NORVREG_ANSWER_TIMEOUT=5"}, 2, "",
       {"closed the connection before answering: is registryd running?"}},
  };
  for (const auto& c : cases) {
    std::string row = c.args[0] + " " + c.args[1] + " " +
                      (c.env.empty() ? "" : c.env[0]);
    ProgramResult r = Run(c.args, "", c.env);
    EXPECT_TRUE(r.ended) << row;
    EXPECT_EQ(c.status, r.status) << row << ": " << r.err;
    EXPECT_EQ(c.out, r.out) << row;
    for (const std::string& part : c.said)
      EXPECT_NE(std::string::npos, r.err.find(part)) << row << ": " << r.err;
  }

  // A watch over TLS prints each change.
  Registry::SetTlsAuthorities(certs.ca.c_str());
  struct Plain {
    ~Plain() { Registry::SetTlsAuthorities(nullptr); }
  } plain_again;
  EXPECT_EQ("", Out(Run({"--tls-ca", certs.ca, "-m", "add", "text",
                         "dynamic!w!probe", "-"})));
  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect()) << norvtest::Text(reg.error_msg);
  StartWatcher({"--tls-ca", certs.ca, "watch", "dynamic!w"});
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(reg));
  EXPECT_EQ("", Out(Run({"--tls-ca", certs.ca, "add", "text", "dynamic!w!a",
                         "x"})));
  EXPECT_EQ("add text dynamic!w!a eA==", WatcherLine());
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
        "export", "import", "watch", "--reconnect", "--user",
        "--password-file", "--makeparents", "--tls-ca", "NORVREG",
        "NORVREG_TLS_CA", "NORVREG_TLS_NAME", "Not Found"})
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

  for (const char* dir :
       {"/usr/local/norv", "/opt/norv", "/var/lib/norv", "/norv"})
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

// A backup is the export of "!" as the administrator; loaded into a new
// registry whose administrator has the same password, it exports again
// line for line.
TEST_F(RegctlTest, ExportImportsIntoANewRegistryLineForLine) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Admin({"-m", "add", "text", "app!web!name", "Main"})));
  EXPECT_EQ("", Out(Admin({"add", "binary", "app!web!blob"},
                          std::string("a\0b\nc\n\n", 7))));
  EXPECT_EQ("", Out(Admin({"add", "boolean", "app!web!tls", "Y"})));
  EXPECT_EQ("", Out(Admin({"add", "integer", "app!web!port", "-1"})));
  EXPECT_EQ("", Out(Admin({"add", "encrypted", "app!web!secret"}, "hush")));
  EXPECT_EQ("", Out(Admin({"setaccess", "app!web", "web", "ops"})));
  EXPECT_EQ("", Out(Admin({"addbr", "app!empty"})));
  std::string backup = Out(Admin({"export", "!"}));
  EXPECT_NE(std::string::npos, backup.find("add encrypted conf!reg!users!admin "))
      << backup;
  EXPECT_NE(std::string::npos, backup.find("\naccess app!web web ops\n"))
      << backup;
  // Without the administrator's credentials the digests stay home.
  std::string anonymous = Out(Run({"export", "!"}));
  EXPECT_EQ(std::string::npos, anonymous.find("conf!reg!users!admin"))
      << anonymous;
  EXPECT_EQ("branch app!empty\n", Out(Run({"export", "app!empty"})));
  EXPECT_EQ(1, Run({"export", "no!such"}).status);

  second_home = norvtest::MakeScratchHome();
  ASSERT_FALSE(second_home.empty());
  ASSERT_TRUE(norvtest::WriteFile(second_home + "/etc/reg.admin",
                                  norvtest::DigestText(kPassword) + "\n",
                                  0600));
  second_pid = norvtest::StartDaemon(second_home, {"-g"});
  int second_port = norvtest::WaitForPort(second_home, second_pid);
  ASSERT_GT(second_port, 0) << norvtest::DaemonOutput(second_home);
  std::vector<std::string> second = {"NORVREG=127.0.0.1:" +
                                     std::to_string(second_port)};
  std::string file = home + "/backup";
  ASSERT_TRUE(norvtest::WriteFile(file, backup, 0600));
  ProgramResult loaded = Run({"-u", "admin", "-f", password_file, "import",
                              file}, "", second);
  EXPECT_EQ(0, loaded.status) << loaded.err;
  EXPECT_EQ(backup, Run({"-u", "admin", "-f", password_file, "export", "!"},
                        "", second).out);
  // Standard input serves as well, and a refused line loads nothing.
  ProgramResult refused = Run({"-u", "admin", "-f", password_file, "import"},
                              "branch x\nadd integer x!n YQ==\n", second);
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ(0u, refused.err.find("regctl: line 2: ")) << refused.err;
  EXPECT_EQ(1, Run({"get", "x"}, "", second).status);
  ProgramResult anonymous_import = Run({"import"}, "branch x\n", second);
  EXPECT_EQ(2, anonymous_import.status);
  EXPECT_EQ(0u, anonymous_import.err.find("regctl: Access denied: "))
      << anonymous_import.err;
}

TEST_F(RegctlTest, WatchPrintsEachChangeAndEndsWithTheConnection) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!w!probe", "-"})));
  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  StartWatcher({"watch", "dynamic!w"});
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(reg));

  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!a", "line\nbreak"})));
  EXPECT_EQ("", Out(Run({"rename", "dynamic!w!a", "b"})));
  EXPECT_EQ("", Out(Run({"del", "dynamic!w!b"})));
  for (const char* line : {"add text dynamic!w!a bGluZQpicmVhaw==",
                           "del dynamic!w!a",
                           "add text dynamic!w!b bGluZQpicmVhaw==",
                           "del dynamic!w!b"})
    EXPECT_EQ(line, WatcherLine()) << line;
  norvtest::StopDaemon(pid);
  EXPECT_EQ("<closed>", WatcherLine());
  EXPECT_EQ(2, StopWatcher());
}

// A watcher piped into a program that has ended has nobody to tell: it
// ends at the first change it cannot write, not never.
TEST_F(RegctlTest, WatchEndsWhenItsReaderHasGone) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!w!probe", "-"})));
  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  StartWatcher({"watch", "dynamic!w", "--reconnect"});
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(reg));
  close(watcher_out);
  watcher_out = -1;
  ASSERT_EQ(0, reg.Set(ConstString("dynamic!w!probe"), ConstString("x"),
                       ConstString(""), ConstString("")));
  int status = 0;
  ASSERT_TRUE(norvtest::WaitForExit(watcher, 10000, &status));
  watcher = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(2, WEXITSTATUS(status));
}

// With --reconnect a watcher outlives its daemon: what changed while it
// was away comes as change lines once it watches again.
TEST_F(RegctlTest, WatchReconnectsAndPrintsWhatChangedMeanwhile) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!w!probe", "-"})));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!gone", "g"})));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!kept", "k"})));
  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  StartWatcher({"watch", "dynamic!w", "--reconnect"});
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(reg));

  norvtest::StopDaemon(pid);
  // The changes below are made before or after the watcher is back, as
  // the pauses fall: either way they come as the same lines, since what
  // changed while it was away is told in the order of the keys.
  StartDaemon();
  EXPECT_EQ("", Out(Run({"del", "dynamic!w!gone"})));
  EXPECT_EQ("", Out(Run({"set", "dynamic!w!kept", "K"})));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!new", "n"})));
  EXPECT_EQ("del dynamic!w!gone", WatcherLine(20000));
  EXPECT_EQ("set dynamic!w!kept Sw==", WatcherLine());
  EXPECT_EQ("add text dynamic!w!new bg==", WatcherLine());
  EXPECT_EQ("<timeout>", WatcherLine(500));
  ASSERT_NE(-1, watcher);
  EXPECT_TRUE(norvtest::IsAlive(watcher));
}

// --from REV prints only what came after that revision (no snapshot);
// one the daemon no longer keeps the changes after fails, saying so.
TEST_F(RegctlTest, WatchFromARevisionPrintsOnlyWhatCameAfterIt) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!w!a", "1"})));
  std::string stats = Out(Run({"stats"}));
  size_t at = stats.find("revision ");
  ASSERT_NE(std::string::npos, at) << stats;
  std::string revision = stats.substr(at + 9, stats.find('\n', at) - at - 9);
  EXPECT_EQ("", Out(Run({"set", "dynamic!w!a", "2"})));
  EXPECT_EQ("", Out(Run({"set", "dynamic!w!a", "3"})));

  StartWatcher({"watch", "dynamic!w", "--from", revision});
  EXPECT_EQ("set dynamic!w!a Mg==", WatcherLine());
  EXPECT_EQ("set dynamic!w!a Mw==", WatcherLine());
  EXPECT_EQ("<timeout>", WatcherLine(300));

  // The daemon is killed and starts again: what it keeps begins where it
  // started (a clean stop would have kept the changes for it).
  ASSERT_EQ(0, kill(pid, SIGKILL));
  norvtest::StopDaemon(pid);
  StartDaemon();
  ProgramResult gone = Run({"watch", "dynamic!w", "--from=" + revision});
  ASSERT_TRUE(gone.ended);
  EXPECT_NE(0, gone.status);
  EXPECT_NE(std::string::npos, gone.err.find("no longer keeps the changes"))
      << gone.err;
  ProgramResult bad = Run({"watch", "dynamic!w", "--from", "soon"});
  ASSERT_TRUE(bad.ended);
  EXPECT_NE(std::string::npos, bad.err.find("--from takes a revision"))
      << bad.err;
}

// regctl's options count among a command's arguments too; "--" ends them,
// and a word that is no option of regctl (a value such as -5, a command's
// own --prometheus) stays an argument.
TEST_F(RegctlTest, OptionsComeBeforeOrAmongTheArguments) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!o!v", "-m", "on"})));
  EXPECT_EQ("on", Out(Run({"get", "dynamic!o!v", "-n"})));
  EXPECT_EQ("", Out(Run({"add", "integer", "dynamic!o!n", "-5"})));
  EXPECT_EQ("-5\n", Out(Run({"get", "dynamic!o!n"})));
  EXPECT_EQ("", Out(Run({"set", "dynamic!o!v", "--", "-n"})));
  EXPECT_EQ("-n\n", Out(Run({"get", "--", "dynamic!o!v"})));
  // The credentials after the command word, and a key that begins with -.
  ProgramResult asks = Run({"addbr", "-u", "admin", "--", "-lead"});
  EXPECT_EQ(2, asks.status);
  EXPECT_NE(std::string::npos, asks.err.find("--password-file")) << asks.err;
  EXPECT_EQ("", Out(Run({"addbr", "--user=admin", "-f", password_file, "--",
                         "-lead"})));
  EXPECT_EQ("branch -lead\n", Out(Run({"export", "--", "-lead"})));
  EXPECT_EQ("# HELP", Out(Run({"stats", "--prometheus"})).substr(0, 6));

  static const struct {
    std::vector<std::string> args;
    const char* err_part;
  } wrong[] = {
      {{"get", "dynamic!o!v", "-w", "yaml"}, "takes json or text"},
      {{"export", "dynamic!o", "-d", "--json"}, "leave it out"},
      {{"stats", "--prometheus", "--json"}, "two formats"},
      {{"get", "dynamic!o!v", "-u"}, "Try 'regctl --help'"},
      {{"get", "dynamic!o!v", "--jsn"}, "wrong number"},
  };
  for (const auto& c : wrong) {
    ProgramResult r = Run(c.args);
    EXPECT_EQ(64, r.status) << c.args.back();
    EXPECT_EQ("", r.out) << c.args.back();
    EXPECT_NE(std::string::npos, r.err.find(c.err_part)) << r.err;
  }
}

// -d prints the export's lines with each value as text a person reads, one
// line each; without it the lines stay those that import takes.
TEST_F(RegctlTest, DecodedExportShowsValuesAsText) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!d!t"},
                        "a\\b\nc\t\x01 caf\xc3\xa9\xff\xc2\x85\n")));
  EXPECT_EQ("", Out(Run({"add", "binary", "dynamic!d!z"},
                        std::string("\0\r", 2) + "\n")));
  EXPECT_EQ("", Out(Run({"add", "boolean", "dynamic!d!b", "y"})));
  EXPECT_EQ("", Out(Admin({"setaccess", "dynamic!d", "ops"})));
  EXPECT_EQ(
      "branch dynamic!d\n"
      "access dynamic!d ops\n"
      "add boolean dynamic!d!b yes\n"
      "add text dynamic!d!t a\\\\b\\nc\\t\\x01 caf\xc3\xa9\\xff\\xc2\\x85\n"
      "add binary dynamic!d!z \\x00\\r\n",
      Out(Run({"export", "dynamic!d", "--decode"})));
  EXPECT_EQ("add binary dynamic!d!z AA0=\n",
            Out(Run({"export", "dynamic!d!z"})));
}

// A JSON watch prints one object per line: the revision it starts from,
// each change (a "set" typed from the snapshot), and the revision each
// change request made. -d prints the changes decoded.
TEST_F(RegctlTest, WatchInJsonLinesAndDecoded) {
  StartWithAdmin();
  EXPECT_EQ("", Out(Run({"-m", "add", "text", "dynamic!w!probe", "-"})));
  EXPECT_EQ("", Out(Run({"add", "integer", "dynamic!w!n", "1"})));
  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  StartWatcher({"watch", "dynamic!w", "--json"});
  std::string first = WatcherLine();
  EXPECT_EQ("[\"rev\", true]",
            Parsed(first, "[d['op'], isinstance(d['revision'], int)]"))
      << first;
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(
      reg, "{\"op\":\"set\",\"key\":\"dynamic!w!probe\",\"type\":\"text\","
           "\"value\":\"end\"}"));
  // The revision of the last change comes without waiting for the next.
  std::string told = WatcherLine();
  std::string before = Out(Run({"stats"}));
  size_t at = before.find("\nrevision ");
  ASSERT_NE(std::string::npos, at) << before;
  uint64_t revision = std::stoull(before.substr(at + 10));
  EXPECT_EQ("{\"op\":\"rev\",\"revision\":" + std::to_string(revision) + "}",
            told);

  EXPECT_EQ("", Out(Run({"set", "dynamic!w!n", "0042"})));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!t"},
                        "\"q\"\n\\\xff\n")));
  EXPECT_EQ("", Out(Admin({"setaccess", "dynamic!w!t", "web", "ops"})));
  EXPECT_EQ("", Out(Run({"del", "dynamic!w!t"})));
  std::string lines;
  for (int i = 0; i < 8; i++) lines += WatcherLine() + "\n";
  EXPECT_EQ(
      "[[\"set\", \"dynamic!w!n\", \"integer\", 42], [\"rev\", " +
          std::to_string(revision + 1) +
          "], [\"add\", \"dynamic!w!t\", \"text\", \"" + Base64("\"q\"\n\\\xff") +
          "\", \"base64\"], [\"rev\", " + std::to_string(revision + 2) +
          "], [\"access\", \"dynamic!w!t\", [\"ops\", \"web\"]], [\"rev\", " +
          std::to_string(revision + 3) + "], [\"del\", \"dynamic!w!t\"], "
          "[\"rev\", " + std::to_string(revision + 4) + "]]",
      Parsed(lines,
             "[[o['op']] + ([o['revision']] if o['op'] == 'rev' else "
             "[o['key']]) + [o[m] for m in ('type', 'value', 'encoding', "
             "'access') if m in o] for o in d]",
             true))
      << lines;
  StopWatcher();

  watcher_pending.clear();
  StartWatcher({"-d", "watch", "dynamic!w"});
  ASSERT_NO_FATAL_FAILURE(AwaitWatcher(reg, "set dynamic!w!probe end"));
  EXPECT_EQ("", Out(Run({"add", "text", "dynamic!w!t"}, "two\nlines\n")));
  EXPECT_EQ("add text dynamic!w!t two\\nlines", WatcherLine());
  StopWatcher();

  // From a revision there is no snapshot: a "set" of a value the watch has
  // not seen made comes without a type.
  watcher_pending.clear();
  StartWatcher({"watch", "--from", std::to_string(revision), "dynamic!w",
                "-w", "json"});
  EXPECT_EQ("{\"op\":\"rev\",\"revision\":" + std::to_string(revision) + "}",
            WatcherLine());
  EXPECT_EQ("{\"op\":\"set\",\"key\":\"dynamic!w!n\",\"value\":\"0042\"}",
            WatcherLine());
}

}  // namespace
