#include "server/reglog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

static std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log is opened once per process, at its first entry: every entry here
// is made in a child process (forked, so it sees the fixture's paths), and
// this process never opens the log itself.
class RegLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reglogXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    path = dir + "/requests.log";
  }
  void TearDown() override {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(RegLog, AppendsTextsUnchangedToTheNamedFile) {
  {
    std::ofstream old(path);
    old << "earlier\n";
  }
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG(ConstString("req:  get a\n"));
        REG_LOG(ConstString("resp: 2\n"));
        REG_LOG(ConstString("no newline", 10));
        REG_LOG(ConstString("\0bin", 4));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::string("earlier\nreq:  get a\nresp: 2\nno newline\0bin", 42),
            Slurp(path));
}

TEST_F(RegLog, CreatesTheFileAndStaysOffWithoutOne) {
  EXPECT_EXIT(
      {
        umask(022);
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG(ConstString("x"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ("x", Slurp(path));

  // Unset, or a file that cannot be opened: entries vanish quietly, and a
  // file that appears later is not picked up.
  EXPECT_EXIT(
      {
        unsetenv("REGLOGFILE");
        REG_LOG(ConstString("lost"));
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG(ConstString("lost"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", (dir + "/no/such/dir").c_str(), 1);
        REG_LOG(ConstString("lost"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ("x", Slurp(path));
}

// Held entries reach the file only at a flush, or at exit, and in the order
// they were made, also around an entry too large to be held.
TEST_F(RegLog, HeldEntriesAreWrittenInOrderAtAFlushAndAtExit) {
  const std::string big(100 * 1024, 'b');
  const std::string held_path = path;
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", held_path.c_str(), 1);
        REG_LOG_HOLD();
        REG_LOG(ConstString("one\n"));
        if (Slurp(held_path) != "") _exit(2);  // written before the flush
        REG_LOG_FLUSH();
        if (Slurp(held_path) != "one\n") _exit(3);
        REG_LOG(ConstString("two\n"));
        REG_LOG(ConstString(big.c_str()));
        REG_LOG(ConstString("three\n"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ("one\ntwo\n" + big + "three\n", Slurp(path));
}
