#include "ntypes/tlssocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ntypes/ntime.h"

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer closed: this one sends with MSG_NOSIGNAL, and reads
// and writes never wait (the socket waits, when it is blocking, in Step).
// The descriptor is the BIO's data.
int Descriptor(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(Descriptor(bio), data, static_cast<size_t>(size),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(Descriptor(bio), data, static_cast<size_t>(size),
                   MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int what, long, void*) {
  return what == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "norv socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// Why OpenSSL failed, from its error queue, which is emptied.
void AppendErrors(String& why) {
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!first) why += "; ";
    why += text;
    first = false;
  }
}

int SetFionbio(int fd, int on) { return ioctl(fd, FIONBIO, &on); }

}  // namespace

TlsContext* TlsContext::ForServer(const char* cert_file, const char* key_file,
                                  String& why) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    why = "cannot make a TLS context: ";
    AppendErrors(why);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The record buffers stay with their connection (about 34 KB each):
  // freeing and making them again at every record costs more than the
  // memory. Read-ahead takes a request's record with one read rather than
  // two (its header, then its body).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
    why = String("cannot read the TLS certificate ") + cert_file + ": ";
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) !=
             1) {
    why = String("cannot read the TLS key ") + key_file +
          ", or it is not the key of " + cert_file + ": ";
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    why = String("the TLS key ") + key_file + " is not the key of " +
          cert_file + ": ";
  } else {
    return new TlsContext(ctx, true);
  }
  AppendErrors(why);
  SSL_CTX_free(ctx);
  return nullptr;
}

TlsContext* TlsContext::ForClient(const char* ca_file, String& why) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    why = "cannot make a TLS context: ";
    AppendErrors(why);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
    why = String("cannot read the TLS authorities of ") + ca_file + ": ";
    AppendErrors(why);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return new TlsContext(ctx, false);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx); }

TlsSocket::TlsSocket(TlsContext* c, int descriptor)
    : Socket(proto_tcp, descriptor), context(c), ssl(nullptr),
      wants_write(0), shaken(0) {}

TlsSocket::~TlsSocket() { Close(); }

TlsSocket* TlsSocket::Wrap(Socket* plain, TlsContext* c) {
  TlsSocket* wrapped = new TlsSocket(c, plain->GetFD());
  wrapped->address = plain->address;
  wrapped->blocking = plain->IsBlocking();
  plain->SetInvalid();
  delete plain;
  return wrapped;
}

void TlsSocket::ExpectPeer(const StringBase& name) {
  peer_name.Left(0);
  peer_name += name;
}

int TlsSocket::Begin() {
  ssl = SSL_new(context->Get());
  if (ssl == nullptr) return -1;
  BIO* bio = BIO_new(Method());
  if (bio == nullptr) return -1;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (context->Server()) {
    SSL_set_accept_state(ssl);
    return 0;
  }
  SSL_set_connect_state(ssl);
  if (peer_name.Len() == 0) return 0;
  struct in6_addr numeric;
  if (inet_pton(AF_INET, peer_name.Chars(), &numeric) == 1 ||
      inet_pton(AF_INET6, peer_name.Chars(), &numeric) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer_name.Chars());
  } else {
    SSL_set_tlsext_host_name(ssl, peer_name.Chars());
    SSL_set1_host(ssl, peer_name.Chars());
  }
  return 0;
}

void TlsSocket::Failed(int code) {
  why.Left(0);
  if (code == SSL_ERROR_SSL && !context->Server()) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      why = "the server's certificate was refused: ";
      why += X509_verify_cert_error_string(verdict);
      ERR_clear_error();
      return;
    }
  }
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    why = errno != 0 ? String(strerror(errno))
                     : String("the peer ended the connection");
    return;
  }
  AppendErrors(why);
  if (why.Len() == 0) why = "TLS failure";
}

template <typename Call>
int TlsSocket::Step(TransferType kind, Call call) {
  if (fd < 0) return Fail(error_other);
  if (ssl == nullptr && Begin() < 0) {
    why = "cannot start TLS: ";
    AppendErrors(why);
    return Fail(error_other);
  }
  wants_write = 0;
  int timeout = kind == transfer_read ? read_timeout : write_timeout;
  long long deadline =
      timeout > 0 ? Time::MonotonicMs() + timeout * 1000LL : -1;
  // A blocking socket's descriptor is blocking: the calls are made
  // non-blocking, and the waits are these.
  if (blocking) SetFionbio(fd, 1);
  int result;
  for (;;) {
    // SSL_get_error reads the queue, which must hold nothing older; it is
    // emptied after every failure, so it is only looked at here.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    int n = call();
    if (n > 0) {
      result = n;
      break;
    }
    int code = SSL_get_error(ssl, n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      wants_write = code == SSL_ERROR_WANT_WRITE;
      if (!blocking) {
        error = error_would_block;
        result = 0;
        break;
      }
      int left = -1;
      if (deadline >= 0) {
        long long ms = deadline - Time::MonotonicMs();
        if (ms <= 0) {
          result = Fail(error_timeout);
          break;
        }
        left = static_cast<int>(ms);
      }
      struct pollfd wait = {fd, static_cast<short>(wants_write ? POLLOUT
                                                               : POLLIN),
                            0};
      if (poll(&wait, 1, left) < 0 && errno != EINTR) {
        result = Fail(error_other);
        break;
      }
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN ||
        (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
      why = "the peer ended the connection";
      result = Fail(error_closed);
      break;
    }
    Failed(code);
    result = Fail(error_other);
    break;
  }
  if (blocking) SetFionbio(fd, 0);
  return result;
}

int TlsSocket::Handshake() {
  if (context == nullptr || shaken) return 1;
  int n = Step(transfer_read, [&] { return SSL_do_handshake(ssl); });
  if (n > 0) shaken = 1;
  return n;
}

int TlsSocket::Close() {
  if (ssl != nullptr) {
    // The close_notify, when the socket takes it at once; the end of the
    // connection says the same to a peer that does not wait for it.
    if (shaken && fd >= 0) {
      SetFionbio(fd, 1);
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
    SSL_free(ssl);
    ssl = nullptr;
  }
  shaken = 0;
  wants_write = 0;
  return Socket::Close();
}

// Decrypted bytes, and with read-ahead the bytes of a record read and not
// yet decrypted: no readiness will announce either. Whether such a record
// is whole only decrypting it tells (a peek, which never waits); one only
// begun is announced by the rest of it arriving, and counts for nothing.
int TlsSocket::BufferedInData() {
  if (ssl == nullptr) return 0;
  int decrypted = SSL_pending(ssl);
  if (decrypted > 0 || !SSL_has_pending(ssl) || fd < 0) return decrypted;
  if (blocking) SetFionbio(fd, 1);
  unsigned char first;
  ERR_clear_error();
  if (SSL_peek(ssl, &first, 1) <= 0) {
    // A failure or the end shows at the next read, which is made once
    // the descriptor is readable.
    ERR_clear_error();
  }
  if (blocking) SetFionbio(fd, 0);
  return SSL_pending(ssl);
}

// One SSL_read or SSL_write of at most 1 GB; a transfer that moved bytes
// has completed the handshake.
template <typename Call>
int TlsSocket::Transfer(TransferType kind, unsigned size, Call call) {
  if (size == 0) return fd < 0 ? -1 : 0;
  int bounded = static_cast<int>(size > 1u << 30 ? 1u << 30 : size);
  int n = Step(kind, [&] { return call(bounded); });
  if (n > 0) shaken = 1;
  return n;
}

int TlsSocket::RawRead(unsigned char* buffer, unsigned size) {
  if (context == nullptr) return Socket::RawRead(buffer, size);
  return Transfer(transfer_read, size,
                  [&](int n) { return SSL_read(ssl, buffer, n); });
}

int TlsSocket::RawReadV(const iovec* vector, int count) {
  if (context == nullptr) return Socket::RawReadV(vector, count);
  for (int i = 0; i < count; i++)
    if (vector[i].iov_len > 0)
      return RawRead(static_cast<unsigned char*>(vector[i].iov_base),
                     static_cast<unsigned>(vector[i].iov_len));
  return fd < 0 ? -1 : 0;
}

int TlsSocket::RawWrite(const unsigned char* data, unsigned size) {
  if (context == nullptr) return Socket::RawWrite(data, size);
  return Transfer(transfer_write, size,
                  [&](int n) { return SSL_write(ssl, data, n); });
}

// One buffer after the other: a write that must wait answers what went
// before it, so that the caller's next attempt starts with the same bytes,
// as TLS requires of a write that is tried again.
int TlsSocket::RawWriteV(const iovec* vector, int count) {
  if (context == nullptr) return Socket::RawWriteV(vector, count);
  long total = 0;
  for (int i = 0; i < count; i++) {
    if (vector[i].iov_len == 0) continue;
    int n = RawWrite(static_cast<const unsigned char*>(vector[i].iov_base),
                     static_cast<unsigned>(vector[i].iov_len));
    if (n < 0) return total > 0 ? static_cast<int>(total) : -1;
    total += n;
    if (static_cast<size_t>(n) < vector[i].iov_len) break;
    if (total > 1l << 30) break;
  }
  return static_cast<int>(total);
}
