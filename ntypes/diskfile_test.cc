/*
 * Checks DiskFile on real files in a temporary directory: what the open modes do, whole-file
 * reads, byte-exact writes, and who owns the descriptor. The fixture's Put, Get and Perms prepare
 * and inspect files with plain POSIX calls, so an error in the class cannot hide itself. A
 * subclass that overrides Read plays the part of a signal, and misuse that must end the program
 * runs in death-test children.
 */
#include "ntypes/diskfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"

#include "tests/support/text.h"

using norvtest::Text;

class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/diskfile_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // A fixed umask makes the permissions of created files the same whatever the user's own
    // setting is.
    old_umask = umask(022);
  }
  void TearDown() override {
    umask(old_umask);
    // rmdir fails on a directory that is not empty, so a test that creates a file under another
    // name has to add it here.
    for (const char* name : {"f", "g", "missing"})
      unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }

  std::string Path(const char* name = "f") { return dir + "/" + name; }

  // Plain POSIX on purpose, so the checks do not lean on the class.
  void Put(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(content.size()), write(fd, content.data(), content.size()));
    close(fd);
  }
  std::string Get(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(fd);
    return out;
  }
  // The mask drops the file type and keeps the permission bits; -1 means that the file could not
  // be examined.
  int Perms(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }

  std::string dir;
  mode_t old_umask = 0;
};

TEST_F(DiskFileTest, ModesTruncateAppendOrCreate) {
  // mode is a plain int so that the table can hold values outside the enum. Where a row opens
  // read-only, the write must fail and the old content stay.
  static const struct {
    int mode; bool existing; int write_rc; const char* after;
  } cases[] = {
      {DiskFile::mode_read, true, -1, "old"},
      {DiskFile::mode_write, true, 0, "new"},
      {DiskFile::mode_write, false, 0, "new"},
      {DiskFile::mode_append, true, 0, "oldnew"},
      {DiskFile::mode_append, false, 0, "new"},
      {DiskFile::mode_readwrite, true, 0, "new"},
      {DiskFile::mode_readwrite, false, 0, "new"},
      {0, true, -1, "old"},   // unknown modes read
      {99, true, -1, "old"},
  };
  for (const auto& c : cases) {
    // Each row starts without the file that the previous one left.
    unlink(Path().c_str());
    if (c.existing) Put(Path(), "old");
    DiskFile f;
    ASSERT_EQ(0, f.Open(String(Path().c_str()), DiskFile::open_mode(c.mode)))
        << c.mode;
    EXPECT_EQ(c.write_rc, f.Write(ConstString("new"))) << c.mode;
    EXPECT_EQ(0, f.Close()) << c.mode;
    EXPECT_EQ(c.after, Get(Path())) << c.mode << " existing " << c.existing;
    // Put gives its files 0644 by itself, so permissions say something about Open just where Open
    // created the file.
    if (!c.existing) {
      EXPECT_EQ(0644, Perms(Path())) << c.mode;  // 0666 less 022
    }
  }
}

TEST_F(DiskFileTest, OpenFailsOnMissingFileAndStaysClosed) {
  DiskFile f;
  EXPECT_EQ(-1, f.Open(String(Path("missing").c_str()), DiskFile::mode_read));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, f.GetFD());
  // mode_write creates a missing file but not a missing directory.
  EXPECT_EQ(-1, f.Open(String("/nonexistent-dir/x"), DiskFile::mode_write));
  EXPECT_EQ(-1, f.GetFD());
}

TEST_F(DiskFileTest, DescriptorIsCloseOnExecAndClosedByDestructor) {
  int fd;
  {
    DiskFile f;
    ASSERT_EQ(0, f.Open(String(Path().c_str()), DiskFile::mode_write));
    fd = f.GetFD();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // The number was saved outside the block; once the destructor has closed it, fcntl no longer
  // knows it. Nothing may be opened in between, or the number could be in use again.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(DiskFileTest, OpenReadStringReadsWholeFiles) {
  // Larger than one read chunk, with zero bytes in it.
  std::string big;
  // The pattern repeats after 251 bytes, which does not divide the 16384-byte chunk, so a chunk
  // repeated or out of place would show. 50000 bytes take three full chunks and one of 848.
  for (int i = 0; i < 50000; i++) big += char(i % 251);
  static const struct { const char* name; std::string content; } files[] = {
      {"empty", ""},
      {"small", "host=127.0.0.1\nport=4000\n"},
      {"big", big},
  };
  for (const auto& c : files) {
    Put(Path(), c.content);
    String out("previous contents");
    DiskFile f;
    EXPECT_EQ(0, f.OpenReadString(ConstString(Path().c_str()), out)) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print 50000 bytes.
    EXPECT_TRUE(c.content == Text(out)) << c.name;
    EXPECT_GE(f.GetFD(), 0) << "stays open: " << c.name;
  }

  String out("kept");
  DiskFile f;
  EXPECT_EQ(-1, f.OpenReadString(ConstString(Path("missing").c_str()), out));
  EXPECT_EQ("kept", Text(out));
  EXPECT_EQ(-1, f.GetFD());
}

TEST_F(DiskFileTest, ReadStringTakesTheRestFromThePosition) {
  Put(Path(), "0123456789");
  DiskFile f;
  ASSERT_EQ(0, f.Open(String(Path().c_str()), DiskFile::mode_read));
  unsigned char buf[4];
  // Moves the position to 4, which is where ReadString then starts.
  EXPECT_EQ(4, f.Read(buf, sizeof buf));
  String out;
  EXPECT_EQ(0, f.ReadString(out));
  EXPECT_EQ("456789", Text(out));
  EXPECT_EQ(0, f.Read(buf, sizeof buf));  // end of file

  EXPECT_EQ(0, f.SetSeek(7));
  // out still holds "456789" here; ReadString replaces it and does not append.
  EXPECT_EQ(0, f.ReadString(out));
  EXPECT_EQ("789", Text(out));
  // Two bytes before the end of ten is position 8, leaving "89".
  EXPECT_EQ(0, f.Seek(-2, SEEK_END));
  EXPECT_EQ(0, f.ReadString(out));
  EXPECT_EQ("89", Text(out));
  EXPECT_EQ(-1, f.Seek(-1, SEEK_SET));
  // Would land at 10 - 20 = -10, and the system refuses negative positions.
  EXPECT_EQ(-1, f.Seek(-20, SEEK_END));
}

TEST_F(DiskFileTest, WriteKeepsEveryByteAndSkipsEmptyWrites) {
  DiskFile f;
  ASSERT_EQ(0, f.Open(String(Path().c_str()), DiskFile::mode_write));
  const unsigned char bytes[] = {'a', 0, 'b', 0};
  EXPECT_EQ(0, f.Write(bytes, 4));
  EXPECT_EQ(0, f.Write(bytes, 0));
  EXPECT_EQ(0, f.Write(bytes, -5));
  EXPECT_EQ(0, f.Write(String(" tail")));
  EXPECT_EQ(0, f.Close());
  // Four bytes plus the five of " tail" make 9; the length is given because the literal contains
  // zeros.
  EXPECT_EQ(std::string("a\0b\0 tail", 9), Get(Path()));

  // On a read-only file any write(2) fails, so success shows none was made.
  DiskFile r;
  ASSERT_EQ(0, r.Open(String(Path().c_str()), DiskFile::mode_read));
  EXPECT_EQ(0, r.Write(ConstString("")));
  EXPECT_EQ(-1, r.Write(ConstString("x")));
  EXPECT_EQ(EBADF, errno);
}

// Reports one interrupted read before the real ones, as a signal would.
class InterruptedFile : public DiskFile {
 public:
  int Read(unsigned char* buffer, unsigned size) override {
    // Picks the second call, after a first full chunk, so the interruption falls in the middle of
    // the file. ReadString reaches this override because Read is virtual, and it tells the 0 from
    // an end of file by errno.
    if (calls++ == 1) {
      errno = EINTR;
      return 0;
    }
    return DiskFile::Read(buffer, size);
  }
  int calls = 0;
};

TEST_F(DiskFileTest, ReadStringResumesAfterAnInterruptedRead) {
  std::string content(40000, 'x');
  content += "end";
  Put(Path(), content);
  InterruptedFile f;
  String out;
  ASSERT_EQ(0, f.OpenReadString(ConstString(Path().c_str()), out));
  // A third call proves that reading went on after the interruption. The 40003 bytes normally take
  // five: 16384, the interrupted one, 16384, 7235, and 0 at the end.
  EXPECT_GE(f.calls, 3);
  EXPECT_EQ(content.size(), out.Len());
  EXPECT_TRUE(content == Text(out));
}

TEST_F(DiskFileTest, FailedCloseLeavesNoClaimOnTheNumber) {
  // On the heap, so that the destructor can be run after the number has been given out again.
  DiskFile* f = new DiskFile;
  ASSERT_EQ(0, f->Open(String(Path().c_str()), DiskFile::mode_write));
  int fd = f->GetFD();
  close(fd);  // gone behind the object's back: its close(2) fails
  EXPECT_EQ(-1, f->Close());
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, f->GetFD());

  // The number is reused; destroying the object must not close it.
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  // POSIX hands out the lowest free number, which is the one just closed. The rest of the test
  // means nothing unless the pipe really got it.
  ASSERT_EQ(fd, pipefd[0]);
  delete f;
  EXPECT_NE(-1, fcntl(pipefd[0], F_GETFD));
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(DiskFileTest, MisuseIsFatal) {
  Put(Path(), "x");
  const String path(Path().c_str());
  // Static, so the lambdas without captures can use it too.
  static unsigned char buf[8];
  const struct { const char* what; std::function<void()> misuse; } cases[] = {
      {"Read after Close", [&] { DiskFile f; f.Open(path, DiskFile::mode_read);
                                 f.Close(); f.Read(buf, 8); }},
      {"Read never opened", [] { DiskFile f; f.Read(buf, 8); }},
      {"second Open", [&] { DiskFile f; f.Open(path, DiskFile::mode_read);
                            f.Open(path, DiskFile::mode_read); }},
      {"Close twice", [&] { DiskFile f; f.Open(path, DiskFile::mode_read);
                            f.Close(); f.Close(); }},
      {"Write closed", [] { DiskFile f; f.Write(buf, 1); }},
      {"Seek closed", [] { DiskFile f; f.SetSeek(0); }},
      {"ReadString closed", [] { DiskFile f; String s; f.ReadString(s); }},
  };
  // Each misuse runs in its own child and must exit with status 1, printing nothing but the
  // assertion line.
  for (const auto& c : cases)
    EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(1),
                "^ASSERT FAILED at diskfile:[0-9]+\n$")
        << c.what;
}
