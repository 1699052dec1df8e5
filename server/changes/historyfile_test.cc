#include "server/changes/historyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/text.h"

namespace {

using norvtest::ReadFile;
using norvtest::Text;
using norvtest::WriteFile;

// "since last | rev:lines rev:lines ..." of a history.
std::string Show(const ChangeHistory& h) {
  std::string out = std::to_string(h.Since()) + " " + std::to_string(h.Last()) +
                    " |";
  h.EachAfter(h.Since(), [&](uint64_t n, const StringBase& lines) {
    out += " " + std::to_string(n) + ":" + Text(lines);
  });
  return out;
}

class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = norvtest::MakeScratchHome();
    ASSERT_FALSE(dir.empty());
    path = String((dir + "/etc/reg.history").c_str());
    id = RegistryId::Make();
    // Revisions 10 to 14, 12 without lines of its own.
    kept.SetBound(1 << 20);
    kept.Start(10);
    for (int n = 11; n <= 14; n++) {
      if (n != 12) kept.Add(ConstString(("set k v" + std::to_string(n) +
                                         "\n").c_str()));
      kept.Close(static_cast<uint64_t>(n));
    }
    ASSERT_EQ(0, WriteHistoryFile(path, kept, id));
  }
  void TearDown() override { norvtest::RemoveTree(dir); }

  // Reads the file into a history bounded by `bound`: its rc, and Show or
  // the reason.
  std::string Read(unsigned long bound = 1 << 20, uint64_t revision = 14) {
    ChangeHistory h;
    h.SetBound(bound);
    h.Start(revision);
    String why;
    int rc = ReadHistoryFile(path, id, revision, h, why);
    return std::to_string(rc) + " " + (rc == 0 ? Show(h) : Text(why));
  }

  std::string dir;
  String path;
  RegistryId id;
  ChangeHistory kept;
};

TEST_F(HistoryFileTest, ReadsBackWhatWasWrittenOwnerOnly) {
  EXPECT_EQ("0 10 14 | 11:set k v11\n 13:set k v13\n 14:set k v14\n",
            Read());
  struct stat info;
  ASSERT_EQ(0, stat(path.Chars(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_NE(0, stat((path + ".new").Chars(), &info)) << "nothing beside it";
  // A start needs no file; a history with nothing kept is written too.
  EXPECT_EQ(0, unlink(path.Chars()));
  EXPECT_EQ("1 ", Read());
  ChangeHistory empty;
  empty.SetBound(1 << 20);
  empty.Start(14);
  ASSERT_EQ(0, WriteHistoryFile(path, empty, id));
  EXPECT_EQ("0 14 14 |", Read());
}

// A smaller bound keeps the newest that fit, as if each revision had been
// made under it: a watch can then resume only from the last one dropped.
TEST_F(HistoryFileTest, ASmallerBoundKeepsTheNewest) {
  const unsigned long line = 10;  // "set k v11\n" and its kin
  EXPECT_EQ("0 11 14 | 13:set k v13\n 14:set k v14\n", Read(2 * line));
  EXPECT_EQ("0 13 14 | 14:set k v14\n", Read(line));
  EXPECT_EQ("0 14 14 |", Read(line - 1));
}

TEST_F(HistoryFileTest, RefusesAnotherRegistryOrRevision) {
  EXPECT_EQ("-1 it ends at revision 14, and the registry was loaded at "
            "revision 15 (it went on after that stop, or was put back from "
            "a copy)",
            Read(1 << 20, 15));
  RegistryId other = RegistryId::Make();
  ASSERT_EQ(0, WriteHistoryFile(path, kept, other));
  EXPECT_EQ("-1 it is of another registry (identity " + Text(other.Hex()) +
                ", this registry's is " + Text(id.Hex()) + ")",
            Read());
}

// Every byte changed and every length cut short is refused whole: the
// history it was read into is left as it was.
TEST_F(HistoryFileTest, RefusesEveryFlippedByteAndEveryCut) {
  const std::string whole = ReadFile(path.Chars());
  ASSERT_GT(whole.size(), 48u);
  const std::string untouched = "-1 ";
  for (size_t at = 0; at < whole.size(); at++) {
    std::string bad = whole;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    ASSERT_TRUE(WriteFile(path.Chars(), bad, 0600));
    EXPECT_EQ(0u, Read().find(untouched)) << "byte " << at;
  }
  for (size_t len = 0; len < whole.size(); len++) {
    ASSERT_TRUE(WriteFile(path.Chars(), whole.substr(0, len), 0600));
    EXPECT_EQ(0u, Read().find(untouched)) << "cut to " << len;
  }
  ASSERT_TRUE(WriteFile(path.Chars(), whole + "x", 0600));
  EXPECT_EQ("-1 it is damaged (its checksum does not match)", Read());

  // What a refusal leaves in the history it was to fill.
  ChangeHistory h;
  h.SetBound(1 << 20);
  h.Start(14);
  String why;
  ASSERT_TRUE(WriteFile(path.Chars(), whole.substr(0, whole.size() - 1),
                        0600));
  EXPECT_EQ(-1, ReadHistoryFile(path, id, 14, h, why));
  EXPECT_EQ("it is cut short", Text(why));
  EXPECT_EQ("14 14 |", Show(h));
}

}  // namespace
