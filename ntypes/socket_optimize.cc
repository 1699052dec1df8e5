// A start-up probe of how this system hands a listener's modes to the
// sockets it accepts. If accepted sockets are born non-blocking, a server
// need not switch every new connection itself.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntypes/fatal.h"
#include "ntypes/process.h"
#include "ntypes/socket.h"

static void InstallQuietHandler(int signal_number) {
  struct sigaction action;
  action.sa_handler = nullfunction;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(signal_number, &action, nullptr) != 0) {
    char message[64];
    snprintf(message, sizeof message, "Unable to set handler for signal %d",
             signal_number);
    FATAL(message, nullptr, 0);
  }
}

// One round of the probe: a listener made non-blocking by ioctl(FIONBIO)
// (by_fcntl 0) or by fcntl (by_fcntl 1), with TCP_NODELAY set, accepts one
// loopback connection. Answers 1 when the accepted socket came out
// non-blocking, which a read that fails at once with EAGAIN proves; a read
// that would wait is cut short by a one-second alarm.
static Boolean AcceptedInheritsNonBlock(Boolean by_fcntl) {
  Socket listener;
  int port = 0;
  if (listener.Bind(port, 1, LOCALHOST) < 0) return 0;
  listener.Nagle(0);
  int fd = listener.GetFD();
  if (by_fcntl) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 0;
  } else {
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) < 0) FATAL("Ioctl failed", nullptr, 0);
  }

  Socket client;
  client.NonBlock();
  if (client.Connect(LOCALHOST, port) < 0) FATAL("client connect", nullptr, 0);

  // The listener does not wait, so give the handshake a moment to land.
  struct pollfd ready = {fd, POLLIN, 0};
  poll(&ready, 1, 5000);
  int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return 0;

  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  Socket::NAGLE_INHERITED =
      getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length) == 0 &&
              nodelay != 0
          ? 1
          : 0;

  char bytes[8];
  alarm(1);
  ssize_t got = read(accepted, bytes, sizeof bytes);
  int saved = errno;
  alarm(0);
  close(accepted);
  return got < 0 && (saved == EAGAIN || saved == EWOULDBLOCK) ? 1 : 0;
}

const char* SocketOptimize() {
  InstallQuietHandler(SIGALRM);
  InstallQuietHandler(SIGPOLL);
  if (AcceptedInheritsNonBlock(0)) {
    Socket::inherit_nonblock = 1;
    return "Can inherit non-block using ioctl(FIONBIO)";
  }
  if (AcceptedInheritsNonBlock(1)) {
    Socket::inherit_nonblock = 1;
    Socket::nonblock_by_fcntl = 1;
    return "Can inherit non-block using fcntl";
  }
  return "No socket optimisations possible";
}
