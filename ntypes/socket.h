#ifndef NTYPES_SOCKET_H
#define NTYPES_SOCKET_H

#include <sys/uio.h>

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// A TCP (or UDP) socket: one descriptor with cached state, a thin layer over
// the POSIX calls. It remembers the descriptor's blocking mode, turns errno
// into the short list of codes below, and can bound a read or write on a
// blocking socket by a timeout without the transfer call itself ever
// blocking. It keeps no buffer of its own: reads and writes go straight to
// the descriptor.
//
// The object exists before its descriptor and outlives it: Create (directly
// or through Connect, Bind, NonBlock or Block) makes one, the constructor or
// Accept hands one in, Close ends it and leaves the object reusable, and the
// destructor closes a descriptor that is still open. The blocking mode
// survives a close and is applied to the next descriptor.
//
// Every descriptor made here is close-on-exec, so a daemon that re-executes
// itself keeps none of its old sockets.
//
// Failures answer -1 (null for Accept) and leave their code in GetError();
// nothing is printed. Writes never raise SIGPIPE: a peer that has gone
// away is an ordinary failure.
//
// Error codes (GetError):
//   0  other failure           3  would block (EAGAIN, EWOULDBLOCK)
//   1  end of stream; ENODATA  4  interrupted (EINTR)
//   2  connect under way       5  timeout ran out
//                              6  no descriptor left (EMFILE, ENFILE)
class Socket {
 public:
  enum proto { proto_tcp = 0, proto_udp = 1 };
  enum TransferType { transfer_read = 0, transfer_write = 1 };

  enum {
    error_other = 0,
    error_closed = 1,
    error_in_progress = 2,
    error_would_block = 3,
    error_interrupted = 4,
    error_timeout = 5,
    error_no_descriptor = 6,
  };

  // A socket of that protocol around an existing descriptor, or around none
  // with -1: blocking, no timeouts, not listening, no error, address 0.
  explicit Socket(proto protocol = proto_tcp, int fd = -1);
  // Closes the descriptor if there is one.
  virtual ~Socket();

  // Makes the descriptor, in the mode the blocking member asks for.
  // Requires: no descriptor yet (fatal assertion "socket" otherwise).
  int Create();
  // The same, of the IPv6 family when ipv6 is set.
  int Create(Boolean ipv6);

  // Switch the mode, making the descriptor first when there is none.
  int NonBlock();
  int Block();

  // Connects to address:port, over IPv6 when the address is one (a
  // descriptor made ahead of the other family is replaced). Answers 0 when
  // connected, or, on a non-blocking socket, when the connection is under
  // way (code 2). On
  // failure the descriptor is closed, so a new attempt makes a new one.
  virtual int Connect(IPAddr address, int port);
  // Connects a blocking socket as Connect does, waiting at most `seconds`
  // for the connection to be made (no limit when 0): a peer that never
  // answers the handshake fails with code 5 instead of holding the caller
  // for the system's minutes of retries. On failure the descriptor is
  // closed. The socket is blocking again afterwards.
  int ConnectWithin(IPAddr address, int port, int seconds);

  // Binds to address:port with SO_REUSEADDR and SO_KEEPALIVE and listens
  // with the backlog; on an IPv6 address the socket is IPv6, and on :: it
  // takes IPv4 clients too (as v4-mapped peers). With port 0 the system
  // picks the port and `port` is set to it. On failure the descriptor stays
  // open.
  // Requires: a TCP socket (fatal assertion "socket" otherwise).
  int Bind(int& port, int backlog, IPAddr address);

  // Takes over `listening_fd`, a TCP socket that listens already (one an
  // earlier program of this process left open across its exec), in place
  // of binding: `port` is set to its port. Answers 0, or -1, taking
  // nothing, when the descriptor is no listening TCP socket of the
  // address's family, or
  // listens on another port than a nonzero `port` or another address than
  // `address` (IPADDR_ANY: every address).
  // Requires: no descriptor yet (fatal assertion "socket" otherwise).
  int Adopt(int listening_fd, int& port, IPAddr address);

  // Takes one connection off this listening socket: into `into` when given
  // (closing any descriptor it still had), else into a new Socket that the
  // caller owns. The new socket is blocking and its address is the peer's.
  // Answers null on failure, with the code in this socket.
  // Requires: a descriptor (fatal assertion "socket" otherwise).
  virtual Socket* Accept(Socket* into);

  // Closes the descriptor (a listening socket is shut down first). Answers
  // -1 when there is none.
  virtual int Close();

  // Bytes held in this object's own buffers; a plain socket has none.
  // Bytes buffered in are announced by no readiness of the descriptor: a
  // reader that stops while some are left must read again without
  // waiting.
  virtual int BufferedInData() { return 0; }
  virtual int BufferedOutData() { return 0; }
  // Whether the transfer that could not go on waits for write readiness
  // rather than for the kind of its own: a TLS read may have to send
  // first. Never for a plain socket.
  virtual Boolean WantsWrite() const { return 0; }
  // Whether the bytes are encrypted on the wire (ntypes/tlssocket.h), so
  // that only this object may write to the descriptor.
  virtual Boolean Encrypted() const { return 0; }

  // One transfer. Answers the number of bytes moved; 0 when nothing could be
  // moved without blocking on a non-blocking socket (code 3) or the call was
  // interrupted (code 4); -1 on failure, at the end of the stream (reads,
  // code 1), or when the timeout of a blocking socket ran out (code 5).
  // The V2 forms move two buffers with one call, the V forms an array.
  virtual int RawRead(unsigned char* buffer, unsigned size);
  virtual int RawReadV2(unsigned char* first, unsigned first_size,
                        unsigned char* second, unsigned second_size);
  virtual int RawReadV(const iovec* vector, int count);
  virtual int RawWrite(const unsigned char* data, unsigned size);
  virtual int RawWriteV2(const unsigned char* first, unsigned first_size,
                         const unsigned char* second, unsigned second_size);
  virtual int RawWriteV(const iovec* vector, int count);

  // The raw reads, through the virtual slots.
  int Read(unsigned char* buffer, unsigned size) { return RawRead(buffer, size); }
  int ReadV2(unsigned char* first, unsigned first_size, unsigned char* second,
             unsigned second_size) {
    return RawReadV2(first, first_size, second, second_size);
  }
  int ReadV(const iovec* vector, int count) { return RawReadV(vector, count); }

  // Whole writes. A blocking socket writes everything and answers the total,
  // or -1: never a partial count. A non-blocking socket makes one attempt
  // and answers what it wrote (possibly 0). WriteV takes at most
  // MAX_WRITEV buffers; more are ignored.
  int Write(const unsigned char* data, unsigned size);
  int Write(const StringBase& text);
  int WriteV2(const unsigned char* first, unsigned first_size,
              const unsigned char* second, unsigned second_size);
  int WriteV2(const StringBase& first, const StringBase& second);
  int WriteV(const iovec* vector, int count);
  static const int MAX_WRITEV = 16;

  // Appends up to max bytes read from the socket to text, straight into its
  // buffer. Answers -1 when the read answered -1 (failure, end of stream,
  // timeout), else 0, also when nothing arrived.
  int ReadString(String& text, int max);

  // The code for an errno value.
  int ErrTran(unsigned error_number);

  // Reads the result of a transfer call of the given kind, storing a code:
  // a read of 0 is the end of the stream (-1, code 1); other counts pass
  // through; -1 passes as 0 when the call would have blocked on a
  // non-blocking socket or was interrupted, else as -1.
  int TranslateError(TransferType kind, int result);

  // Whether the descriptor has a peer.
  Boolean IsConnected();
  // The local address.
  IPAddr GetSockName();

  int GetFD() const { return fd; }
  int GetError() const { return error; }
  Boolean IsBlocking() const { return blocking; }
  Boolean IsListening() const { return listening; }
  // Forgets the descriptor without closing it, for a caller that has handed
  // it on.
  void SetInvalid() { fd = -1; }

  // Socket options. The setters answer 0 or -1.
  // Requires: a descriptor (fatal assertion "socket" otherwise).
  int SetReadBuffSize(int bytes);
  int SetWriteBuffSize(int bytes);
  int SetKeepAlive(Boolean on);
  int SetReuseAddr(Boolean on);
  // Nagle(0) sets TCP_NODELAY, Nagle(1) clears it.
  int Nagle(Boolean on);
  // The buffer sizes, or -1 when they cannot be read.
  int GetReadBuffSize();
  int GetWriteBuffSize();

  // Set by SocketOptimize: whether an accepted socket has TCP_NODELAY set
  // when its listener had it.
  static Boolean NAGLE_INHERITED;

  // The peer of an accepted socket; 0.0.0.0 otherwise.
  IPAddr address;
  // Seconds that a transfer on a blocking socket may wait; 0 is no limit.
  int read_timeout;
  int write_timeout;

 protected:
  // Stores code and answers -1.
  int Fail(int code) {
    error = code;
    return -1;
  }

  int fd;
  Boolean blocking;
  Boolean listening;
  int error;
  proto protocol;

 private:
  friend const char* SocketOptimize();

  // Set by SocketOptimize: accepted sockets take their listener's mode, and
  // (the fcntl case) listeners are put in non-blocking mode with fcntl.
  static Boolean inherit_nonblock;
  static Boolean nonblock_by_fcntl;

  int SetMode(Boolean want_blocking);
  int SetOption(int level, int name, int value);
  // Makes the descriptor for the address's family, replacing one of the
  // other family.
  int CreateFor(const IPAddr& address);
  int GetOption(int level, int name);
  // Waits until the descriptor is ready for the kind of transfer, for at most
  // the timeout. Answers 1 when ready, 0 when interrupted (code 4), -1 on
  // failure or timeout (codes 0 and 5).
  int WaitReady(TransferType kind, int timeout);
  template <typename Call>
  int Transfer(TransferType kind, Call call);

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// Nothing to set up or tear down on this system; both answer 0.
int SocketStartup();
int SocketShutdown();

// A start-up probe, run by neither program: finds out whether accepted
// sockets inherit their listener's non-blocking mode when it was set with
// ioctl(FIONBIO), or else with fcntl, and if so lets Accept rely on it.
// Answers "Can inherit non-block using ioctl(FIONBIO)", "Can inherit
// non-block using fcntl" or "No socket optimisations possible". Installs
// do-nothing handlers for SIGALRM and SIGPOLL. Fatal when the probe cannot
// run ("client connect", "Ioctl failed", "Unable to set handler for signal ").
const char* SocketOptimize();

#endif
