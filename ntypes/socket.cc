/*
 * Wraps one descriptor and turns system calls into int answers, with the reason for a failure kept
 * as a code in the object. A descriptor is made late: connecting, binding or choosing a blocking
 * mode creates one when fd is negative. Raw reads and writes pass through Transfer, which may wait
 * for readiness, makes one call and hands its result to TranslateError; the Write family repeats
 * raw writes until all is sent when the socket is blocking. The blocking field holds the mode the
 * caller asked for, outlives Close and decides how the next descriptor is made, so it has to stay
 * in step with the descriptor.
 */
#include "ntypes/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntypes/fatal.h"
#include "ntypes/ntime.h"

Boolean Socket::NAGLE_INHERITED = 0;
Boolean Socket::inherit_nonblock = 0;
// When set, listening sockets are made non-blocking with O_NONBLOCK through fcntl instead of
// FIONBIO; SetMode, Bind and Adopt consult it.
Boolean Socket::nonblock_by_fcntl = 0;

// Sizes beyond INT_MAX are cut so that every count fits the int answers.
static unsigned Clamp(unsigned size) {
  // The comparison is made in unsigned, so a size such as 3000000000 becomes INT_MAX rather than
  // turning negative.
  return size > static_cast<unsigned>(INT_MAX) ? INT_MAX : size;
}

// send and sendmsg with MSG_NOSIGNAL, so that a vanished peer is a failed
// call instead of a SIGPIPE that ends the process; descriptors that are not
// sockets (a socket can wrap any descriptor) fall back to write and writev.
static ssize_t SendBytes(int fd, const void* data, size_t size) {
  ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) sent = write(fd, data, size);
  return sent;
}

// The const_cast is needed because msghdr has no const form of its vector; sendmsg does not change
// the entries.
static ssize_t SendVector(int fd, const iovec* vector, int count) {
  struct msghdr message = {};
  message.msg_iov = const_cast<iovec*>(vector);
  message.msg_iovlen = count;
  ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) sent = writev(fd, vector, count);
  return sent;
}

// The mode belongs to the open socket, not to the descriptor number, so duplicates of fd see the
// change too.
static int SetFionbio(int fd, int on) { return ioctl(fd, FIONBIO, &on); }

// A negative fd means no descriptor yet. A descriptor passed in is owned from here on, and it is
// taken to be in blocking mode without being asked.
Socket::Socket(proto protocol, int fd)
    : address(),
      read_timeout(0),
      write_timeout(0),
      fd(fd),
      blocking(1),
      listening(0),
      error(0),
      protocol(protocol) {}

Socket::~Socket() {
  if (fd >= 0) Close();
}

int Socket::Create() { return Create(0); }

int Socket::Create(Boolean ipv6) {
  ASSERT(fd < 0, "socket");
  int domain = ipv6 ? AF_INET6 : AF_INET;
  // A socket that was non-blocking when it was closed is non-blocking again
  // with its next descriptor.
  int flags = SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
  if (protocol == proto_udp)
    fd = socket(domain, SOCK_DGRAM | flags, 0);
  else
    fd = socket(domain, SOCK_STREAM | flags, IPPROTO_TCP);
  if (fd < 0) {
    // Other methods test for a negative fd, so a failed creation leaves the object as if it was
    // never opened and a later call may try again.
    fd = -1;
    return Fail(ErrTran(errno));
  }
  return 0;
}

// Changes the descriptor first and the blocking field after success, so a failed call leaves the
// recorded mode as it was. Going back to blocking uses FIONBIO whatever nonblock_by_fcntl says.
int Socket::SetMode(Boolean want_blocking) {
  int rc;
  if (nonblock_by_fcntl && listening && !want_blocking) {
    int flags = fcntl(fd, F_GETFL);
    rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  } else {
    rc = SetFionbio(fd, want_blocking ? 0 : 1);
  }
  if (rc < 0) return Fail(ErrTran(errno));
  blocking = want_blocking;
  return 0;
}

// With no descriptor yet, Create makes an IPv4 one in the recorded mode. If that mode is already
// non-blocking, SOCK_NONBLOCK has done the work and no further call is needed.
int Socket::NonBlock() {
  if (fd < 0 && Create() < 0) return -1;
  if (!blocking) return 0;
  return SetMode(0);
}

int Socket::Block() {
  if (fd < 0 && Create() < 0) return -1;
  if (blocking) return 0;
  return SetMode(1);
}

// A connect cut short by a signal goes on in the background; calling
// connect again would only answer EALREADY. A blocking socket waits for the
// outcome here; a non-blocking one reports the connection as under way.
static int FinishInterruptedConnect(int fd, Boolean blocking) {
  if (!blocking) {
    errno = EINPROGRESS;
    return -1;
  }
  // The wait has no time limit; a further signal just restarts it.
  struct pollfd wait = {fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&wait, 1, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  // Writable means that the attempt ended, not that it succeeded. SO_ERROR holds the outcome, and
  // putting it into errno lets Connect treat it like a direct failure of connect.
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) < 0) return -1;
  if (failure != 0) {
    errno = failure;
    return -1;
  }
  return 0;
}

namespace {

// The socket address of address:port, IPv4 or IPv6 by the address; answers
// its length.
socklen_t FillAddress(const IPAddr& address, int port,
                      struct sockaddr_storage& into) {
  // Clearing the whole storage leaves the IPv6 flow label and scope id zero, which the code below
  // does not set.
  memset(&into, 0, sizeof into);
  if (address.IsV6()) {
    struct sockaddr_in6* six = reinterpret_cast<struct sockaddr_in6*>(&into);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<uint16_t>(port));
    address.GetBytes(six->sin6_addr.s6_addr);
    return sizeof *six;
  }
  struct sockaddr_in* four = reinterpret_cast<struct sockaddr_in*>(&into);
  four->sin_family = AF_INET;
  four->sin_port = htons(static_cast<uint16_t>(port));
  // There is no htonl here: GetShort must already give the address in network byte order, unlike
  // the port, which is converted.
  four->sin_addr.s_addr = address.GetShort();
  return sizeof *four;
}

// The address and port of a socket address; a v4-mapped IPv6 address comes
// back as its IPv4 address.
IPAddr ReadAddress(const struct sockaddr_storage& from, int* port) {
  if (from.ss_family == AF_INET6) {
    const struct sockaddr_in6* six =
        reinterpret_cast<const struct sockaddr_in6*>(&from);
    // The port is optional: callers that want just the address pass null.
    if (port != nullptr) *port = ntohs(six->sin6_port);
    return IPAddr::FromV6(six->sin6_addr.s6_addr);
  }
  const struct sockaddr_in* four =
      reinterpret_cast<const struct sockaddr_in*>(&from);
  if (port != nullptr) *port = ntohs(four->sin_port);
  return IPAddr(static_cast<unsigned>(four->sin_addr.s_addr));
}

// Returns -1 when the query fails, as for a descriptor that is not a socket. That matches neither
// family, so CreateFor then replaces the descriptor.
int DomainOf(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) < 0) return -1;
  return domain;
}

}  // namespace

// Leaves fd open in the family of address. A replacement keeps the protocol and the blocking mode,
// but options set on the earlier descriptor, such as buffer sizes, are gone.
int Socket::CreateFor(const IPAddr& address) {
  int want = address.IsV6() ? AF_INET6 : AF_INET;
  // A descriptor made ahead (NonBlock, Block) is IPv4; an IPv6 address
  // needs one of its own family.
  if (fd >= 0 && DomainOf(fd) != want) Close();
  if (fd < 0 && Create(address.IsV6()) < 0) return -1;
  return 0;
}

// Returns 0 both for a finished connection and for one still under way on a non-blocking socket;
// in the second case error is error_in_progress and the caller has to wait for the outcome. Any
// other failure closes the descriptor.
int Socket::Connect(IPAddr to, int port) {
  if (CreateFor(to) < 0) return -1;
  listening = 0;
  struct sockaddr_storage peer;
  socklen_t peer_length = FillAddress(to, port, peer);
  int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&peer), peer_length);
  if (rc < 0 && errno == EINTR) rc = FinishInterruptedConnect(fd, blocking);
  if (rc == 0) return 0;
  // Translated before Close, which can overwrite errno; Fail comes after it because Close may
  // report a failure of its own.
  int code = ErrTran(errno);
  if (code == error_in_progress) {
    error = code;
    return 0;
  }
  Close();
  return Fail(code);
}

// Bounds the handshake of a blocking socket to the given seconds. With seconds at zero or below,
// or on a non-blocking socket, it is a plain Connect without a limit. Running out of time closes
// the descriptor and reports error_timeout.
int Socket::ConnectWithin(IPAddr to, int port, int seconds) {
  if (seconds <= 0 || !blocking) return Connect(to, port);
  if (CreateFor(to) < 0) return -1;
  listening = 0;
  // The descriptor alone goes non-blocking for the handshake; the object
  // stays blocking, as its caller asked.
  SetFionbio(fd, 1);
  struct sockaddr_storage peer;
  socklen_t peer_length = FillAddress(to, port, peer);
  int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&peer), peer_length);
  // EINTR is handled like EINPROGRESS below, since an interrupted connect carries on by itself.
  int failure = rc == 0 ? 0 : errno;
  if (failure == EINPROGRESS || failure == EINTR) {
    long long start = Time::MonotonicMs();
    long long left_ms = seconds * 1000LL;
    struct pollfd wait = {fd, POLLOUT, 0};
    for (;;) {
      rc = poll(&wait, 1, static_cast<int>(left_ms));
      if (rc >= 0 || errno != EINTR) break;
      // A signal must not restart the full wait. With a limit of 5 seconds and a signal after 1200
      // ms, 5000 - 1200 leaves 3800 ms for the next poll. The monotonic clock keeps changes of the
      // system time out of this.
      left_ms = seconds * 1000LL - (Time::MonotonicMs() - start);
      if (left_ms < 0) left_ms = 0;
    }
    if (rc == 0) {
      Close();
      return Fail(error_timeout);
    }
    // If poll itself failed, this is the error reported. If it found the socket ready, SO_ERROR
    // replaces the value, and 0 there means connected.
    failure = errno;
    if (rc > 0) {
      socklen_t length = sizeof failure;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) < 0)
        failure = errno;
    }
  }
  if (failure != 0) {
    int code = ErrTran(failure);
    Close();
    return Fail(code);
  }
  // The object still says blocking, so the descriptor has to return to that mode before anyone
  // reads or writes.
  SetFionbio(fd, 0);
  return 0;
}

// Port is read and written: 0 lets the system choose, and the chosen number is stored back. Unlike
// Connect, a failure in bind or listen leaves the descriptor open until Close or the destructor.
int Socket::Bind(int& port, int backlog, IPAddr on) {
  ASSERT(protocol == proto_tcp, "socket");
  if (CreateFor(on) < 0) return -1;
  listening = 1;
  // Has to precede bind to have effect there: it lets a restarted server take its port while old
  // connections still linger in TIME_WAIT.
  SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
  // On the IPv6 any-address the listener is dual-stack: IPv4 clients reach
  // it too, as v4-mapped peers, whatever the system's default.
  if (on.IsV6()) SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // On Linux accepted connections inherit this from the listener, so it need not be set on each.
  SetOption(SOL_SOCKET, SO_KEEPALIVE, 1);
  if (nonblock_by_fcntl && !blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  struct sockaddr_storage local;
  socklen_t local_length = FillAddress(on, port, local);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), local_length) < 0)
    return Fail(ErrTran(errno));
  if (port == 0) {
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) < 0)
      return Fail(ErrTran(errno));
    ReadAddress(local, &port);
  }
  if (listen(fd, backlog) < 0) return Fail(ErrTran(errno));
  return 0;
}

// Takes over a socket that is already listening, if it is a stream socket of the right family,
// bound to address and port; port 0 accepts any port and receives the actual one. The checks come
// before any change, so on -1 this object is untouched and the caller still owns listening_fd.
int Socket::Adopt(int listening_fd, int& port, IPAddr address) {
  ASSERT(fd < 0 && protocol == proto_tcp, "socket");
  int accepting = 0, domain = 0, type = 0;
  socklen_t size = sizeof accepting;
  if (getsockopt(listening_fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting,
                 &size) < 0 || !accepting)
    return -1;
  // The size is both input and output of getsockopt, so it is set again before each query.
  size = sizeof domain;
  if (getsockopt(listening_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) < 0 ||
      domain != (address.IsV6() ? AF_INET6 : AF_INET))
    return -1;
  size = sizeof type;
  if (getsockopt(listening_fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0 ||
      type != SOCK_STREAM)
    return -1;
  struct sockaddr_storage local = {};
  socklen_t length = sizeof local;
  if (getsockname(listening_fd, reinterpret_cast<struct sockaddr*>(&local),
                  &length) < 0)
    return -1;
  int bound = 0;
  IPAddr on = ReadAddress(local, &bound);
  if ((port != 0 && bound != port) || on != address) return -1;
  fd = listening_fd;
  listening = 1;
  port = bound;
  if (nonblock_by_fcntl && !blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // Ors the flag into those present; the descriptor then does not leak into a program started by
  // exec.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return 0;
}

// Fills into when given, else a new Socket that the caller must delete. A reused object keeps its
// timeouts, and its old connection is closed after the accept succeeded, so a failed accept leaves
// it intact.
Socket* Socket::Accept(Socket* into) {
  ASSERT(fd >= 0, "socket");
  struct sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  int accepted = accept4(fd, reinterpret_cast<struct sockaddr*>(&peer),
                         &length, SOCK_CLOEXEC);
  if (accepted < 0) {
    Fail(ErrTran(errno));
    return nullptr;
  }
  Socket* connection = into;
  if (connection == nullptr)
    connection = new Socket(proto_tcp, -1);
  else if (connection->fd >= 0)
    connection->Close();
  connection->fd = accepted;
  connection->address = ReadAddress(peer, nullptr);
  connection->blocking = 1;
  connection->listening = 0;
  connection->error = 0;
  if (inherit_nonblock) connection->blocking = blocking;
  return connection;
}

int Socket::Close() {
  if (fd < 0) return -1;
  // Shutdown acts on the socket itself, so listening stops even if another process holds a
  // duplicate of the descriptor, which close alone would not achieve.
  if (listening) shutdown(fd, SHUT_RDWR);
  // The descriptor is released whatever close answers, also after EINTR:
  // closing the number again could hit a descriptor opened since.
  int rc = close(fd);
  fd = -1;
  if (rc < 0 && errno != EINTR) return Fail(ErrTran(errno));
  return 0;
}

// Returns 1 when ready, 0 when a signal cut the wait short, with error set to error_interrupted,
// and otherwise the result of Fail. The timeout is in seconds.
int Socket::WaitReady(TransferType kind, int timeout) {
  short wanted = kind == transfer_read ? POLLIN : POLLOUT;
  struct pollfd wait = {fd, wanted, 0};
  // Poll takes milliseconds in an int: 2147483 seconds still fit when multiplied by 1000, while
  // 2147484 would overflow and are cut to INT_MAX.
  int limit = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
  int rc = poll(&wait, 1, limit);
  if (rc < 0) {
    if (errno == EINTR) {
      error = error_interrupted;
      return 0;
    }
    return Fail(error_other);
  }
  if (rc == 0) return Fail(error_timeout);
  // A hang-up with data still to read has POLLIN set as well and passes, so the remaining bytes
  // can be read; a hang-up alone is an error.
  if ((wait.revents & POLLERR) || !(wait.revents & wanted))
    return Fail(error_other);
  return 1;
}

// Every raw transfer: a blocking socket with a timeout for this direction
// waits for readiness first, then makes its one call in non-blocking mode so
// that the call itself never waits.
template <typename Call>
int Socket::Transfer(TransferType kind, Call call) {
  if (fd < 0) return -1;
  int timeout = kind == transfer_read ? read_timeout : write_timeout;
  if (!blocking || timeout <= 0)
    return TranslateError(kind, static_cast<int>(call()));
  int ready = WaitReady(kind, timeout);
  // An interrupted wait is handed on as 0 bytes moved, which the blocking write loops take as a
  // reason to try again.
  if (ready <= 0) return ready;
  SetFionbio(fd, 1);
  int result = static_cast<int>(call());
  // Restoring the mode may change errno, which TranslateError reads to explain a failed call.
  int saved = errno;
  SetFionbio(fd, 0);
  errno = saved;
  return TranslateError(kind, result);
}

int Socket::RawRead(unsigned char* buffer, unsigned size) {
  // Asking for nothing is not the end of the stream.
  if (size == 0) return fd < 0 ? -1 : 0;
  size = Clamp(size);
  return Transfer(transfer_read, [&] { return read(fd, buffer, size); });
}

int Socket::RawReadV2(unsigned char* first, unsigned first_size,
                      unsigned char* second, unsigned second_size) {
  iovec vector[2] = {{first, first_size}, {second, second_size}};
  return RawReadV(vector, 2);
}

// With no room in the vector, readv would return 0, which TranslateError would report as a closed
// connection; hence the early return.
int Socket::RawReadV(const iovec* vector, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += vector[i].iov_len;
  if (total == 0) return fd < 0 ? -1 : 0;
  return Transfer(transfer_read, [&] { return readv(fd, vector, count); });
}

// One attempt, which may send less than size. Callers that need everything sent use Write.
int Socket::RawWrite(const unsigned char* data, unsigned size) {
  size = Clamp(size);
  return Transfer(transfer_write, [&] { return SendBytes(fd, data, size); });
}

int Socket::RawWriteV2(const unsigned char* first, unsigned first_size,
                       const unsigned char* second, unsigned second_size) {
  iovec vector[2] = {{const_cast<unsigned char*>(first), first_size},
                     {const_cast<unsigned char*>(second), second_size}};
  return RawWriteV(vector, 2);
}

int Socket::RawWriteV(const iovec* vector, int count) {
  return Transfer(transfer_write,
                  [&] { return SendVector(fd, vector, count); });
}

// On a blocking socket, sends everything or returns -1, without telling how much went out before
// the failure. The write timeout applies to each turn of the loop, not to the whole. On a
// non-blocking socket this is one attempt, and the caller must keep what was not taken.
int Socket::Write(const unsigned char* data, unsigned size) {
  if (!blocking) return RawWrite(data, size);
  unsigned done = 0;
  while (done < size) {
    int sent = RawWrite(data + done, size - done);
    if (sent < 0) return -1;
    done += sent;
  }
  return static_cast<int>(done);
}

int Socket::Write(const StringBase& text) {
  return Write(text.TouChars(), text.Len());
}

// Both buffers are offered together until the first is gone, then the rest of the second goes
// alone. With sizes 10 and 20 and a first send of 15 bytes, second_done starts at 5 and 15 bytes
// remain.
int Socket::WriteV2(const unsigned char* first, unsigned first_size,
                    const unsigned char* second, unsigned second_size) {
  if (!blocking) return RawWriteV2(first, first_size, second, second_size);
  unsigned done = 0;
  while (done < first_size) {
    int sent = RawWriteV2(first + done, first_size - done, second, second_size);
    if (sent < 0) return -1;
    done += sent;
  }
  // What went beyond the first buffer came from the second.
  unsigned second_done = done - first_size;
  while (second_done < second_size) {
    int sent = RawWrite(second + second_done, second_size - second_done);
    if (sent < 0) return -1;
    second_done += sent;
  }
  return static_cast<int>(first_size + second_size);
}

int Socket::WriteV2(const StringBase& first, const StringBase& second) {
  return WriteV2(first.TouChars(), first.Len(), second.TouChars(), second.Len());
}

int Socket::WriteV(const iovec* vector, int count) {
  // Entries past MAX_WRITEV are not sent. The result counts just the bytes of the entries taken,
  // so the caller can tell from it.
  if (count > MAX_WRITEV) count = MAX_WRITEV;
  if (count < 0) count = 0;
  if (!blocking) return RawWriteV(vector, count);
  // A copy, because the entries are advanced after partial writes and the caller's vector is
  // const.
  iovec rest[MAX_WRITEV];
  size_t total = 0;
  for (int i = 0; i < count; i++) {
    rest[i] = vector[i];
    total += vector[i].iov_len;
  }
  int first = 0;
  size_t done = 0;
  // While bytes remain, some entry from first on is not empty, which is what ends the skipping of
  // empty ones inside the array.
  while (done < total) {
    while (rest[first].iov_len == 0) first++;
    int sent = RawWriteV(rest + first, count - first);
    if (sent < 0) return -1;
    done += sent;
    // Continue where this write stopped.
    size_t left = static_cast<size_t>(sent);
    // With entries of 4 and 6 bytes and 7 sent, the first step uses up the 4, and the second moves
    // the next entry on by 3, leaving 3.
    while (left > 0) {
      size_t step = left < rest[first].iov_len ? left : rest[first].iov_len;
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + step;
      rest[first].iov_len -= step;
      left -= step;
      // Moves on just while sent bytes are left to account for, so first does not run past the
      // last entry when the final byte is done.
      if (rest[first].iov_len == 0 && left > 0) first++;
    }
  }
  return static_cast<int>(done);
}

// Appends at most max bytes in one read and returns 0, not the count; the caller sees the amount
// by the growth of text. Nothing may have been added, after a signal or on a non-blocking socket
// without data. The end of the stream is -1.
int Socket::ReadString(String& text, int max) {
  if (max <= 0) return fd < 0 ? -1 : 0;
  // Room must be made before TailRoom is asked for, since the read writes straight into the
  // string's buffer.
  text.EnsureFreeOnEnd(static_cast<unsigned>(max));
  int got = RawRead(text.TailRoom(), static_cast<unsigned>(max));
  if (got < 0) return -1;
  if (got > 0) text.Extend(static_cast<unsigned>(got));
  return 0;
}

// Maps errno values to the error codes of this class; those not listed, a refused connection for
// example, become error_other.
int Socket::ErrTran(unsigned error_number) {
  switch (error_number) {
    case EINTR: return error_interrupted;
    case EINPROGRESS: return error_in_progress;
    case EAGAIN: return error_would_block;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return error_would_block;
#endif
    case EMFILE:
    case ENFILE: return error_no_descriptor;
    case ENODATA: return error_closed;
    default: return error_other;
  }
}

// Turns the result of one call into the answer of the raw methods. A read of 0 bytes is the end of
// the stream and fails with error_closed. An interruption, or a non-blocking call that would have
// to wait, gives 0 with error set, so a caller that gets 0 looks at error for the reason. It must
// run before anything else changes errno.
int Socket::TranslateError(TransferType kind, int result) {
  if (kind != transfer_read && kind != transfer_write) return Fail(error_other);
  if (kind == transfer_read && result == 0) return Fail(error_closed);
  if (result >= 0) return result;
  error = ErrTran(errno);
  if (error == error_would_block && !blocking) return 0;
  if (error == error_interrupted) return 0;
  return -1;
}

// Asks the system for a peer address, so a connection still being set up counts as not connected.
Boolean Socket::IsConnected() {
  if (fd < 0) return 0;
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0
             ? 1 : 0;
}

// Gives a default IPAddr when there is no descriptor or the query fails.
IPAddr Socket::GetSockName() {
  struct sockaddr_storage local = {};
  socklen_t length = sizeof local;
  if (fd < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) < 0)
    return IPAddr();
  return ReadAddress(local, nullptr);
}

int Socket::SetOption(int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) < 0)
    return Fail(ErrTran(errno));
  return 0;
}

// Returns -1 on failure and leaves error alone, unlike SetOption.
int Socket::GetOption(int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (fd < 0 || getsockopt(fd, level, name, &value, &length) < 0) return -1;
  return value;
}

int Socket::SetReadBuffSize(int bytes) {
  ASSERT(fd >= 0, "socket");
  return SetOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket::SetWriteBuffSize(int bytes) {
  ASSERT(fd >= 0, "socket");
  return SetOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

// Exactly 1 switches the option on; any other value switches it off. SetReuseAddr and Nagle
// compare in the same way.
int Socket::SetKeepAlive(Boolean on) {
  ASSERT(fd >= 0, "socket");
  return SetOption(SOL_SOCKET, SO_KEEPALIVE, on == 1 ? 1 : 0);
}

int Socket::SetReuseAddr(Boolean on) {
  ASSERT(fd >= 0, "socket");
  return SetOption(SOL_SOCKET, SO_REUSEADDR, on == 1 ? 1 : 0);
}

// The sense is reversed: TCP_NODELAY turns Nagle's algorithm off, so Nagle(1) sets the option to
// 0. Without a descriptor the answer is -1, not a failed assertion.
int Socket::Nagle(Boolean on) {
  if (fd < 0) return -1;
  return SetOption(IPPROTO_TCP, TCP_NODELAY, on == 1 ? 0 : 1);
}

// Linux doubles the size it is given for its own bookkeeping, so the value read back normally
// differs from the one set.
int Socket::GetReadBuffSize() { return GetOption(SOL_SOCKET, SO_RCVBUF); }
int Socket::GetWriteBuffSize() { return GetOption(SOL_SOCKET, SO_SNDBUF); }

int SocketStartup() { return 0; }
int SocketShutdown() { return 0; }
