#include "ntypes/durablefile.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "ntypes/filelock.h"
#include "tests/support/daemon.h"

using norvtest::ReadFile;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = norvtest::MakeScratchHome();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { norvtest::RemoveTree(dir); }
  String Path(const char* name) { return String((dir + "/" + name).c_str()); }
  std::string dir;
};

// The name holds the old contents or the new, whole, never a mix; the file
// written beside it is gone once the new one is in place.
TEST_F(DurableFileTest, WriteReplacesTheFileWhole) {
  String path = Path("reg.info");
  ASSERT_EQ(0, WriteFileDurably(path, ConstString("host=1\nport=2\n"), 0600));
  ASSERT_EQ(0, WriteFileDurably(path, ConstString("port=3\n"), 0644));
  EXPECT_EQ("port=3\n", ReadFile(path.Chars()));
  struct stat info;
  ASSERT_EQ(0, stat(path.Chars(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777);
  EXPECT_NE(0, access((dir + "/reg.info.new").c_str(), F_OK));
  // A directory that cannot take the file leaves the old one.
  EXPECT_EQ(-1, WriteFileDurably(Path("nowhere/reg.info"), ConstString("x"),
                                 0600));
}

// A link never replaces a file that is there: a registry another start put
// in place is kept.
TEST_F(DurableFileTest, LinkKeepsWhatIsThere) {
  ASSERT_EQ(0, WriteFileDurably(Path("seed"), ConstString("first"), 0600));
  ASSERT_EQ(0, DurableLink(Path("seed"), Path("data")));
  EXPECT_EQ("first", ReadFile(dir + "/data"));
  EXPECT_NE(0, access((dir + "/seed").c_str(), F_OK)) << "the link's source";
  ASSERT_EQ(0, WriteFileDurably(Path("seed"), ConstString("second"), 0600));
  EXPECT_EQ(-1, DurableLink(Path("seed"), Path("data")));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("first", ReadFile(dir + "/data"));
  ASSERT_EQ(0, CopyFile(Path("seed"), Path("copy")));
  EXPECT_EQ("second", ReadFile(dir + "/copy"));
  ASSERT_EQ(0, DurableRename(Path("copy"), Path("data")));
  EXPECT_EQ("second", ReadFile(dir + "/data"));
}

// One process holds the lock; another is told which.
TEST_F(DurableFileTest, ALockNamesItsHolder) {
  pid_t owner = -1;
  int fd = LockFile(Path("reg.lock"), owner);
  ASSERT_GE(fd, 0);
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t holder = 0;
    int got = LockFile(Path("reg.lock"), holder);
    pid_t answer = got < 0 ? holder : -1;
    ssize_t ignored = write(ends[1], &answer, sizeof answer);
    (void)ignored;
    _exit(0);
  }
  pid_t said = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof said), read(ends[0], &said, sizeof said));
  int status;
  waitpid(child, &status, 0);
  EXPECT_EQ(getpid(), said);
  close(ends[0]);
  close(ends[1]);
  close(fd);
  fd = LockFile(Path("reg.lock"), owner);
  EXPECT_GE(fd, 0) << "let go when its holder closed it";
  close(fd);
}
