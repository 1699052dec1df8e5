// What registryd tells a service manager of Type=notify: the test binds
// the datagram socket that NOTIFY_SOCKET names, as systemd does, and reads
// what arrives, with the sender's pid.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = MakeScratchHome();
    ASSERT_FALSE(home.empty());
    path = home + "/notify";
    manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(0, bind(manager, reinterpret_cast<struct sockaddr*>(&address),
                      sizeof address));
    int on = 1;
    ASSERT_EQ(0, setsockopt(manager, SOL_SOCKET, SO_PASSCRED, &on, sizeof on));
  }
  void TearDown() override {
    StopDaemon(pid);
    if (manager >= 0) close(manager);
    RemoveTree(home);
  }
  // The next message and its sender's pid, or "" after timeout_ms.
  std::string Next(pid_t* from, int timeout_ms = 20000) {
    struct pollfd ready = {manager, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return "";
    char text[4096];
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec data = {text, sizeof text};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(manager, &message, 0);
    if (got < 0) return "";
    *from = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        *from = reinterpret_cast<struct ucred*>(CMSG_DATA(c))->pid;
    return std::string(text, static_cast<size_t>(got));
  }
  // Whether the port of the connection file answers a request now.
  bool Answers() {
    LineClient client;
    int port = ReadPort(home);
    return port > 0 && client.Connect(port) &&
           client.Request("validate - -") == "1";
  }

  std::string home, path;
  int manager = -1;
  pid_t pid = -1;
};

TEST_F(ServiceNotifyTest, ReadyOnceItServesAroundARestartAndStoppingAtTheEnd) {
  DaemonOptions options;
  options.args = {"-g"};
  options.env = {"NOTIFY_SOCKET=" + path};
  pid = StartDaemon(home, options);
  ASSERT_GT(pid, 0);
  pid_t from = -1;
  ASSERT_EQ("READY=1", Next(&from)) << DaemonOutput(home);
  EXPECT_EQ(pid, from);
  EXPECT_TRUE(Answers()) << "ready before it served";

  // A reload restarts the program in the same process, which is ready
  // again only once it serves again.
  ASSERT_EQ(0, kill(pid, SIGHUP));
  EXPECT_EQ("RELOADING=1", Next(&from)) << DaemonOutput(home);
  EXPECT_EQ(pid, from);
  EXPECT_EQ("READY=1", Next(&from)) << DaemonOutput(home);
  EXPECT_EQ(pid, from);
  EXPECT_TRUE(Answers()) << "ready before the restart served";

  ASSERT_EQ(0, kill(pid, SIGTERM));
  EXPECT_EQ("STOPPING=1", Next(&from)) << DaemonOutput(home);
  int status = -1;
  EXPECT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  EXPECT_EQ("", Next(&from, 200)) << "nothing after the stop";
}

}  // namespace
}  // namespace norvtest
