// A "1" means that the change is on disk. When the change journal cannot be
// written, registryd stops before it answers; when the database cannot, it
// stops after the journal has the change. Either way it says why and what
// to do, and the next start finds every change it ever acknowledged.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/filelimit.h"

namespace norvtest {
namespace {

class StoreFailureTest : public DaemonTest {
 protected:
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
  std::string message = "registryd: cannot write the change journal " + home +
                        "/etc/reg.journal: " + strerror(EFBIG) +
                        ". It stops rather than acknowledge a change that "
                        "is not on disk. Free space on its disk, raise the "
                        "file size limit or fix the disk, then start "
                        "registryd again\n";
  EXPECT_EQ(message, ReadFile(home + "/registryd.err"));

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
// write into the database: the next start rebuilds the database that the
// failed write left inconsistent and applies the journal to it.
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
  std::string message = "registryd: cannot write the registry database " +
                        home + "/etc/reg.data: File write error (" +
                        strerror(EFBIG) +
                        "). It stops rather than acknowledge a change that "
                        "is not on disk. Free space on its disk, raise the "
                        "file size limit or fix the disk, then start "
                        "registryd again\n";
  EXPECT_EQ(message, ReadFile(home + "/registryd.err"));
  // The log masks the password word; the value makes the line long.
  std::string log = ReadFile(home + "/requests.log");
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
  EXPECT_NE(std::string::npos, err.find("has been rebuilt")) << err;
  EXPECT_NE(std::string::npos, err.find("changes left by a daemon"))
      << err;
}

}  // namespace
}  // namespace norvtest
