// A "1" means that the change is on disk. When the change journal cannot be
// written, registryd stops before it answers; when the database cannot, it
// stops after the journal has the change. Either way it says why and what
// to do, takes its pid file along, and the next start finds every change it
// ever acknowledged. A file size limit is such a failure too: the daemon
// ignores SIGXFSZ, which would otherwise kill it without a word.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/filelimit.h"

namespace norvtest {
namespace {

// The lines of registryd's standard error other than its notices ("<5>")
// and informational lines ("<6>"): a store failure must be said once, at
// severity "<3>", and nothing else may go wrong on the way.
std::string Failures(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    if (line.compare(0, 3, "<5>") != 0 && line.compare(0, 3, "<6>") != 0)
      kept += line;
    at = end;
  }
  return kept;
}

class StoreFailureTest : public DaemonTest {
 protected:
  // Every registry here admits this machine only, so that registryd's
  // standard error holds nothing but the start-up notice and what the
  // store says.
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(WriteFile(home + "/etc/reg.dist",
                          "conf!reg!allow!IP - = 1 " + B64("127.") + "\n"));
  }

  // Starts registryd -g -p with every file it writes limited to
  // `max_bytes`, its requests logged to home/requests.log.
  ::testing::AssertionResult StartWithFileLimit(long long max_bytes) {
    DaemonOptions options;
    options.args = {"-g", "-p"};
    options.env = {"REGLOGFILE=" + home + "/requests.log"};
    pid = StartDaemonWithFileLimit(home, options, max_bytes);
    if (pid <= 0) return ::testing::AssertionFailure() << "cannot start";
    port = WaitForPort(home, pid);
    if (port <= 0 || !client.Connect(port))
      return ::testing::AssertionFailure() << "registryd did not come up\n"
                                           << DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }

  long long DatabaseSize() {
    struct stat info;
    return stat((home + "/etc/reg.data").c_str(), &info) == 0 ? info.st_size
                                                              : -1;
  }

  std::string Value(const std::string& text) { return "1  text " + B64(text); }

  // The damaged database that a rebuild kept (reg.data.damaged-TIME), or "".
  std::string Damaged() {
    std::string found;
    DIR* dir = opendir((home + "/etc").c_str());
    while (dir != nullptr) {
      struct dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      if (strncmp(entry->d_name, "reg.data.damaged-", 17) == 0)
        found = home + "/etc/" + entry->d_name;
    }
    if (dir != nullptr) closedir(dir);
    return found;
  }
};

TEST_F(StoreFailureTest, AFailedJournalWriteIsNeverAcknowledged) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("add - - text dynamic!kept " + B64("before")));
  ASSERT_EQ("1", Send("add - - text dynamic!grow " + B64("small")));
  ASSERT_EQ("1", Send("add - - text dynamic!gone " + B64("x")));
  ASSERT_EQ("1", Send("del - - dynamic!gone"));
  ASSERT_EQ("1", Send("add - - text dynamic!filler " +
                      B64(std::string(1024 * 1024, 'f'))));
  ASSERT_TRUE(Stop());

  // Room for small changes, none for a value of 2 MiB.
  long long size = DatabaseSize();
  ASSERT_GT(size, 0);
  ASSERT_TRUE(StartWithFileLimit(size + 64 * 1024));
  ASSERT_EQ("1", Send("add - - text dynamic!during " + B64("fits")));
  ASSERT_EQ("1", Send("set - - dynamic!kept " + B64("changed")));
  std::string big(2 * 1024 * 1024, 'v');
  EXPECT_EQ(LineClient::kClosed, Send("set - - dynamic!grow " + B64(big)))
      << "the failed change must not be acknowledged";

  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status)) << DaemonOutput(home);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ("", ReadFile(home + "/etc/reg.pid")) << "a stopped daemon's";
  std::string message = "registryd: cannot write the change journal " + home +
                        "/etc/reg.journal.2: " + strerror(EFBIG) +
                        ". It stops rather than acknowledge a change that "
                        "is not on disk. Free space on its disk, raise the "
                        "file size limit or fix the disk, then start "
                        "registryd again\n";
  EXPECT_EQ("<3>" + message, Failures(ReadFile(home + "/registryd.err")));

  client.Close();
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ(Value("changed"), Send("get dynamic!kept"));
  EXPECT_EQ(Value("fits"), Send("get dynamic!during"));
  EXPECT_EQ(Value("small"), Send("get dynamic!grow"));
  EXPECT_EQ("2", Send("get dynamic!gone"));
  EXPECT_EQ("1", Send("add - - text dynamic!after " + B64("again")));
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err").find("dropped a torn last write"))
      << DaemonOutput(home);
}

// A change the journal holds is acknowledged, whatever then happens to the
// snapshot that would put it into the database: the database is never
// written in place, so the next start finds it as the last snapshot left
// it, applies the journal and removes the snapshot that failed.
TEST_F(StoreFailureTest, AChangeTheDatabaseCouldNotTakeIsAppliedAtTheNextStart) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("add - - text dynamic!kept " + B64("before")));
  ASSERT_EQ("1", Send("add - - text dynamic!grow " + B64("small")));
  ASSERT_EQ("1", Send("add - - text dynamic!filler " +
                      B64(std::string(1024 * 1024, 'f'))));
  ASSERT_TRUE(Stop());

  // The journal starts empty and takes 400 KiB; the database cannot grow by
  // as much.
  long long size = DatabaseSize();
  ASSERT_GT(size, 0);
  ASSERT_TRUE(StartWithFileLimit(size + 64 * 1024));
  std::string big(300 * 1024, 'v');
  EXPECT_EQ("1", Send("set - - dynamic!grow " + B64(big)));
  // The database takes the change at the next checkpoint: the one of the
  // stop.
  ASSERT_EQ(0, kill(pid, SIGTERM));
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status)) << DaemonOutput(home);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ("", ReadFile(home + "/etc/reg.pid")) << "a stopped daemon's";
  std::string message = "registryd: cannot write the registry database " +
                        home + "/etc/reg.data.new" +
                        ": File write error (" + strerror(EFBIG) +
                        "). It stops rather than acknowledge a change that "
                        "is not on disk. Free space on its disk, raise the "
                        "file size limit or fix the disk, then start "
                        "registryd again\n";
  EXPECT_EQ("<3>" + message, Failures(ReadFile(home + "/registryd.err")));
  // The log masks the password word; the value makes the line long.
  std::string log = Unstamped(ReadFile(home + "/requests.log"));
  size_t request = log.find(" dynamic!grow dnZ2");
  ASSERT_NE(std::string::npos, request) << "no request line in the log";
  EXPECT_EQ("resp: 1\nfatal: " + message,
            log.substr(log.find('\n', request) + 1))
      << "the request, its answer, then the reason";

  client.Close();
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ(Value(big), Send("get dynamic!grow"));
  EXPECT_EQ(Value("before"), Send("get dynamic!kept"));
  std::string err = ReadFile(home + "/registryd.err");
  EXPECT_NE(std::string::npos,
            err.find("changes not yet in the registry database are applied"))
      << err;
  EXPECT_EQ("", ReadFile(home + "/etc/reg.data.new"))
      << "the snapshot that failed is removed";
}

// Damage that the load met used to be skipped in silence; the first write
// then stopped the daemon with advice about disk space, and every start
// again. Now the load rebuilds the file as it rebuilds one that a failed
// write left inconsistent, keeps the old one beside it, and says so.
TEST_F(StoreFailureTest, DamageFoundWhileLoadingIsRebuiltAndSaid) {
  const std::string data = home + "/etc/reg.data";
  static const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"bytes flipped round a record",
       [](std::string& file) {
         size_t at = file.find("dynamic!k150");
         ASSERT_NE(std::string::npos, at);
         for (size_t i = at - 40; i < at + 200; i++) file[i] ^= 0x5a;
       }},
      {"the second half cut off",
       [](std::string& file) { file.resize(file.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start({"-p"}));
    for (int i = 0; i < 300; i++)
      ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) +
                          " " + B64(std::string(60, 'v'))));
    ASSERT_TRUE(Stop());
    std::string file = ReadFile(data);
    c.damage(file);
    ASSERT_TRUE(WriteFile(data, file, 0600));
    unlink((home + "/registryd.err").c_str());

    ASSERT_TRUE(Start({"-p"}));
    EXPECT_EQ("1", Send("add - - text dynamic!after " + B64("written")));
    std::string err = ReadFile(home + "/registryd.err");
    EXPECT_NE(std::string::npos,
              err.find("registryd: " + data + " is damaged: reading its "
                       "records failed ("))
        << err;
    EXPECT_NE(std::string::npos, err.find("has been rebuilt")) << err;
    EXPECT_NE(std::string::npos, err.find("put them back from a replica"))
        << err;
    // The file as it was stays beside the one that replaced it.
    EXPECT_EQ(file, ReadFile(Damaged()));
    ASSERT_TRUE(Stop());

    // Rebuilt once: the next start is an ordinary one.
    ASSERT_TRUE(Start({"-p"}));
    EXPECT_EQ("1  text " + B64("written"), Send("get dynamic!after"));
    // Nothing more said of damage: what the first start read replaced the
    // damaged file whole. (Which records a cut file loses depends on where
    // GDBM placed them; the admission list may be among them, and the
    // warning of an open registry then comes again.)
    std::string again = ReadFile(home + "/registryd.err").substr(err.size());
    EXPECT_EQ(std::string::npos, again.find("damaged")) << again;
    EXPECT_EQ(std::string::npos, again.find("rebuilt")) << again;
    ASSERT_TRUE(Stop());
    unlink(Damaged().c_str());
    for (const char* name : {"/etc/reg.data", "/registryd.err"})
      unlink((home + name).c_str());
  }
}

// A database file of no bytes became an empty registry open to every
// address; one whose header is gone stopped the start without naming it.
TEST_F(StoreFailureTest, AnEmptyOrHeaderlessDatabaseStopsTheStartSayingWhy) {
  const std::string data = home + "/etc/reg.data";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Stop());
  const struct {
    std::string contents;
    const char* said;
  } cases[] = {
      {"", " is empty (0 bytes)"},
      {ReadFile(data).substr(0, 100), "': Malformed database file header"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(data, c.contents, 0600));
    DaemonOptions options;
    options.args = {"-g"};
    RunResult run = RunDaemon(home, options);
    ASSERT_TRUE(run.ended) << c.said;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << c.said << ": " << run.status;
    EXPECT_NE(std::string::npos, run.err.find(data + c.said)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("start afresh")) << run.err;
    EXPECT_EQ(c.contents, ReadFile(data)) << c.said;
  }
  // Removing it is the way to start afresh.
  unlink(data.c_str());
  ASSERT_TRUE(Start());
  EXPECT_EQ("1", Send("validate - -"));
}

}  // namespace
}  // namespace norvtest
