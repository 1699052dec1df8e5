#include "server/replication/slave.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/scratchtree.h"
#include "tests/support/records.h"
#include "tests/support/text.h"

using norvtest::Text;

// A scratch installation whose replicated tree writes through a real
// temporary database, as during a download.
class SlaveTreeTest : public norvtest::ScratchTreeTest {
 protected:
  // Applies one line: "" when it worked, else the fatal message.
  std::string Apply(const char* line) {
    String error;
    if (SlaveApplyLine(tree, ConstString(line), error) == 0) return "";
    return Text(error);
  }
  std::string Display() {
    String out;
    root->Display(tree.Limits(), out, 0);
    return Text(out);
  }
  // The record of key as the files hold it: the download's database while
  // it is written, then the registry database with its journal.
  std::string Record(const char* key) {
    if (store->db != nullptr) {
      String record;
      store->db->Lookup(ConstString(key), record);
      return Text(record);
    }
    store->CommitChanges();
    auto records = norvtest::Records(home + "/etc/reg.data");
    return records.count(key) ? records[key] : "";
  }
};

TEST_F(SlaveTreeTest, AppliesEveryKindOfLine) {
  static const char* const lines[] = {
      "branch conf",
      "access conf ops web",
      "add integer conf!port ODA=",      // 80
      "add boolean conf!on eQ==",        // y
      "set conf!port NDQz",              // 443
      "add text conf!port ODA4MA==",     // exists: only the value changes
      "branch conf!gone",
      "add text conf!gone!x eA==",
      "del conf!gone",
      "add text conf!empty ",
  };
  for (const char* line : lines) EXPECT_EQ("", Apply(line)) << line;
  EXPECT_EQ(
      "+ conf\n"
      "* conf web ops\n"
      "   - empty \n"
      "   - on yes\n"
      "   - port 8080\n",
      Display());
  EXPECT_EQ("- = 0 ODA4MA==", Record("conf!port"));
  EXPECT_EQ("", Record("conf!gone"));
  EXPECT_EQ("", Record("conf!gone!x"));
}

// A master may hold names made before requests were kept from making
// names with a double quote; they are bytes like any other in the stream,
// and a quote that opens a key never swallows the rest of its line.
TEST_F(SlaveTreeTest, NamesWithDoubleQuotesApply) {
  static const char* const lines[] = {
      "branch \"tv",
      "add text \"tv!a\"b eA==",
      "access \"tv!a\"b z\" \"eve",
      "set \"tv!a\"b eQ==",
  };
  for (const char* line : lines) EXPECT_EQ("", Apply(line)) << line;
  // Listed newest first.
  EXPECT_EQ("+ \"tv\n   - a\"b y\n   * a\"b \"eve z\"\n", Display());
}

TEST_F(SlaveTreeTest, RefusedLinesNameTheLineAndTheReason) {
  ASSERT_EQ("", Apply("branch a"));
  ASSERT_EQ("", Apply("add integer a!n MQ=="));
  static const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"add text x!y eA==", "add text x!y eA== failed, : 2"},
      {"add integer a!m YWJj", "add integer a!m YWJj failed, : 5"},
      {"add nosuchtype a!k eA==",
       "Unfit line from the master (unknown type): add nosuchtype a!k eA=="},
      {"set a!n YWJj", "set a!n YWJj failed, : 5"},
      {"set a eA==", "set a eA== failed, : 3"},
      {"set a!none eA==", "set a!none eA== failed, : 2"},
      {"branch a", "branch a failed, : 4"},
      {"branch a!n!x", "branch a!n!x failed, : 3"},
      {"access nowhere x", "access nowhere x failed, : 2"},
      {"del nowhere", "del nowhere failed, key not found"},
      {"del !", "del ! failed, : 3"},
      {"frob a", "Unfit line from the master (unknown line): frob a"},
      {"", "Unfit line from the master (unknown line): "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, Apply(c.line)) << c.line;
  // A refused line leaves what was there.
  EXPECT_EQ("+ a\n   - n 1\n", Display());
}

// The stream of a master with a small tree: the dump, its empty line and
// three updates.
static const char kStream[] =
    "branch conf\n"
    "access conf a b\n"
    "branch conf!reg\n"
    "add text conf!reg!name bWFzdGVy\n"
    "add integer conf!port ODA=\n"
    "\n"
    "set conf!port NDQz\n"
    "del conf!reg\n"
    "access conf c\n";

TEST_F(SlaveTreeTest, StreamAppliesOnlyCompleteLinesHoweverSplit) {
  const std::string stream(kStream);
  const size_t dumpend = stream.find("\n\n") + 2;
  for (size_t chunk = 1; chunk <= stream.size(); chunk++) {
    TearDown();
    SetUp();
    SlaveStream reader(tree);
    String error;
    size_t fed = 0;
    // The download: reads of `chunk` bytes until the dump's empty line.
    while (!reader.DumpDone() && fed < stream.size()) {
      size_t n = std::min(chunk, stream.size() - fed);
      reader.Input().AppendData(stream.data() + fed, n);
      fed += n;
      ASSERT_EQ(0, reader.Apply(error)) << chunk << ": " << Text(error);
    }
    ASSERT_TRUE(reader.DumpDone()) << chunk;
    // Updates that came with the end of the dump wait, unapplied.
    EXPECT_EQ(stream.substr(dumpend, fed - dumpend), Text(reader.Input()))
        << chunk;
    EXPECT_EQ("+ conf\n* conf b a\n   - port 80\n   + reg\n      - name master\n",
              Display())
        << chunk;
    // The updates, in reads of the same size.
    while (fed < stream.size()) {
      size_t n = std::min(chunk, stream.size() - fed);
      reader.Input().AppendData(stream.data() + fed, n);
      fed += n;
      ASSERT_EQ(0, reader.Apply(error)) << chunk << ": " << Text(error);
    }
    ASSERT_EQ(0, reader.Apply(error)) << chunk;
    EXPECT_EQ("", Text(reader.Input())) << chunk;
    EXPECT_EQ("+ conf\n* conf c\n   - port 443\n", Display()) << chunk;
  }
}

TEST_F(SlaveTreeTest, StreamKeepsAPartialUpdateLine) {
  SlaveStream reader(tree);
  String error;
  reader.Input() += "\nbranch a\nbranch a!b\nbra";
  ASSERT_EQ(0, reader.Apply(error));
  EXPECT_TRUE(reader.DumpDone());
  ASSERT_EQ(0, reader.Apply(error));
  EXPECT_EQ("bra", Text(reader.Input()));
  reader.Input() += "nch a!c\n";
  ASSERT_EQ(0, reader.Apply(error));
  EXPECT_EQ("+ a\n   + c\n   + b\n", Display());
}

// A line that arrives in many reads is applied once its newline comes; one
// that passes the cap without it ends the stream instead of growing it.
TEST_F(SlaveTreeTest, StreamCapsALineThatNeverEnds) {
  SlaveStream reader(tree);
  String error;
  reader.Input() += "\nbranch a\nadd text a!big ";
  const std::string piece(4096, 'Q');
  for (int i = 0; i < 256; i++) {
    reader.Input().AppendData(piece.data(), piece.size());
    ASSERT_EQ(0, reader.Apply(error)) << i << ": " << Text(error);
  }
  reader.Input() += "\n";
  ASSERT_EQ(0, reader.Apply(error)) << Text(error);
  EXPECT_EQ("", Text(reader.Input()));
  EXPECT_NE(nullptr, root->Find(ConstString("a!big")));

  reader.Input() += "add text a!endless ";
  const std::string chunk(1 << 20, 'Q');
  int rc = 0;
  for (unsigned fed = 0; rc == 0 && fed <= SlaveStream::line_limit + chunk.size();
       fed += chunk.size()) {
    reader.Input().AppendData(chunk.data(), chunk.size());
    rc = reader.Apply(error);
  }
  ASSERT_EQ(-1, rc);
  EXPECT_NE(std::string::npos, Text(error).find("longer than")) << Text(error);
  EXPECT_EQ(nullptr, root->Find(ConstString("a!endless")));
}

TEST_F(SlaveTreeTest, RefusalInPlaceOfTheDumpNamesTheValueToSet) {
  SlaveStream reader(tree);
  String error;
  reader.Input() += "6\n";
  EXPECT_EQ(-1, reader.Apply(error));
  EXPECT_NE(std::string::npos,
            Text(error).find("refused replication")) << Text(error);
  EXPECT_NE(std::string::npos,
            Text(error).find("conf!reg!allow!slaves")) << Text(error);
}

TEST_F(SlaveTreeTest, DownloadReplacesTheRegistryDatabase) {
  const std::string etc = home + "/etc/";
  ASSERT_TRUE(norvtest::WriteFile(etc + "reg.data", "not a database"));
  ASSERT_EQ("", Apply("branch conf"));
  ASSERT_EQ("", Apply("add encrypted conf!secret c2VjcmV0"));

  // Both files are the owner's alone: they hold password digests.
  struct stat info;
  ASSERT_EQ(0, stat((etc + "reg.data.tmp").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  store->tree = root;
  store->FinishLoad();
  EXPECT_NE(0, access((etc + "reg.data.tmp").c_str(), F_OK));
  ASSERT_EQ(0, stat((etc + "reg.data").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  // Updates now go into the journal of the registry database.
  ASSERT_EQ("", Apply("set conf!secret b3RoZXI="));
  EXPECT_EQ("- = 4 b3RoZXI=", Record("conf!secret"));
  EXPECT_EQ("+ = ", Record("conf"));
}

TEST_F(SlaveTreeTest, StartLoadDropsAStaleTemporaryDatabase) {
  ASSERT_EQ("", Apply("branch stale"));
  delete store;
  store = new PersistentSlaveData;
  store->StartLoad();
  tree.SetStore(store);
  EXPECT_EQ("", Record("stale"));
}

TEST(SlaveWait, ReportsReadinessAndErrors) {
  // Far above FD_SETSIZE, where select could not go.
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const int high = 1500;
  if (limit.rlim_cur <= (rlim_t)high && limit.rlim_max > (rlim_t)high) {
    limit.rlim_cur = high + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  if (limit.rlim_cur <= (rlim_t)high) GTEST_SKIP() << "descriptor limit";

  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  ASSERT_EQ(high, dup2(pair[0], high));
  close(pair[0]);
  Socket near(Socket::proto_tcp, high);

  EXPECT_EQ(1, Wait(near, wait_write, 1, 0));
  EXPECT_EQ(0, Wait(near, wait_read, 0, 100000));
  ASSERT_EQ(1, write(pair[1], "x", 1));
  EXPECT_EQ(1, Wait(near, wait_read, 1, 0));
  close(pair[1]);
  // The end of the stream is readable: the read then reports it.
  EXPECT_EQ(1, Wait(near, wait_read, 1, 0));

  // A refused connect is no readiness to write.
  int port = 0;
  int taken = norvtest::ListenOnSomePort(&port);
  ASSERT_GE(taken, 0);
  close(taken);
  Socket refused(Socket::proto_tcp, -1);
  ASSERT_EQ(0, refused.NonBlock());
  if (refused.Connect(LOCALHOST, port) == 0) {
    EXPECT_EQ(0, Wait(refused, wait_write, 5, 0));
  }
}

// A master that turns the replica's connection away says why in place of
// the dump; the replica reports that, not a malformed dump or a master
// that cannot prove itself.
TEST_F(SlaveTreeTest, AMasterThatTurnsTheConnectionAwayIsARefusal) {
  SlaveStream reader(tree);
  reader.Input().AppendData("6 refused-per-address 3\n", 24);
  String error;
  EXPECT_EQ(-1, reader.Apply(error));
  EXPECT_EQ("Master registry refused the connection (refused-per-address 3): "
            "see its conf!reg!allow!IP and its limits on connections (-A, -c)",
            Text(error));
  EXPECT_TRUE(reader.Refused());
}
