#include "server/daemon/reglog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/daemon.h"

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

TEST_F(RegLog, AppendsEachEntryAsOneLineToTheNamedFile) {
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
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = Slurp(path);
  ASSERT_EQ(0u, log.find("earlier\n"));
  EXPECT_EQ("req:  get a\nresp: 2\nno newline\n",
            norvtest::Unstamped(log.substr(8)));
}

// Whoever chooses the bytes of a value or a request chooses the bytes of
// its entry: none of them may start a line of the log's own, reach the
// terminal of whoever reads it, or grow the log by more than the bound.
TEST_F(RegLog, AnEntryIsOneEscapedLineOfBoundedLength) {
  const std::string forged =
      "resp: 1  text x\n2026-12-16T21:50:53.123Z 10.9.9.9 auth: 50 failed "
      "credential checks\r\x1b[2J\x1b]0;owned\x07 tab\there back\\slash "
      "caf\xc3\xa9";
  const std::string big(12u << 20, 'v');
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG(ConstString(forged.c_str()));
        REG_LOG(ConstString("\0bin\n", 5));
        for (int i = 0; i < 20; i++) REG_LOG(ConstString(big.c_str()));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = Slurp(path);
  std::string lines = norvtest::Unstamped(log);
  size_t first = lines.find('\n');
  ASSERT_NE(std::string::npos, first) << lines;
  EXPECT_EQ(
      "resp: 1  text x\\n2026-12-16T21:50:53.123Z 10.9.9.9 auth: 50 failed "
      "credential checks\\r\\x1b[2J\\x1b]0;owned\\x07 tab\\there "
      "back\\\\slash caf\xc3\xa9",
      lines.substr(0, first));
  size_t second = lines.find('\n', first + 1);
  EXPECT_EQ("\\x00bin", lines.substr(first + 1, second - first - 1));
  // Twenty entries of 12 MB: each its first bytes and its length.
  size_t count = 0, longest = 0;
  for (size_t at = 0; at < log.size(); count++) {
    size_t end = log.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_EQ(22u, count);
  EXPECT_LT(longest, 600u) << "stamp, 256 bytes and the length";
  EXPECT_NE(std::string::npos,
            lines.find(std::string(256, 'v') +
                       " ... (12582912 bytes, 256 shown)\n"))
      << lines.substr(0, 1000);
  EXPECT_LT(log.size(), 20u * 600);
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
  EXPECT_EQ(0600u, st.st_mode & 0777) << "it shows who asked for what";
  EXPECT_EQ("x\n", norvtest::Unstamped(Slurp(path)));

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
  EXPECT_EQ("x\n", norvtest::Unstamped(Slurp(path)));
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
        if (norvtest::Unstamped(Slurp(held_path)) != "one\n") _exit(3);
        REG_LOG(ConstString("two\n"));
        REG_LOG(ConstString(big.c_str()));
        REG_LOG(ConstString("three\n"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ("one\ntwo\n" + std::string(256, 'b') +
                " ... (102400 bytes, 256 shown)\nthree\n",
            norvtest::Unstamped(Slurp(path)));
}

// The stamp: the time the entry was made, and the client being served.
TEST_F(RegLog, StampsEveryLineWithTimeAndPeer) {
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG(ConstString("auth: none\n"));
        {
          RegLogPeer peer(IPAddr(10, 1, 2, 3));
          REG_LOG(ConstString("req:  get a\n"));
          REG_LOG(ConstString("resp: 2\n"));
        }
        REG_LOG(ConstString("after\n"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = Slurp(path);
  EXPECT_EQ("auth: none\nreq:  get a\nresp: 2\nafter\n",
            norvtest::Unstamped(log));
  // Taken apart by hand: the year is now's, the peer as it was set.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  std::string year = std::to_string(utc.tm_year + 1900);
  size_t line = 0;
  const char* peers[] = {" - ", " 10.1.2.3 ", " 10.1.2.3 ", " - "};
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1, line++) {
    EXPECT_EQ(year, log.substr(at, 4)) << log;
    EXPECT_EQ('Z', log[at + 23]) << log;
    EXPECT_EQ(peers[line], log.substr(at + 24, strlen(peers[line]))) << log;
  }
  EXPECT_EQ(4u, line);
}

// After logrotate has moved the file away, a reopen makes a new one by the
// name, and the moved file keeps what was written before.
TEST_F(RegLog, ReopenStartsAFileByTheNameAfterARename) {
  const std::string moved = dir + "/requests.log.1";
  EXPECT_EXIT(
      {
        setenv("REGLOGFILE", path.c_str(), 1);
        REG_LOG_HOLD();
        REG_LOG(ConstString("before\n"));
        REG_LOG_FLUSH();
        rename(path.c_str(), moved.c_str());
        REG_LOG(ConstString("held\n"));  // belongs to the old file
        REG_LOG_REOPEN();
        REG_LOG(ConstString("after\n"));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ("before\nheld\n", norvtest::Unstamped(Slurp(moved)));
  EXPECT_EQ("after\n", norvtest::Unstamped(Slurp(path)));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  unlink(moved.c_str());
}
