// The copies of one registry: a real master, a real replica that serves
// reads, and a watcher of the whole tree on the master, each on a scratch
// installation and a port the kernel picked. Whatever changes the master
// takes, the replica and the watcher's applied stream must end with the
// master's tree, and whatever a stream cannot carry the master refuses.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/string.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"

using norvtest::LineClient;
using norvtest::LineTree;
using norvtest::NowMs;

namespace {

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
const std::string kAdmin = std::string("admin ") + kAdminDigest;

std::string B64(const std::string& bytes) {
  String s(bytes.data(), bytes.size());
  s.PemEncode();
  return std::string(s.Chars(), s.Len());
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_home = norvtest::MakeScratchHome();
    replica_home = norvtest::MakeScratchHome();
    ASSERT_NE("", master_home);
    ASSERT_NE("", replica_home);
    for (const std::string& home : {master_home, replica_home})
      ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                      std::string(kAdminDigest) + "\n",
                                      0600));
  }

  void TearDown() override {
    norvtest::StopDaemon(replica);
    norvtest::StopDaemon(master);
    norvtest::RemoveTree(master_home);
    norvtest::RemoveTree(replica_home);
  }

  // The master, its replica, and a watcher of "!" on the master whose
  // snapshot is in `watched`.
  void StartAll(const std::vector<std::string>& master_args = {}) {
    std::vector<std::string> args = {"-g"};
    args.insert(args.end(), master_args.begin(), master_args.end());
    master = norvtest::StartDaemon(master_home, args);
    master_port = norvtest::WaitForPort(master_home, master, 30000);
    ASSERT_GT(master_port, 0) << norvtest::DaemonOutput(master_home);
    ASSERT_TRUE(to_master.Connect(master_port));

    int port = 0;
    int holder = norvtest::ReservePort(&port);
    ASSERT_GE(holder, 0);
    replica = norvtest::StartDaemon(
        replica_home, {"-g", "-b" + std::to_string(port),
                       "-s127.0.0.1:" + std::to_string(master_port)});
    replica_port = norvtest::WaitForPort(replica_home, replica, 60000);
    close(holder);
    ASSERT_EQ(port, replica_port) << norvtest::DaemonOutput(replica_home);
    ASSERT_TRUE(to_replica.Connect(replica_port));

    ASSERT_TRUE(watcher.Connect(master_port));
    std::string lines;
    ASSERT_TRUE(norvtest::SplitExport(
        watcher.RequestBody("watch " + kAdmin + " !"), &lines));
    std::string why;
    ASSERT_TRUE(watched.ApplyAll(lines, &why)) << why;
  }

  std::string Admin(const std::string& command, const std::string& rest) {
    return to_master.Request(command + " " + kAdmin + " " + rest);
  }

  // The lines of an export of the whole tree, or the answer behind
  // "<answer>" when it is not "1 N" and N lines.
  static std::string ExportAll(LineClient& c) {
    std::string answer = c.RequestBody("export " + kAdmin + " !");
    std::string lines;
    if (!norvtest::SplitExport(answer, &lines)) return "<answer> " + answer;
    return lines;
  }

  // Waits until the replica's export and the watcher's model both equal
  // the master's export; each differing copy fails the test. The master's
  // export goes to *master_lines.
  void ExpectSameTrees(std::string* master_lines = nullptr) {
    std::string want = ExportAll(to_master);
    if (master_lines != nullptr) *master_lines = want;
    ASSERT_EQ(std::string::npos, want.find("<answer>")) << want;
    long long deadline = NowMs() + 60000;
    std::string held = ExportAll(to_replica);
    while (held != want && NowMs() < deadline) {
      usleep(50000);
      held = ExportAll(to_replica);
    }
    EXPECT_EQ(want, held) << norvtest::DaemonOutput(replica_home);
    EXPECT_TRUE(norvtest::IsAlive(replica));
    // Every change the master made is on its way to the watcher: take
    // lines until its model holds the master's tree.
    std::string why;
    while (watched.Render() != want && NowMs() < deadline) {
      std::string line = watcher.ReadLine(1000);
      if (line == LineClient::kTimeout) continue;
      ASSERT_NE(LineClient::kClosed, line);
      ASSERT_TRUE(watched.Apply(line, &why)) << why;
    }
    EXPECT_EQ(want, watched.Render());
  }

  std::string master_home, replica_home;
  pid_t master = -1, replica = -1;
  int master_port = 0, replica_port = 0;
  LineClient to_master, to_replica, watcher;
  LineTree watched;
};

// A renamed subtree larger than the master's bound on renderings (its -R)
// reaches the replica and the watcher whole, and the changes under its new
// key apply on both afterwards.
TEST_F(ChangeStreamTest, RenameOfALargeSubtreeReachesEveryCopy) {
  ASSERT_NO_FATAL_FAILURE(StartAll({"-R", "4000"}));
  ASSERT_EQ("1", Admin("addbr", "dynamic!big"));
  for (int i = 0; i < 150; i++)
    ASSERT_EQ("1", Admin("add", "text dynamic!big!k" + std::to_string(i) +
                                    " " + B64("value " + std::to_string(i))));
  ASSERT_EQ("1", Admin("rename", "dynamic!big moved"));
  ASSERT_EQ("1", Admin("set", "dynamic!moved!k1 " + B64("after")));
  ASSERT_EQ("1", Admin("add", "text dynamic!moved!more " + B64("m")));
  // The whole tree passes -R, so each copy is compared key by key.
  for (LineClient* c : {&to_master, &to_replica}) {
    long long deadline = NowMs() + 60000;
    while (c->Request("get dynamic!moved!more") != "1  text " + B64("m") &&
           NowMs() < deadline)
      usleep(50000);
    EXPECT_EQ("2", c->Request("get dynamic!big!k0"));
    EXPECT_EQ("1  text " + B64("after"), c->Request("get dynamic!moved!k1"));
    EXPECT_EQ("1  text " + B64("value 149"),
              c->Request("get dynamic!moved!k149"));
  }
  EXPECT_TRUE(norvtest::IsAlive(replica))
      << norvtest::DaemonOutput(replica_home);
  std::string why;
  long long deadline = NowMs() + 60000;
  while (watched.nodes.count("dynamic!moved!more") == 0 &&
         NowMs() < deadline) {
    std::string line = watcher.ReadLine(1000);
    if (line == LineClient::kTimeout) continue;
    ASSERT_NE(LineClient::kClosed, line);
    ASSERT_TRUE(watched.Apply(line, &why)) << why;
  }
  EXPECT_EQ(0u, watched.nodes.count("dynamic!big"));
  EXPECT_EQ(1u, watched.nodes.count("dynamic!moved!k149"));
  EXPECT_EQ(B64("after"), watched.nodes["dynamic!moved!k1"].value);
}

// Names that a request line or the stream would read back otherwise are
// refused with 3, and nothing of them reaches a copy.
TEST_F(ChangeStreamTest, NamesTheStreamCannotCarryAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ("1", Admin("addbr", "topval"));
  ASSERT_EQ("1", Admin("addbr", "dynamic!q"));
  static const struct {
    const char* command;
    std::string rest;
  } refused[] = {
      {"rename", "topval \"tv"},
      {"rename", "topval t\"v"},
      {"addbr", "dynamic!q!a\"b"},
      {"add", "text dynamic!q!x\"y " + B64("v")},
      {"setaccess", "dynamic!q a\"b"},
      {"setaccess", "dynamic!q z\" \"eve"},
      {"setaccess", "dynamic!q bob\tcarol"},
  };
  for (const auto& r : refused)
    EXPECT_EQ("3", Admin(r.command, r.rest)) << r.command << " " << r.rest;
  // Names made of every other byte pass, and a change after them still
  // reaches every copy. Commas after a name all separate it from the next,
  // so no name ends in one, and every copy reads the names alike.
  ASSERT_EQ("1", Admin("setaccess",
                       "dynamic!q bob, carol  eve#1 \xe9t\xe9 dave,, ,,"));
  ASSERT_EQ("1", Admin("rename", "topval #t\xffv'"));
  ASSERT_EQ("1", Admin("addbr", "dynamic!q!after"));
  ExpectSameTrees();
  EXPECT_EQ("bob carol eve#1 \xe9t\xe9 dave",
            watched.nodes["dynamic!q"].access);
}

// The seed of a random run: NORV_TEST_SEED when it is set, so that a run
// that failed can be repeated, or else the clock, so that each run tries
// other changes. The test prints it either way.
unsigned RandomSeed() {
  const char* given = getenv("NORV_TEST_SEED");
  if (given != nullptr && *given != '\0')
    return static_cast<unsigned>(strtoul(given, nullptr, 10));
  return static_cast<unsigned>(NowMs());
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A random run of every kind of change, on names built from every byte a
// request may use in a name, leaves the replica and the watcher with the
// master's tree.
TEST_F(ChangeStreamTest, RandomChangesLeaveEveryCopyTheSame) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const unsigned seed = RandomSeed();
  printf("seed %u (NORV_TEST_SEED=%u repeats this run)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + "; NORV_TEST_SEED=" +
               std::to_string(seed) + " repeats this run");
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Every byte above the blank but the key separator and the double quote.
  std::string alphabet;
  for (int c = 0x23; c <= 0xff; c++) alphabet += static_cast<char>(c);
  auto name = [&]() {
    std::string n;
    size_t len = 1 + pick(4);
    for (size_t i = 0; i < len; i++) n += alphabet[pick(alphabet.size())];
    return n;
  };
  const char* types[] = {"text", "binary", "integer", "boolean", "encrypted"};
  auto value_for = [&](const std::string& type) {
    if (type == "integer") return std::to_string(int(pick(100000)) - 500);
    if (type == "boolean") return std::string(pick(2) ? "yes" : "n");
    std::string v;
    size_t len = pick(40);
    for (size_t i = 0; i < len; i++) v += static_cast<char>(pick(256));
    return v;
  };
  std::vector<std::string> branches = {"dynamic"}, values;
  // Never "dynamic" itself, under which every change is made.
  auto any_key = [&]() {
    bool value = !values.empty() && (branches.size() == 1 || pick(2));
    if (value) return values[pick(values.size())];
    return branches.size() == 1 ? std::string("dynamic!none")
                                : branches[1 + pick(branches.size() - 1)];
  };
  // The keys at or below `gone` are no longer there.
  auto forget = [&](const std::string& gone) {
    for (std::vector<std::string>* keys : {&branches, &values})
      keys->erase(std::remove_if(keys->begin(), keys->end(),
                                 [&](const std::string& k) {
                                   return k == gone ||
                                          k.rfind(gone + "!", 0) == 0;
                                 }),
                  keys->end());
  };
  auto change = [&]() {
    std::string parent = branches[pick(branches.size())];
    switch (pick(7)) {
      case 0: {
        std::string key = parent + "!" + name();
        if (Admin("addbr", key) == "1") branches.push_back(key);
        break;
      }
      case 1:
      case 2: {
        std::string type = types[pick(5)];
        std::string key = parent + "!" + name();
        if (Admin("add", type + " " + key + " " + B64(value_for(type))) ==
            "1")
          values.push_back(key);
        break;
      }
      case 3:
        if (!values.empty())
          Admin("set", values[pick(values.size())] + " " +
                           B64(value_for(types[pick(5)])));
        break;
      case 4: {
        std::string names;
        for (size_t i = pick(4); i > 0; i--)
          names += name() + (pick(2) ? " " : ", ");
        Admin("setaccess", any_key() + " " + names);
        break;
      }
      case 5:
        if (pick(3) == 0) {
          std::string key = any_key();
          if (Admin("del", key) == "1") forget(key);
        }
        break;
      case 6: {
        // The subtree lives on under its new name, where later steps do
        // not look for it.
        std::string key = any_key();
        if (Admin("rename", key + " " + name()) == "1") forget(key);
        break;
      }
    }
  };
  // A tree worth comparing has more than 100 lines, and 400 steps do not
  // promise one: a delete takes a whole subtree with it, and a renamed
  // subtree is no longer grown by later steps, so some seeds end below.
  // Those runs go on, drawing from the same generator, until the master's
  // tree is large enough. Additions are three steps in seven and deletions
  // one in 21, so a few dozen more steps suffice; a master that refuses
  // every addition would never get there, and the bound fails it instead.
  const int steps = 400;
  const size_t least_lines = 100;
  int step = 0;
  for (; step < steps; step++) change();
  for (;;) {
    std::string lines = ExportAll(to_master);
    ASSERT_EQ(std::string::npos, lines.find("<answer>")) << lines;
    if (Lines(lines) > least_lines) break;
    ASSERT_LT(step++, 10 * steps)
        << "the master's tree stays at or below " << least_lines << " lines";
    change();
  }
  std::string tree;
  ExpectSameTrees(&tree);
  // Values, branches and lists are among what was compared.
  for (const char* kind : {"\nadd ", "\nbranch dynamic!", "\naccess "})
    EXPECT_NE(std::string::npos, tree.find(kind)) << kind;
}

}  // namespace
