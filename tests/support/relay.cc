/*
 * Forwards bytes between loopback connections and a target port in one thread, which alone uses
 * the socket pairs until it is joined. Other threads steer it through atomics and write a byte to
 * the wake pipe to get it out of poll. Each round rebuilds the poll list, then handles a cut, a
 * new connection and waiting data, in that order.
 */
#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/daemon.h"

namespace norvtest {

namespace {

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies what one side has to the other; false when either end is done.
// Blocking writes: a test's peers read what they are sent.
bool Pump(int from, int to) {
  char buffer[65536];
  ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // A write may take only part: with n 1000 and 600 written, the next starts at offset 600 with
  // 400 left.
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buffer + off, static_cast<size_t>(n - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

Relay::Relay(int to) : target(to) {
  listener = ListenOnSomePort(&port);
  // No thread runs after a failure here; the destructor copes through its joinable and descriptor
  // checks.
  if (listener < 0 || pipe(wake) < 0) {
    port = 0;
    return;
  }
  thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
  // Set before the byte is written, so that the woken thread sees it. The join must come before
  // the loop over pairs, which the thread may still be changing.
  stopping = true;
  if (wake[1] >= 0) (void)!write(wake[1], "x", 1);
  if (thread.joinable()) thread.join();
  for (const Pair& p : pairs) {
    close(p.a);
    close(p.b);
  }
  if (listener >= 0) close(listener);
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
}

void Relay::Cut(bool hold) {
  // Set before cut, so a thread that sees the cut also refuses the peers that reconnect right
  // after it.
  held = hold;
  cut = true;
  (void)!write(wake[1], "x", 1);
  // Done once the thread has closed them.
  for (long long end = NowMs() + 10000; cut && NowMs() < end;) SleepMs(5);
}

void Relay::Open() { held = false; }

void Relay::Retarget(int to) { target = to; }

void Relay::Run() {
  while (!stopping) {
    std::vector<pollfd> watch;
    watch.push_back({wake[0], POLLIN, 0});
    watch.push_back({listener, POLLIN, 0});
    for (const Pair& p : pairs) {
      watch.push_back({p.a, POLLIN, 0});
      watch.push_back({p.b, POLLIN, 0});
    }
    if (poll(watch.data(), watch.size(), 1000) < 0 && errno != EINTR) return;
    if (watch[0].revents) {
      char drain[16];
      (void)!read(wake[0], drain, sizeof drain);
    }
    if (cut) {
      for (const Pair& p : pairs) {
        close(p.a);
        close(p.b);
      }
      pairs.clear();
      cut = false;
      // The poll list still names the closed descriptors, so it must be rebuilt before anything
      // else is read from it.
      continue;
    }
    // Pairs accepted below have no entry in this round's poll list; they are kept untouched until
    // the next.
    size_t polled = pairs.size();
    if (watch[1].revents & POLLIN) {
      int a = accept(listener, nullptr, nullptr);
      if (a >= 0) {
        int b = held ? -1 : ConnectTo(target);
        if (b < 0) {
          close(a);
        } else {
          pairs.push_back({a, b});
          accepted++;
        }
      }
    }
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); i++) {
      if (i >= polled) {
        kept.push_back(pairs[i]);
        continue;
      }
      // Entries 0 and 1 are the pipe and the listener, so pair 0 has entries 2 and 3, pair 1 has 4
      // and 5.
      const pollfd& wa = watch[2 + 2 * i];
      const pollfd& wb = watch[3 + 2 * i];
      bool alive = true;
      if (wa.revents) alive = Pump(pairs[i].a, pairs[i].b);
      if (alive && wb.revents) alive = Pump(pairs[i].b, pairs[i].a);
      if (alive) {
        kept.push_back(pairs[i]);
      } else {
        close(pairs[i].a);
        close(pairs[i].b);
      }
    }
    pairs.swap(kept);
  }
}

}  // namespace norvtest
