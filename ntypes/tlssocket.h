#ifndef NTYPES_TLSSOCKET_H
#define NTYPES_TLSSOCKET_H

#include "ntypes/socket.h"
#include "ntypes/string.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// What every TLS connection of one side shares (OpenSSL's SSL_CTX): for a
// server its certificate chain and key, for a client the certificates of
// the authorities a server's must chain to. TLS 1.2 at least; no session
// tickets and no renegotiation, so that a connection's only round trips
// are its handshake's.
class TlsContext {
 public:
  // The server's side: the certificate chain (PEM, the server's own
  // first) of cert_file and the private key of key_file, which must
  // belong together. Answers null with `why` set when either cannot be
  // read or they do not match.
  static TlsContext* ForServer(const char* cert_file, const char* key_file,
                               String& why);
  // The client's side: a server is believed only with a certificate that
  // chains to one in ca_file (PEM). Answers null with `why` set when the
  // file holds none that can be read.
  static TlsContext* ForClient(const char* ca_file, String& why);
  ~TlsContext();

  SSL_CTX* Get() const { return ctx; }
  bool Server() const { return server; }

 private:
  TlsContext(SSL_CTX* made, bool for_server) : ctx(made), server(for_server) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx;
  bool server;
};

// A TCP socket that speaks TLS over its descriptor, or plain TCP when it
// has no context: the same calls as Socket, with the bytes encrypted on
// the wire.
//
// The handshake runs within the first transfers, or within Handshake for
// a caller that wants it done before it sends. On a non-blocking socket a
// step that must wait answers 0 with code 3, as any transfer that would
// block, and WantsWrite says which readiness it waits for: a TLS read may
// need to write (the handshake's replies), and a write may need to read.
// On a blocking socket the steps wait here, bounded by read_timeout and
// write_timeout as a plain socket's transfers are.
//
// A read may leave decrypted bytes inside the connection
// (BufferedInData) that no readiness of the descriptor announces: a
// reader that stops while some are left must read again without waiting.
//
// A client names the peer it means (ExpectPeer) before the handshake: its
// certificate must carry that address or host name, and chain to the
// context's authorities; any other peer fails the handshake, and Why says
// what was wrong with it.
//
// The context is not owned and must outlive the socket. Writes never raise
// SIGPIPE.
class TlsSocket : public Socket {
 public:
  explicit TlsSocket(TlsContext* context, int fd = -1);
  ~TlsSocket() override;

  // Takes over the descriptor, address and mode of an accepted `plain`
  // socket, which it deletes: the server's end of a TLS connection.
  static TlsSocket* Wrap(Socket* plain, TlsContext* context);

  // Sets the context of the connections made from here on (null: plain
  // TCP). Requires: no connection under way.
  void SetContext(TlsContext* c) { context = c; }

  // The address ("127.0.0.1") or host name the server's certificate must
  // carry. Requires: a client context, before the handshake.
  void ExpectPeer(const StringBase& name);

  // Runs the handshake on: 1 once done (at once without a context), 0
  // while it waits for readiness (WantsWrite), -1 when it failed.
  int Handshake();
  // Whether the step that had to wait waits for write readiness.
  Boolean WantsWrite() const override { return wants_write; }
  Boolean Encrypted() const override { return context != nullptr; }
  // Why the handshake or the last transfer failed, for the log.
  const String& Why() const { return why; }

  int Close() override;
  int BufferedInData() override;
  int RawRead(unsigned char* buffer, unsigned size) override;
  int RawReadV(const iovec* vector, int count) override;
  int RawWrite(const unsigned char* data, unsigned size) override;
  int RawWriteV(const iovec* vector, int count) override;

 private:
  int Begin();
  // Runs one OpenSSL call until it succeeds or, non-blocking, must wait.
  template <typename Call>
  int Step(TransferType kind, Call call);
  template <typename Call>
  int Transfer(TransferType kind, unsigned size, Call call);
  void Failed(int code);

  TlsContext* context;
  SSL* ssl;
  String peer_name;
  String why;
  Boolean wants_write;
  Boolean shaken;
};

#endif
