// Export, watch and import on a real daemon: a subtree as lines of the
// replication format, the changes that follow a snapshot on the same
// connection, and an import that is applied whole or not at all. The
// daemon runs on a scratch installation whose administrator "admin" comes
// from etc/reg.admin, with a user "bob", on a port the kernel picks.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"

namespace norvtest {
namespace {

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
const char kBobDigest[] = "Qm9iRGlnZXN0T2ZUZXN0cw==";
const std::string kAdmin = std::string("admin ") + kAdminDigest;
const std::string kBob = std::string("bob ") + kBobDigest;

class WatchTest : public DaemonTest {
 protected:
  void TearDown() override {
    StopDaemon(other_pid);
    RemoveTree(other_home);
    DaemonTest::TearDown();
  }

  ::testing::AssertionResult StartWithUsers(
      const std::vector<std::string>& args = {}) {
    if (!WriteFile(home + "/etc/reg.admin", std::string(kAdminDigest) + "\n",
                   0600))
      return ::testing::AssertionFailure() << "cannot write reg.admin";
    ::testing::AssertionResult started = Start(args);
    if (!started) return started;
    if (Admin("add", "encrypted conf!reg!users!bob " + B64(kBobDigest)) != "1")
      return ::testing::AssertionFailure() << "cannot add bob";
    return ::testing::AssertionSuccess();
  }

  std::string Admin(const std::string& command, const std::string& rest) {
    return Send(command + " " + kAdmin + " " + rest);
  }
  // Each request, "<command> <rest>", made by the administrator; fails at
  // the first that is not answered 1.
  ::testing::AssertionResult AdminAll(
      const std::vector<std::string>& requests) {
    for (const std::string& request : requests) {
      size_t blank = request.find(' ');
      std::string answer =
          Admin(request.substr(0, blank), request.substr(blank + 1));
      if (answer != "1")
        return ::testing::AssertionFailure() << request << ": " << answer;
    }
    return ::testing::AssertionSuccess();
  }

  // The lines of an export, or the answer itself behind "<answer>" when it
  // is not "1 N" and N lines.
  static std::string Export(LineClient& c, const std::string& who,
                            const std::string& key) {
    std::string answer = c.RequestBody("export " + who + " " + key);
    std::string lines;
    if (!SplitExport(answer, &lines)) return "<answer> " + answer;
    return lines;
  }
  std::string Export(const std::string& who, const std::string& key) {
    return Export(client, who, key);
  }

  // Opens a watch of key on c and answers the snapshot's lines.
  std::string Watch(LineClient& c, const std::string& who,
                    const std::string& key) {
    if (!c.Connect(port)) return "<no connection>";
    std::string answer = c.RequestBody("watch " + who + " " + key);
    std::string lines;
    if (!SplitExport(answer, &lines)) return "<answer> " + answer;
    return lines;
  }

  static std::vector<std::string> ReadLines(LineClient& c, size_t n) {
    std::vector<std::string> lines;
    while (lines.size() < n) {
      std::string line = c.ReadLine();
      lines.push_back(line);
      if (line == LineClient::kTimeout || line == LineClient::kClosed) break;
    }
    return lines;
  }

  // A second daemon on a scratch installation of its own, with the same
  // administrator; stopped by its pid in TearDown.
  int StartOther() {
    other_home = MakeScratchHome();
    if (other_home.empty() ||
        !WriteFile(other_home + "/etc/reg.admin",
                   std::string(kAdminDigest) + "\n", 0600))
      return -1;
    other_pid = StartDaemon(other_home, {"-g"});
    return WaitForPort(other_home, other_pid);
  }

  std::string other_home;
  pid_t other_pid = -1;
};

TEST_F(WatchTest, ExportShowsEveryTypeAndAccessListInNameOrder) {
  ASSERT_TRUE(StartWithUsers());
  const std::string binary("a\0b\nc\r\n\xff", 8);
  // Made out of name order: the export sorts siblings by name.
  ASSERT_TRUE(AdminAll({"addbr t", "add integer t!i " + B64("-42"),
        "add text t!s " + B64("hello world"),
        "add binary t!b " + B64(binary), "add boolean t!f " + B64("Y"),
        "add encrypted t!e " + B64("secret"), std::string("addbr t!sub"),
        std::string("setaccess t!sub carol bob alice"),
        std::string("setaccess t!i bob")}));
  const std::string expected =
      "branch t\n"
      "add binary t!b " + B64(binary) + "\n"
      "add encrypted t!e " + B64("secret") + "\n"
      "add boolean t!f " + B64("yes") + "\n"
      "add integer t!i " + B64("-42") + "\n"
      "access t!i bob\n"
      "add text t!s " + B64("hello world") + "\n"
      "branch t!sub\n"
      "access t!sub carol bob alice\n";
  EXPECT_EQ(expected, Export("- -", "t"));
  EXPECT_EQ(expected, Export(kBob, "t"));
  EXPECT_EQ("add integer t!i " + B64("-42") + "\naccess t!i bob\n",
            Export("- -", "t!i"));
  EXPECT_EQ("<answer> 2\n", Export("- -", "t!none"));
  EXPECT_EQ("<answer> 6\n", Export("bob wrong", "t"));
}

// A backup is an answer far larger than any other: it is bounded by -R,
// not cut off at the bound of an ordinary answer's unread bytes (-o).
TEST_F(WatchTest, AnExportPassesTheBoundOfOrdinaryAnswers) {
  ASSERT_TRUE(StartWithUsers({"-o", "1"}));
  ASSERT_EQ("1", Admin("addbr", "big"));
  const std::string value(700 << 10, 'x');
  for (int i = 0; i < 12; i++)
    ASSERT_EQ("1", Admin("add", "text big!v" + std::to_string(i) + " " +
                                    B64(value)));
  // A slow reader: most of the answer waits in the daemon.
  LineClient slow;
  slow.SetReceiveBuffer(4096);
  ASSERT_TRUE(slow.Connect(port));
  std::string lines = Export(slow, "- -", "big");
  EXPECT_EQ(13u, std::count(lines.begin(), lines.end(), '\n'))
      << lines.substr(0, 40);
}

TEST_F(WatchTest, DigestsAreExportedAndWatchedByTheAdministratorAlone) {
  ASSERT_TRUE(StartWithUsers());
  const std::string bob_line =
      "add encrypted conf!reg!users!bob " + B64(kBobDigest) + "\n";
  for (const std::string& who : {std::string("- -"), kBob}) {
    std::string lines = Export(who, "!");
    EXPECT_EQ(std::string::npos, lines.find("conf!reg!users!")) << lines;
    EXPECT_NE(std::string::npos, lines.find("branch conf!reg!users\n"));
    EXPECT_EQ("<answer> 6\n", Export(who, "conf!reg!users!bob"));
  }
  std::string all = Export(kAdmin, "!");
  EXPECT_NE(std::string::npos, all.find(bob_line)) << all;
  EXPECT_EQ(bob_line, Export(kAdmin, "conf!reg!users!bob"));

  LineClient anonymous, admin;
  ASSERT_EQ(std::string::npos, Watch(anonymous, "- -", "conf").find("users!"));
  ASSERT_NE(std::string::npos, Watch(admin, kAdmin, "conf").find(bob_line));
  ASSERT_EQ("1", Admin("add", "encrypted conf!reg!users!carol " + B64("c")));
  ASSERT_EQ("1", Admin("setaccess", "conf!reg!users!carol bob"));
  ASSERT_EQ("1", Admin("add", "text conf!after " + B64("x")));
  // The anonymous watcher's next line is the change after carol's.
  EXPECT_EQ("add text conf!after " + B64("x"), anonymous.ReadLine());
  EXPECT_EQ((std::vector<std::string>{
                "add encrypted conf!reg!users!carol " + B64("c"),
                "access conf!reg!users!carol bob",
                "add text conf!after " + B64("x")}),
            ReadLines(admin, 3));
}

// Every kind of change, seen by a watcher of a subtree, one of a subtree
// inside it and one of the whole tree: exactly the lines that concern
// each, in the order made, and applied to each snapshot they give the
// daemon's own export at the end.
TEST_F(WatchTest, WatchersSeeEveryChangeInOrderAndNothingElse) {
  ASSERT_TRUE(StartWithUsers());
  ASSERT_TRUE(AdminAll({std::string("addbr w"), "add text w!a " + B64("0"),
        std::string("addbr w!sub"), "add integer w!sub!x " + B64("5"),
        std::string("addbr out"), "add text out!o " + B64("o"),
        "set w!a " + B64("1")}));
  LineClient top, inner, all;
  std::string top_snapshot = Watch(top, "- -", "w");
  std::string inner_snapshot = Watch(inner, "- -", "w!sub");
  std::string all_snapshot = Watch(all, "- -", "!");
  // The change made before the watch is in the snapshot, not the stream.
  ASSERT_EQ("branch w\nadd text w!a " + B64("1") +
                "\nbranch w!sub\nadd integer w!sub!x " + B64("5") + "\n",
            top_snapshot);
  ASSERT_EQ("branch w!sub\nadd integer w!sub!x " + B64("5") + "\n",
            inner_snapshot);

  struct Step {
    std::string request;
    std::vector<std::string> top, inner;
  };
  const std::string x = "add integer w!sub!x " + B64("5");
  const std::string x2 = "add integer w!sub2!x " + B64("5");
  const std::vector<Step> steps = {
      {"set w!a " + B64("2"), {"set w!a " + B64("2")}, {}},
      {"add text w!sub!y " + B64("y"),
       {"add text w!sub!y " + B64("y")},
       {"add text w!sub!y " + B64("y")}},
      {"addbr w!new", {"branch w!new"}, {}},
      {"setaccess w!sub bob", {"access w!sub bob"}, {"access w!sub bob"}},
      // Within the top's subtree.
      {"rename w!a a2", {"del w!a", "add text w!a2 " + B64("2")}, {}},
      // Out of the inner watcher's subtree, and back in; a subtree's lines
      // come newest child first.
      {"rename w!sub sub2",
       {"del w!sub", "branch w!sub2", "access w!sub2 bob",
        "add text w!sub2!y " + B64("y"), x2},
       {"del w!sub"}},
      {"rename w!sub2 sub",
       {"del w!sub2", "branch w!sub", "access w!sub bob",
        "add text w!sub!y " + B64("y"), x},
       {"branch w!sub", "access w!sub bob", "add text w!sub!y " + B64("y"),
        x}},
      // Through an ancestor: gone, made again, renamed away and back.
      {"del w", {"del w"}, {"del w!sub"}},
      {"addbr w", {"branch w"}, {}},
      {"addbr w!sub", {"branch w!sub"}, {"branch w!sub"}},
      {"rename w w2", {"del w"}, {"del w!sub"}},
      {"rename w2 w", {"branch w", "branch w!sub"}, {"branch w!sub"}},
      {"set out!o " + B64("p"), {}, {}},
      {"del out", {}, {}},
      {"add boolean w!sub!flag " + B64("n"),
       {"add boolean w!sub!flag " + B64("no")},
       {"add boolean w!sub!flag " + B64("no")}},
  };
  std::vector<std::string> top_expected, inner_expected;
  for (const Step& step : steps) {
    size_t blank = step.request.find(' ');
    ASSERT_EQ("1", Admin(step.request.substr(0, blank),
                         step.request.substr(blank + 1)))
        << step.request;
    top_expected.insert(top_expected.end(), step.top.begin(), step.top.end());
    inner_expected.insert(inner_expected.end(), step.inner.begin(),
                          step.inner.end());
  }
  // The last change reached both: anything between would show in place
  // of one of the expected lines.
  std::vector<std::string> top_seen = ReadLines(top, top_expected.size());
  std::vector<std::string> inner_seen = ReadLines(inner, inner_expected.size());
  EXPECT_EQ(top_expected, top_seen);
  EXPECT_EQ(inner_expected, inner_seen);

  // Every watcher's snapshot and stream give the daemon's tree.
  LineTree top_tree, inner_tree;
  top_tree.top = "w";
  inner_tree.top = "w!sub";
  std::string why;
  ASSERT_TRUE(top_tree.ApplyAll(top_snapshot, &why)) << why;
  ASSERT_TRUE(inner_tree.ApplyAll(inner_snapshot, &why)) << why;
  for (const std::string& line : top_seen)
    ASSERT_TRUE(top_tree.Apply(line, &why)) << why;
  for (const std::string& line : inner_seen)
    ASSERT_TRUE(inner_tree.Apply(line, &why)) << why;
  EXPECT_EQ(Export("- -", "w"), top_tree.Render());
  EXPECT_EQ(Export("- -", "w!sub"), inner_tree.Render());

  LineTree whole;
  ASSERT_TRUE(whole.ApplyAll(all_snapshot, &why)) << why;
  // The root's watcher saw every change above, the last being the flag.
  for (int i = 0; i < 1000 && why.empty(); i++) {
    std::string line = all.ReadLine();
    ASSERT_NE(LineClient::kTimeout, line);
    ASSERT_TRUE(whole.Apply(line, &why)) << why;
    if (line == "add boolean w!sub!flag " + B64("no")) break;
  }
  EXPECT_EQ(Export("- -", "!"), whole.Render());
}

// A watcher that stops reading is cut off at its bound (-w 1, in MB) while
// another watcher of the same subtree takes every change.
TEST_F(WatchTest, AWatcherPastItsBoundIsDroppedAndOthersGoOn) {
  ASSERT_TRUE(StartWithUsers({"-w", "1"}));
  ASSERT_EQ("1", Admin("addbr", "w"));
  LineClient stalled, reader;
  stalled.SetReceiveBuffer(4096);
  ASSERT_EQ("branch w\n", Watch(stalled, "- -", "w"));
  ASSERT_EQ("branch w\n", Watch(reader, "- -", "w"));
  const std::string big(48 << 10, 'v');
  const int changes = 200;  // about 13 MB of lines
  for (int i = 0; i < changes; i++) {
    std::string value = B64(std::to_string(i) + big);
    ASSERT_EQ("1", Admin("add", "text w!k" + std::to_string(i) + " " + value));
    ASSERT_EQ("add text w!k" + std::to_string(i) + " " + value,
              reader.ReadLine());
  }
  EXPECT_TRUE(stalled.WaitForClose(20000));
  EXPECT_NE(std::string::npos, DaemonOutput(home).find("watcher"))
      << DaemonOutput(home);
  EXPECT_NE(std::string::npos, DaemonOutput(home).find("dropped"));
  ASSERT_EQ("1", Admin("addbr", "w!after"));
  EXPECT_EQ("branch w!after", reader.ReadLine());
}

TEST_F(WatchTest, ARequestLineEndsAWatch) {
  ASSERT_TRUE(StartWithUsers());
  ASSERT_EQ("1", Admin("addbr", "w"));
  LineClient watcher;
  ASSERT_EQ("branch w\n", Watch(watcher, "- -", "w"));
  // stats counts the watchers, this one while it watches.
  auto watchers = [this] {
    std::string body = client.RequestBody("stats");
    size_t at = body.find("\nwatchers ");
    return at == std::string::npos
               ? std::string("<none>")
               : body.substr(at + 10, body.find('\n', at + 1) - at - 10);
  };
  EXPECT_EQ("1", watchers());
  ASSERT_TRUE(watcher.Send("get w\n"));
  EXPECT_TRUE(watcher.WaitForClose());
  EXPECT_EQ("0", watchers());
  // A watch of a missing key is refused and watches nothing.
  LineClient missing;
  EXPECT_EQ("<answer> 2\n", Watch(missing, "- -", "none"));
}

// With -i, idle connections are closed; a watcher only listens, and is
// kept however long no change comes.
TEST_F(WatchTest, WatchersDoNotCountAsIdle) {
  ASSERT_TRUE(StartWithUsers({"-i", "1"}));
  ASSERT_EQ("1", Admin("addbr", "w"));
  LineClient watcher, idle;
  ASSERT_EQ("branch w\n", Watch(watcher, "- -", "w"));
  ASSERT_TRUE(idle.Connect(port));
  EXPECT_TRUE(idle.WaitForClose(20000));
  client.Close();  // idle as well, and closed by now
  ASSERT_EQ("1", Admin("addbr", "w!late"));
  EXPECT_EQ("branch w!late", watcher.ReadLine());
}

TEST_F(WatchTest, AnImportWithABadLineAppliesNothing) {
  ASSERT_TRUE(StartWithUsers());
  ASSERT_EQ("1", Admin("add", "text val " + B64("v")));
  ASSERT_EQ("1", Admin("addbr", "dir"));
  struct Case {
    std::vector<std::string> lines;
    std::string code, line;
  };
  const std::string good = "add text imp!ok " + B64("fine");
  const std::vector<Case> cases = {
      {{"branch imp", "add integer imp!n " + B64("x1")}, "5", "2"},
      {{"branch imp", "add boolean imp!b " + B64("maybe")}, "5", "2"},
      {{good, "add nosuchtype imp!n " + B64("1")}, "3", "2"},
      {{good, "add text imp!v !!!"}, "3", "2"},
      {{"add text imp!v " + B64("v"), "branch imp!v!below"}, "3", "2"},
      {{"add text imp!v " + B64("v"), "branch imp!v"}, "3", "2"},
      {{good, "branch val!below"}, "3", "2"},
      {{good, "branch val"}, "3", "2"},
      {{good, "add text dir " + B64("x")}, "3", "2"},
      {{"access imp!missing bob", good}, "3", "1"},
      {{good, "access imp!ok \"bob eve\""}, "3", "2"},
      {{"set val " + B64("1")}, "3", "1"},
      {{"del val"}, "3", "1"},
      {{good, "branch imp!!x"}, "3", "2"},
      {{"branch !"}, "3", "1"},
      {{good, ""}, "3", "2"},
  };
  const std::string before = Export(kAdmin, "!");
  for (const Case& c : cases) {
    std::string request = "import " + kAdmin + " " +
                          std::to_string(c.lines.size()) + "\n";
    for (const std::string& line : c.lines) request += line + "\n";
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(c.code, client.ReadLine()) << c.lines.back();
    std::string reason = client.ReadLine();
    EXPECT_EQ(0u, reason.find("line " + c.line + ": ")) << reason;
    if (c.line != std::to_string(c.lines.size())) {
      // Refused before its last line: the lines behind it are never taken
      // for requests, the connection ends.
      EXPECT_TRUE(client.WaitForClose()) << c.lines.back();
      client.Close();
      ASSERT_TRUE(client.Connect(port));
    }
    EXPECT_EQ(before, Export(kAdmin, "!")) << c.lines.back();
  }
  // Only the administrator imports; the lines are never read as requests.
  ASSERT_TRUE(client.Send("import " + kBob + " 1\nbranch imp\n"));
  EXPECT_EQ("6", client.ReadLine());
  EXPECT_TRUE(client.WaitForClose());
  client.Close();
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(before, Export(kAdmin, "!"));
}

// A backup: everything exported by the administrator, imported into an
// empty registry, exports the same lines there; a watcher of that registry
// and the replacement of a value of another type follow the import.
TEST_F(WatchTest, ExportImportRoundTripGivesTheSameLines) {
  ASSERT_TRUE(StartWithUsers());
  const std::string binary("\0\n\r\0", 4);
  ASSERT_TRUE(AdminAll({std::string("addbr app"), std::string("addbr app!db"),
        "add integer app!db!port " + B64("5432"),
        "add binary app!db!blob " + B64(binary),
        "add boolean app!db!on " + B64("y"),
        "add encrypted app!db!pw " + B64("hush"),
        std::string("setaccess app!db bob carol"),
        std::string("setaccess app!db!port carol"),
        "add text dynamic!note " + B64("a line\nand another"),
        std::string("addbr app!empty"), std::string("addbr app!a"),
        std::string("addbr app!a!b"), std::string("addbr app!a!b!c")}));
  ASSERT_EQ("1", Admin("add", "text app!a!b!c!deep " + B64("d")));
  std::string backup = Export(kAdmin, "!");
  ASSERT_EQ(0u, backup.find("branch ")) << backup;

  int other_port = StartOther();
  ASSERT_GT(other_port, 0) << DaemonOutput(other_home);
  LineClient other, watcher;
  ASSERT_TRUE(other.Connect(other_port));
  // Already there, of another type and with a list of its own.
  ASSERT_EQ("1", other.Request("addbr " + kAdmin + " app"));
  ASSERT_EQ("1", other.Request("addbr " + kAdmin + " app!db"));
  ASSERT_EQ("1", other.Request("add " + kAdmin + " text app!db!port " +
                               B64("old")));
  ASSERT_EQ("1", other.Request("setaccess " + kAdmin + " app!db!port zed"));
  ASSERT_TRUE(watcher.Connect(other_port));
  std::string answer = watcher.RequestBody("watch - - !");
  std::string snapshot;
  ASSERT_TRUE(SplitExport(answer, &snapshot)) << answer;

  size_t count = 0;
  for (char c : backup) count += c == '\n';
  ASSERT_TRUE(other.Send("import " + kAdmin + " " + std::to_string(count) +
                         "\n" + backup));
  EXPECT_EQ("1", other.ReadLine());
  EXPECT_EQ(backup, Export(other, kAdmin, "!"));

  LineTree tree;
  std::string why;
  ASSERT_TRUE(tree.ApplyAll(snapshot, &why)) << why;
  ASSERT_EQ("1", other.Request("addbr " + kAdmin + " zz"));
  for (int i = 0; i < 1000; i++) {
    std::string line = watcher.ReadLine();
    ASSERT_NE(LineClient::kTimeout, line);
    ASSERT_TRUE(tree.Apply(line, &why)) << why;
    if (line == "branch zz") break;
  }
  EXPECT_EQ(Export(other, "- -", "!"), tree.Render());
}

}  // namespace
}  // namespace norvtest
