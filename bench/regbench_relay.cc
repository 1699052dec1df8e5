// The counting relay: a replica's link to its master passes through it, so
// that the bytes each link carried are counted outside both daemons, and
// the link can be cut or refused on demand.
//
// It listens on a loopback port the kernel picks (printed on the first
// line of its output) and, for each connection, connects to the upstream
// address and copies bytes both ways. Signals steer it (the shell sends
// them; each is taken between two waits, never inside a copy):
//
//   SIGUSR1  cut every link (the replica sees its master's end, as after a
//            dropped connection); the port stays open, so it comes back at
//            once
//   SIGHUP   hold: cut every link and close the port, so that the
//            replica's attempts are refused as by a master that is away
//   SIGALRM  open the port again after a hold
//   SIGUSR2  print the count of every open link
//
// When the upstream refuses a connection (its master is down), the relay
// closes that connection at once and its own port too, and opens the port
// again as soon as the upstream listens (/proc/net/tcp, every 5 ms, no
// connection made): the replica meets what it would meet without the relay,
// a refused connect while its master is away, and no connection the relay
// accepted on behalf of a master that is not there.
//
// Output, one line per event, every time on the monotonic clock (the one
// Now() reads, the same in every process of the machine):
//
//   open t=T                 the port takes connections again from T
//   refused t=T              the upstream refused a connection
//   end n=N since=T down=D up=U [cut]   link N ended; D bytes went from
//                            the upstream to the client, U the other way
//   link n=N since=T down=D up=U        (SIGUSR2) link N is open
//   counted t=T              the end of one SIGUSR2's lines

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "bench/regbench.h"

namespace regbench {

namespace {

volatile sig_atomic_t cut_asked = 0, hold_asked = 0, open_asked = 0,
                      count_asked = 0;

void OnSignal(int number) {
  if (number == SIGUSR1) cut_asked = 1;
  if (number == SIGHUP) hold_asked = 1;
  if (number == SIGALRM) open_asked = 1;
  if (number == SIGUSR2) count_asked = 1;
}

// The most a link reads from one side before that has been written to
// the other: a dump moves in pieces of this size.
const size_t PIECE = 256 * 1024;

// One direction of a link: bytes read from `from` that wait for `to`.
struct Flow {
  std::string pending;
  size_t written = 0;
  long long bytes = 0;  // written to `to`
  bool Empty() const { return written == pending.size(); }
};

struct RelayLink {
  long n;
  double since;
  int client;
  int upstream;
  Flow down;  // upstream to client
  Flow up;    // client to upstream
  bool upstream_ended = false;
};

// Whether a socket listens on `port` of any address of this machine.
bool Listening(int port) {
  std::string table = ReadWhole("/proc/net/tcp");
  size_t at = table.find('\n');  // past the heading
  while (at != std::string::npos && at + 1 < table.size()) {
    size_t end = table.find('\n', at + 1);
    std::string line = table.substr(at + 1, end - at - 1);
    unsigned slot, address, local_port, remote, remote_port, state;
    if (sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &address,
               &local_port, &remote, &remote_port, &state) == 6 &&
        static_cast<int>(local_port) == port && state == 0x0A)
      return true;
    at = end;
  }
  return false;
}

// A non-blocking listener on 127.0.0.1 at `port` (0: the kernel picks
// one); the descriptor, or -1 with errno set.
int ListenAt(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) < 0 ||
      listen(fd, 64) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int PortOfSocket(int fd) {
  struct sockaddr_in at = {};
  socklen_t length = sizeof at;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&at), &length) < 0)
    return -1;
  return ntohs(at.sin_port);
}

void SayLink(const char* what, const RelayLink& l, const char* tail) {
  printf("%s n=%ld since=%.6f down=%lld up=%lld%s\n", what, l.n, l.since,
         l.down.bytes, l.up.bytes, tail);
}

void CloseLink(RelayLink& l, const char* tail) {
  SayLink("end", l, tail);
  close(l.client);
  close(l.upstream);
}

// Reads what `from` has into an empty flow; false when `from` ended or
// failed.
bool Fill(int from, Flow& flow) {
  if (!flow.Empty()) return true;
  flow.pending.resize(PIECE);
  flow.written = 0;
  ssize_t n = read(from, &flow.pending[0], PIECE);
  if (n > 0) {
    flow.pending.resize(static_cast<size_t>(n));
    return true;
  }
  flow.pending.clear();
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what the flow holds to `to`; false when `to` failed.
bool Drain(int to, Flow& flow) {
  while (!flow.Empty()) {
    ssize_t n = send(to, flow.pending.data() + flow.written,
                     flow.pending.size() - flow.written, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    flow.written += static_cast<size_t>(n);
    flow.bytes += n;
  }
  return true;
}

}  // namespace

int Relay(const Options& o) {
  struct sockaddr_in upstream;
  if (FindServer(o, &upstream) < 0) {
    fprintf(stderr, "relay: give the upstream address with -a host:port\n");
    return -1;
  }
  int upstream_port = ntohs(upstream.sin_port);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  sigset_t steering, during_wait;
  sigemptyset(&steering);
  for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM}) sigaddset(&steering, s);
  sigprocmask(SIG_BLOCK, &steering, &during_wait);
  sigdelset(&during_wait, SIGUSR1);
  sigdelset(&during_wait, SIGUSR2);
  sigdelset(&during_wait, SIGHUP);
  sigdelset(&during_wait, SIGALRM);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM}) sigaction(s, &action, nullptr);

  int listener = ListenAt(0);
  if (listener < 0) {
    fprintf(stderr, "relay: cannot listen: %s\n", strerror(errno));
    return -1;
  }
  const int port = PortOfSocket(listener);
  printf("%d\n", port);

  std::list<RelayLink> links;
  long next_link = 1;
  bool held = false;         // closed until SIGALRM
  bool bind_failed = false;  // said once
  for (;;) {
    if (cut_asked || hold_asked) {
      const char* why = hold_asked ? " cut hold" : " cut";
      for (RelayLink& l : links) CloseLink(l, why);
      links.clear();
      if (hold_asked) {
        held = true;
        if (listener >= 0) close(listener);
        listener = -1;
      } else {
        printf("open t=%.6f\n", Now());
      }
      cut_asked = hold_asked = 0;
    }
    if (open_asked) {
      held = false;
      open_asked = 0;
    }
    if (count_asked) {
      for (const RelayLink& l : links) SayLink("link", l, "");
      printf("counted t=%.6f\n", Now());
      count_asked = 0;
    }
    // A closed port opens again once nothing holds it and the upstream
    // listens.
    if (listener < 0 && !held && Listening(upstream_port)) {
      listener = ListenAt(port);
      if (listener >= 0) {
        printf("open t=%.6f\n", Now());
        bind_failed = false;
      } else if (!bind_failed) {
        fprintf(stderr, "relay: cannot listen on port %d again (%s); "
                "trying every 5 ms\n", port, strerror(errno));
        bind_failed = true;
      }
    }

    std::vector<struct pollfd> waits;
    if (listener >= 0) waits.push_back({listener, POLLIN, 0});
    for (const RelayLink& l : links) {
      short to_client = static_cast<short>(
          (l.up.Empty() ? POLLIN : 0) | (l.down.Empty() ? 0 : POLLOUT));
      short to_upstream = static_cast<short>(
          (l.down.Empty() && !l.upstream_ended ? POLLIN : 0) |
          (l.up.Empty() ? 0 : POLLOUT));
      waits.push_back({l.client, to_client, 0});
      waits.push_back({l.upstream, to_upstream, 0});
    }
    struct timespec step = {0, 5 * 1000 * 1000};
    int ready = ppoll(waits.data(), waits.size(),
                      listener < 0 && !held ? &step : nullptr, &during_wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "relay: poll failed: %s\n", strerror(errno));
      return -1;
    }
    // The links polled this round: those accepted below wait for the next.
    size_t polled = links.size();
    size_t w = 0;
    if (listener >= 0) {
      if (waits[w++].revents & POLLIN) {
        int client = accept4(listener, nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
          double since = Now();
          int up = Connect(upstream);
          if (up < 0) {
            // Its master is away: so is the relay, until it is back.
            printf("refused t=%.6f\n", since);
            close(client);
            close(listener);
            listener = -1;
          } else {
            fcntl(up, F_SETFL, fcntl(up, F_GETFL) | O_NONBLOCK);
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            RelayLink l;
            l.n = next_link++;
            l.since = since;
            l.client = client;
            l.upstream = up;
            links.push_back(std::move(l));
          }
        }
      }
    }
    auto it = links.begin();
    for (size_t k = 0; k < polled; k++, w += 2) {
      RelayLink& l = *it;
      short client_events = waits[w].revents;
      short upstream_events = waits[w + 1].revents;
      bool alive = true;
      if (upstream_events & (POLLIN | POLLHUP | POLLERR))
        if (!Fill(l.upstream, l.down)) l.upstream_ended = true;
      if (client_events & (POLLIN | POLLHUP | POLLERR))
        alive = Fill(l.client, l.up);
      if (alive) alive = Drain(l.client, l.down) && Drain(l.upstream, l.up);
      // What the upstream sent before its end reaches the client first.
      if (alive && l.upstream_ended && l.down.Empty()) alive = false;
      if (!alive) {
        CloseLink(l, "");
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace regbench
