// n1upgrade against a real registryd: an old server.ini with its db files
// converted into settings, servers and access rules, the progress and
// warnings it prints, and the ways a run stops.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/process.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"

using norvtest::ProgramResult;

namespace {

// The exact comparisons of standard error begin with this prompt when the password is typed. Runs
// that take the password from a file expect standard error without it.
const char kPrompt[] = "Enter admin password: ";
// What logging=extended must leave in a server's log format. The conversion test expects it for
// alpha.
const char kExtended[] =
    "%T|%h|%M %U|%{Content-Type}o|%s|%u|%b|%{Cookie}i|%{Referer}i|"
    "%{User-Agent}i";
// The format expected for logging=common, which beta uses.
const char kPlain[] = "h %l %u %t \"%r\" %s %b";

// Each test writes its input files below home, runs the converter as a process of its own and then
// reads the registry back through reg, so the checks look at what reached the daemon as well as at
// what was printed. Value and Rule turn absence into text, which lets one table state both what
// must exist and what must not.
class N1UpgradeTest : public norvtest::ClientDaemonTest {
 protected:
  // n1upgrade with `args`, finding the daemon through NORVHOME and typing
  // `password` at the prompt.
  ProgramResult Run(const std::vector<std::string>& args,
                    const std::string& password = kAdminPassword) {
    std::vector<std::string> argv = {norvtest::BinDir() + "/n1upgrade"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The newline ends the typed line. Tests that use a password file pass an empty password here,
    // so standard input then holds a bare newline and no usable answer to a prompt.
    return norvtest::RunProgram(argv, {"NORVHOME=" + home, "NORVREG"},
                                password + "\n");
  }
  // Writes `text` as home/<name> and answers its path.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = home + "/" + name;
    // A GoogleTest ASSERT_ macro returns without a value and so cannot stand in a function that
    // returns a string. A failed write is recorded as a test failure, and the path is still
    // returned.
    EXPECT_TRUE(norvtest::WriteFile(path, text));
    return path;
  }
  // The value at `key`, or "<missing>".
  std::string Value(const std::string& key) {
    String value;
    // A negative result of any kind reads as missing, so a failed lookup and an absent key look
    // the same to the caller.
    if (reg.Get(ConstString(key.c_str()), value, nullptr) < 0)
      return "<missing>";
    // Taking the length from Len() keeps the whole value even if it holds a NUL byte.
    return std::string(value.Chars(), value.Len());
  }
  // One access rule of a server as "type url ips|hosts item".
  std::string Rule(const std::string& server, int n) {
    std::string key = "conf!web!servers!" + server + "!modules!access!rules!" +
                      std::to_string(n);
    std::string rule = Value(key + "!type") + " " + Value(key + "!url");
    std::string ips = Value(key + "!ips"), hosts = Value(key + "!hosts");
    // An absent part adds nothing and a present one shows up, so an expected "deny /skel0" also
    // fails when the rule carries an address or host it should not have.
    if (ips != "<missing>") rule += " ips " + ips;
    if (hosts != "<missing>") rule += " hosts " + hosts;
    return rule;
  }
  // The number of rules of a server.
  int RuleCount(const std::string& server) {
    // The count is found by asking for entry 0, 1, 2 and so on until List answers something other
    // than 0. An error ends the loop just as the end of the list does, so a branch that cannot be
    // listed counts as far as it got.
    std::string key = "conf!web!servers!" + server + "!modules!access!rules";
    String name;
    int count = 0;
    while (reg.List(ConstString(key.c_str()), count, name, nullptr) == 0)
      count++;
    return count;
  }

  // Sets up the defaults that a new server starts from. The values differ from those in the test's
  // ini file, which shows where a setting came from: maxclients 50 must survive the copy, while
  // port 8000 must give way to 443 or 80.
  void MakeSkeleton() {
    AdminAddBranch("conf!web!servers");
    AdminAdd("conf!web!skel!maxclients", "50", Registry::integer);
    AdminAdd("conf!web!skel!port", "8000", Registry::integer);
    for (int n = 0; n <= 4; n++) {
      std::string rule = "conf!web!skel!modules!access!rules!" +
                         std::to_string(n);
      // One deny followed by four allows, each with a url of its own, so that a lost, repeated or
      // reordered rule shows up in the comparison.
      AdminAdd(rule + "!type", n == 0 ? "deny" : "allow");
      AdminAdd(rule + "!url", "/skel" + std::to_string(n));
    }
  }
};

// One large input covers the conversion of settings, aliases and access rules together with input
// that must be refused or ignored. The order of the steps matters: the second run at the end
// relies on the servers and rules that the first one left.
TEST_F(N1UpgradeTest, ConvertsServersSettingsAndRules) {
  MakeSkeleton();
  // The script alias has a colon inside its path, and the whole rest of the line, "/srv/cgi:bin",
  // must be kept. "+,-" holds signs without names and must add no rule. The auth line with blanks
  // around it and a carriage return must still be recognised. The unknown line has no share in the
  // expected count of 5.
  std::string alpha_db = Write(
      "alpha.db",
      "alias:/icons:/usr/share/icons\n"
      "scriptalias:/cgi-bin:/srv/cgi:bin\n"
      "restrict:/private:+10.1.2.3,-badhost.example.com,+trusted.example.org,"
      "-10.0.0.0/8,xnosign\n"
      "auth:/private:realm\n"
      "restrict:/open:+,-\n"
      "  auth:/other  \r\n"
      "unknown:line\n");
  // This path is only named and the file is not created, which brings about the "No such file or
  // directory" warning.
  std::string beta_db = home + "/no-such.db";
  // The user line above the first section must not win over the one in [General]. Section names
  // vary in case, and "Server Alpha" must end up as the key alpha. Some lines end in a carriage
  // return and newline. [other] is no server section and must leave nothing behind.
  std::string ini = Write(
      "server.ini",
      "user=before-any-section\n"
      "[General]\r\n"
      "port=80\r\n"
      "ssl_port=443\r\n"
      "user=www\n"
      "group=web\n"
      "\n"
      "# a comment line\n"
      "[Server Alpha]\n"
      "docroot=/srv/alpha\n"
      "logdir=/var/log/alpha\n"
      "logging=extended\n"
      "usercgi=yes\n"
      "cgilimitcpu=10\n"
      "cgiautosetid=no\n"
      "cgilimitas=2048\n"
      "dnslookup=Never\n"
      "index=index.html\n"
      "index=index.htm\n"
      "ssl=yes\n"
      "ipname=alpha.example.org\n"
      "dirlistings=always\n"
      "homedir=-\n"
      "dbfile=" + alpha_db + "\n"
      "[server beta]\n"
      "ssl=Yes\n"
      "logging=common\n"
      "dnslookup=always\n"
      "dirlistings=never\n"
      "homedir=/home\n"
      "dbfile=" + beta_db + "\n"
      "[server gamma]\n"
      "docroot=/srv/gamma\n"
      "[server]\n"
      "docroot=/srv/nameless\n"
      "[server my site]\n"
      "docroot=/srv/mine\n"
      "[other]\n"
      "docroot=/srv/other\n");

  ProgramResult r = Run({ini});
  ASSERT_TRUE(r.ended);
  // What could not be converted is said, each with its reason, and the
  // run ends with 1: two servers, a db file and two auth lines.
  EXPECT_EQ(1, r.status) << r.err;
  // The warnings are searched for one by one, so their order is not fixed here. The auth text is
  // expected twice but a search finds it once; the total covers the second: one db file, two auth
  // lines and two refused servers make 5.
  for (const std::string& said : {
           "Warning, cannot read dbfile '" + beta_db +
               "': No such file or directory\n",
           std::string("Warning, auth lines do not get converted\n"),
           std::string("Warning, cannot create server 'my site': a server's "
                       "name must be a key name, without a blank or a "
                       "control character\n"),
           std::string("Warning, cannot create server '': a server needs a "
                       "name\n"),
           std::string("n1upgrade: 5 of the settings asked for could not be "
                       "converted; the warnings above say which and why\n")})
    EXPECT_NE(std::string::npos, r.err.find(said)) << said << "in\n" << r.err;
  // Servers come in the table's order; each one's lines stay together.
  for (const std::string& block : {
           "\nAdding server alpha\n  Copying defaults\n  Importing settings\n"
           "  Reading dbfile '" + alpha_db + "'\n",
           std::string("\nAdding server beta\n  Copying defaults\n"
                       "  Importing settings\n"),
           std::string("\nAdding server gamma\n  Copying defaults\n"
                       "  Importing settings\n"),
           std::string("\nAdding server my site\n  Copying defaults\n"
                       "Error creating server 'my site'\n"),
           // The daemon takes no key that ends in "!".
           std::string("\nAdding server \n  Copying defaults\n"
                       "Error creating server ''\n")})
    EXPECT_NE(std::string::npos, r.out.find(block)) << block << "in\n" << r.out;
  // A section that is not a server must not be announced on standard output.
  EXPECT_EQ(std::string::npos, r.out.find("other"));
  // The unreadable db file may be named in the warning on standard error, but no "Reading dbfile"
  // line may claim it on standard output.
  EXPECT_EQ(std::string::npos, r.out.find(beta_db));

  // Beta names no ipname and must get the machine's own. It differs from host to host, so it is
  // computed here and not written out; alpha's explicit name must win over it.
  std::string ipname(ProcessGetIPName().Chars());
  static const char* const kS = "conf!web!servers!";
  // Entries with "<missing>" are checks too: homedir=- must set the passwd file and no path, while
  // homedir=/home must do the reverse. The two index lines are joined with the later one first.
  // Alpha's ssl=yes selects 443 from ssl_port, whereas beta, with ssl=Yes, is expected on 80.
  const struct {
    std::string key, value;
  } expected[] = {
      {"conf!web!user", "www"},
      {"conf!web!group", "web"},
      {std::string(kS) + "alpha!maxclients", "50"},
      {std::string(kS) + "alpha!docroot", "/srv/alpha"},
      {std::string(kS) + "alpha!modules!log!enabled", "yes"},
      {std::string(kS) + "alpha!modules!log!filename",
       "/var/log/alpha/transfer"},
      {std::string(kS) + "alpha!modules!log!format", kExtended},
      {std::string(kS) + "alpha!modules!cgi!allowanywhere", "yes"},
      {std::string(kS) + "alpha!modules!cgi!ulimitcpu", "10"},
      {std::string(kS) + "alpha!modules!cgi!autoid", "no"},
      {std::string(kS) + "alpha!modules!cgi!ulimitas", "2048"},
      {std::string(kS) + "alpha!dnslookup", "no"},
      {std::string(kS) + "alpha!modules!index!files", "index.htm, index.html"},
      {std::string(kS) + "alpha!port", "443"},
      {std::string(kS) + "alpha!ip_name", "alpha.example.org"},
      {std::string(kS) + "alpha!modules!dirlist!enabled", "yes"},
      {std::string(kS) + "alpha!modules!map!homedir!enabled", "yes"},
      {std::string(kS) + "alpha!modules!map!homedir!file", "/etc/passwd"},
      {std::string(kS) + "alpha!modules!map!homedir!path", "<missing>"},
      {std::string(kS) + "alpha!modules!map!alias!/icons!filepath",
       "/usr/share/icons"},
      {std::string(kS) + "alpha!modules!map!alias!/icons!type", "simple"},
      {std::string(kS) + "alpha!modules!map!alias!/cgi-bin!filepath",
       "/srv/cgi:bin"},
      {std::string(kS) + "alpha!modules!map!alias!/cgi-bin!type", "cgi"},
      {std::string(kS) + "alpha!modules!access!enabled", "yes"},
      {std::string(kS) + "beta!maxclients", "50"},
      {std::string(kS) + "beta!port", "80"},
      {std::string(kS) + "beta!modules!log!enabled", "yes"},
      {std::string(kS) + "beta!modules!log!format", kPlain},
      {std::string(kS) + "beta!dnslookup", "<missing>"},
      {std::string(kS) + "beta!modules!dirlist!enabled", "no"},
      {std::string(kS) + "beta!modules!map!homedir!path", "/home"},
      {std::string(kS) + "beta!modules!map!homedir!file", "<missing>"},
      {std::string(kS) + "beta!ip_name", ipname},
      {std::string(kS) + "beta!modules!access!enabled", "<missing>"},
      {std::string(kS) + "gamma!docroot", "/srv/gamma"},
      {std::string(kS) + "gamma!port", "80"},
      {std::string(kS) + "gamma!modules!dirlist!enabled", "no"},
      {std::string(kS) + "gamma!modules!log!enabled", "<missing>"},
      {std::string(kS) + "my!docroot", "<missing>"},
      {std::string(kS) + "other!docroot", "<missing>"},
  };
  for (const auto& e : expected) EXPECT_EQ(e.value, Value(e.key)) << e.key;

  // The skeleton's rules 0 to 4 come first; the restriction follows them,
  // allowed items before denied ones, each group from its last item back.
  static const char* const kRules[] = {
      "deny /skel0",
      "allow /skel1",
      "allow /skel2",
      "allow /skel3",
      "allow /skel4",
      "allow /private hosts trusted.example.org",
      "allow /private ips 10.1.2.3",
      "deny /private hosts nosign",
      "deny /private hosts 10.0.0.0/8",
      "deny /private hosts badhost.example.com",
  };
  // Five skeleton rules plus five from /private. "restrict:/open:+,-" adds none.
  EXPECT_EQ(10, RuleCount("alpha"));
  for (int n = 0; n < 10; n++) EXPECT_EQ(kRules[n], Rule("alpha", n)) << n;
  // Beta's db file could not be read, so it keeps just the five copied rules.
  EXPECT_EQ(5, RuleCount("beta"));

  // A second run writes the same values again and adds the rules anew,
  // and says again what it cannot convert.
  r = Run({ini});
  EXPECT_EQ(1, r.status) << r.err;
  // The 10 rules already there plus the five from the db file. The skeleton's five are not added a
  // second time, and the new ones start at number 10.
  EXPECT_EQ(15, RuleCount("alpha"));
  EXPECT_EQ("allow /private hosts trusted.example.org", Rule("alpha", 10));
  EXPECT_EQ("443", Value("conf!web!servers!alpha!port"));
  // Index names are replaced, not appended, so a repeated run does not double the list.
  EXPECT_EQ("index.htm, index.html",
            Value("conf!web!servers!alpha!modules!index!files"));
}

// On a registry that has nothing below "conf!web" yet, a server with a port
// of its own is converted whole and quietly: the branches above it are
// made, and its own port comes before [general]'s.
TEST_F(N1UpgradeTest, AFreshRegistryTakesAServerWithItsOwnPort) {
  // [general] is empty but must be there, since a file without that section is refused.
  std::string ini = Write("server.ini", "[general]\n[server a]\nport=8080\n");
  std::string pw = Write("admin.pw", std::string(kAdminPassword) + "\n");
  ProgramResult r = Run({"-f", pw, ini}, "");
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(0, r.status) << r.err;
  // The password comes from a file, so not even the prompt may appear, and an empty standard error
  // proves that there was no warning.
  EXPECT_EQ("", r.err);
  EXPECT_EQ("8080", Value("conf!web!servers!a!port"));
  EXPECT_EQ(std::string::npos, r.out.find("Error")) << r.out;
}

TEST_F(N1UpgradeTest, ServerWithoutRulesGetsTheBaseRule) {
  // No skeleton at all: the servers hold only what the conversion writes.
  AdminAddBranch("conf!web!servers");
  // "+a,+b" must come out as b, then a, because items are taken from the last one back. "/none"
  // lists no items and must yield no rule.
  std::string db = Write("site.db",
                         "restrict:/private:+10.0.0.1,-badhost\n"
                         "restrict:/x:+a,+b\n"
                         "restrict:/none:\n");
  // Only ssl_port is given, and the section does not ask for ssl, so 443 must not be used as the
  // server's port.
  std::string ini = Write("server.ini",
                          "[general]\nssl_port=443\n"
                          "[server site]\ndbfile=" + db + "\n");
  ProgramResult r = Run({ini});
  // Without a plain port the server has none, which is said; the run goes
  // on and ends with 1.
  EXPECT_EQ(1, r.status) << r.err;
  // The whole text is compared, so any further warning would fail the test.
  EXPECT_EQ(std::string(kPrompt) +
                "Warning, no port for server 'site': neither its section nor "
                "[general] names one, so the server has none\n"
                "n1upgrade: 1 of the settings asked for could not be "
                "converted; the warnings above say which and why\n",
            r.err);
  EXPECT_EQ("<missing>", Value("conf!web!servers!site!port"));
  static const char* const kRules[] = {
      "deny /",
      "allow /private ips 10.0.0.1",
      "deny /private hosts badhost",
      "allow /x hosts b",
      "allow /x hosts a",
  };
  // The base rule "deny /" takes number 0 because the server had no rules to copy. Two rules for
  // /private and two for /x follow it.
  EXPECT_EQ(5, RuleCount("site"));
  for (int n = 0; n < 5; n++) EXPECT_EQ(kRules[n], Rule("site", n)) << n;
}

TEST_F(N1UpgradeTest, StopsWithStatusOne) {
  AdminAddBranch("conf!web!servers");
  // The two files differ in where a wrong password is first noticed. This one has a [general]
  // setting to write, so it is refused before any server is announced. The next one has none, so
  // the refusal comes while its server is being made, with other wording and with two lines
  // already printed.
  std::string good = Write("good.ini", "[general]\nuser=www\n[server a]\n");
  std::string servers_only = Write("servers.ini", "[general]\n[server a]\n");
  // "[generals]" checks that the section name is matched whole and not by its beginning.
  std::string no_general =
      Write("nogeneral.ini", "[server a]\ndocroot=/x\n[generals]\n");
  // Not one file: the usage, before anything is asked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{good, good}}) {
    ProgramResult r = Run(args);
    ASSERT_TRUE(r.ended);
    // Usage errors end with 64, apart from the 1 that the failing runs below return.
    EXPECT_EQ(64, r.status);
    EXPECT_EQ(std::string("n1upgrade: ") +
                  (args.empty() ? "no SERVER.INI file named"
                                : "one SERVER.INI file at a time") +
                  "\nTry 'n1upgrade --help'.\n",
              r.err);
    EXPECT_EQ("", r.out);
  }
  // Passing home itself checks that a directory is reported like a file that cannot be opened.
  const struct {
    std::vector<std::string> args;
    std::string password, err, out;
  } cases[] = {
      {{home + "/missing.ini"}, kAdminPassword,
       std::string(kPrompt) + "error opening file: " + home + "/missing.ini\n",
       ""},
      {{home}, kAdminPassword,
       std::string(kPrompt) + "error opening file: " + home + "\n", ""},
      {{no_general}, kAdminPassword,
       std::string(kPrompt) + "no [general] section\n", ""},
      {{good}, "wrong",
       std::string(kPrompt) +
           "Permission denied - you probably typed the wrong password\n",
       ""},
      {{servers_only}, "wrong",
       std::string(kPrompt) +
           "permission denied - your password was probably wrong\n",
       "\nAdding server a\n  Copying defaults\n"},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ProgramResult r = Run(c.args, c.password);
    ASSERT_TRUE(r.ended) << name;
    EXPECT_EQ(1, r.status) << name;
    EXPECT_EQ(c.err, r.err) << name;
    EXPECT_EQ(c.out, r.out) << name;
  }
  // The refused runs must have left neither the [general] setting nor the server's port.
  EXPECT_EQ("<missing>", Value("conf!web!user"));
  EXPECT_EQ("<missing>", Value("conf!web!servers!a!port"));
}

// The password file of -f is read as regctl reads its own: the first line,
// without its line end; nothing is asked.
TEST_F(N1UpgradeTest, ReadsThePasswordFromAFile) {
  AdminAddBranch("conf!web!servers");
  std::string ini = Write("good.ini", "[general]\nuser=www\n");
  // The line ends in a carriage return and newline; if either stayed in the password, the login
  // would be refused.
  std::string right = Write("right.pw", std::string(kAdminPassword) + "\r\n");
  std::string wrong = Write("wrong.pw", "wrong\n");
  // The wrong password is tried first, while the user key is still absent, so the check for
  // "<missing>" can show that nothing was written.
  ProgramResult refused = Run({"-f", wrong, ini}, "");
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("Permission denied - you probably typed the wrong password\n",
            refused.err);
  EXPECT_EQ("<missing>", Value("conf!web!user"));
  ProgramResult done = Run({"--password-file", right, ini}, "");
  EXPECT_EQ(0, done.status) << done.err;
  EXPECT_EQ("", done.err);
  EXPECT_EQ("www", Value("conf!web!user"));
  ProgramResult missing = Run({"-f", home + "/none.pw", ini}, "");
  EXPECT_EQ(1, missing.status);
  // Only the file's name is looked for, which leaves the wording of the message free.
  EXPECT_NE(std::string::npos, missing.err.find("none.pw")) << missing.err;
}

// These runs use a scratch home and no fixture, so no daemon is started for them.
TEST(N1UpgradeNoDaemon, AnswersHelpAndVersionWithoutARegistry) {
  std::string home = norvtest::MakeScratchHome();
  ASSERT_FALSE(home.empty());
  std::string program = norvtest::BinDir() + "/n1upgrade";
  ProgramResult help =
      norvtest::RunProgram({program, "--help"}, {"NORVHOME=" + home, "NORVREG"});
  ProgramResult version = norvtest::RunProgram(
      {program, "--version"}, {"NORVHOME=" + home, "NORVREG"});
  ProgramResult unknown = norvtest::RunProgram(
      {program, "--frobnicate", "x.ini"}, {"NORVHOME=" + home, "NORVREG"});
  // Removed before the assertions, because a failed ASSERT leaves the test at once and would leave
  // the directory behind.
  norvtest::RemoveTree(home);
  ASSERT_TRUE(help.ended && version.ended && unknown.ended);
  EXPECT_EQ(0, help.status);
  for (const char* word : {"SERVER.INI", "--password-file", "NORVHOME"})
    EXPECT_NE(std::string::npos, help.out.find(word)) << word;
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("n1upgrade (Norv Registry) 3.2\n", version.out);
  EXPECT_EQ(64, unknown.status);
}

// Shows the order of the checks: arguments first, then the registry, then the input file. Without
// a file name the usage error comes even though no registry answers. With one, the registry is
// reported, although server.ini was never created in the scratch home either.
TEST(N1UpgradeNoDaemon, ReportsTheRegistryAfterTheUsage) {
  std::string home = norvtest::MakeScratchHome();
  ASSERT_FALSE(home.empty());
  ProgramResult usage = norvtest::RunProgram(
      {norvtest::BinDir() + "/n1upgrade"}, {"NORVHOME=" + home, "NORVREG"});
  ProgramResult r = norvtest::RunProgram(
      {norvtest::BinDir() + "/n1upgrade", home + "/server.ini"},
      {"NORVHOME=" + home, "NORVREG"});
  norvtest::RemoveTree(home);
  ASSERT_TRUE(usage.ended && r.ended);
  EXPECT_EQ(64, usage.status);
  EXPECT_EQ("n1upgrade: no SERVER.INI file named\nTry 'n1upgrade --help'.\n",
            usage.err);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "Cannot contact registry, please set $NORVHOME to point to the "
      "directory under which Norv Applications are installed\n",
      r.err);
  EXPECT_EQ("", r.out);
}

}  // namespace
