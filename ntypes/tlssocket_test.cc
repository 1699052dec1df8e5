/*
 * Runs TLS sockets over real loopback TCP connections, from the handshake to the last byte. The
 * fixture makes certificates, a server context and a listener for each test, and Connect then
 * pairs a TLS client with the wrapped end of the connection it made. A handshake needs both ends
 * to act, so where both speak TLS one end runs in a second thread, joined before its sockets are
 * replaced or destroyed. The cases cover a verified peer, refused certificates, a peer that sends
 * plain text, and a non-blocking server.
 */
#include "ntypes/tlssocket.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testcerts.h"

namespace {

// Certificates in a scratch directory, a server context of them, and one
// loopback TCP connection: `client` connected, `server` its accepted end
// wrapped for TLS.
class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's name over the X's, so this must be a writable array rather
    // than a pointer to a literal.
    char pattern[] = "/tmp/norv-tls-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir = pattern;
    certs = norvtest::MakeTestCerts(dir);
    ASSERT_TRUE(certs.made) << certs.why;
    String why;
    server_context.reset(TlsContext::ForServer(certs.cert.c_str(),
                                               certs.key.c_str(), why));
    ASSERT_NE(nullptr, server_context) << why.Chars();
    ASSERT_EQ(0, listener.Bind(port, 4, LOCALHOST));
  }
  void TearDown() override {
    std::string rm = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(rm.c_str()));
  }

  // A client of the authorities in ca_file, connected and expecting
  // `name`, and the server's end, both blocking with a 10 s bound.
  void Connect(const std::string& ca_file, const char* name) {
    String why;
    client_context.reset(TlsContext::ForClient(ca_file.c_str(), why));
    ASSERT_NE(nullptr, client_context) << why.Chars();
    client.reset(new TlsSocket(client_context.get()));
    // The listener's backlog completes the connection before Accept is called, so one thread can
    // do both in turn.
    ASSERT_EQ(0, client->Connect(LOCALHOST, port));
    // The name must be set before the first transfer or handshake: Begin reads it once, when it
    // makes the SSL object.
    client->ExpectPeer(ConstString(name));
    Socket* accepted = listener.Accept(nullptr);
    ASSERT_NE(nullptr, accepted);
    // Wrap deletes `accepted`, which must not be used after this; the descriptor now belongs to
    // `server`.
    server.reset(TlsSocket::Wrap(accepted, server_context.get()));
    for (TlsSocket* s : {client.get(), server.get()})
      s->read_timeout = s->write_timeout = 10;
  }

  std::string dir;
  norvtest::TestCerts certs;
  // Declared before the sockets, so destroyed after them: a socket does not own its context, which
  // must outlive it.
  std::unique_ptr<TlsContext> server_context, client_context;
  Socket listener;
  int port = 0;
  std::unique_ptr<TlsSocket> client, server;
};

std::string ReadExactly(Socket& from, size_t size) {
  std::string got;
  unsigned char buffer[65536];
  while (got.size() < size) {
    int n = from.Read(buffer, sizeof buffer);
    // A failed or timed-out read returns what came so far, and the caller's comparison shows the
    // shortfall.
    if (n < 0) break;
    got.append(reinterpret_cast<char*>(buffer), n);
  }
  return got;
}

TEST_F(TlsSocketTest, AVerifiedServerCarriesBytesBothWays) {
  // The two names take different paths in Begin: the first is checked as an IP address, the second
  // as a host name that is also sent to the server.
  for (const char* name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    Connect(certs.ca, name);
    // The server never calls Handshake here: its first read runs it.
    std::thread answering([&] {
      std::string request = ReadExactly(*server, 4);
      server->Write(ConstString(("got " + request).c_str()));
    });
    EXPECT_EQ(1, client->Handshake()) << client->Why().Chars();
    EXPECT_EQ(4, client->Write(ConstString("ping")));
    EXPECT_EQ("got ping", ReadExactly(*client, 8));
    answering.join();
  }
}

TEST_F(TlsSocketTest, AClientRefusesAServerItCannotVerify) {
  struct Case {
    const char* what;
    bool other_ca;
    const char* name;
  } cases[] = {
      {"another authority", true, "127.0.0.1"},
      {"another name", false, "registry.example.org"},
      {"another address", false, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect(c.other_ca ? certs.other_ca : certs.ca, c.name);
    std::thread answering([&] { server->Handshake(); });
    EXPECT_EQ(-1, client->Handshake());
    // Failed puts "the server's certificate was refused: " before OpenSSL's reason, so this word
    // is there whichever check refused.
    EXPECT_NE(nullptr, strstr(client->Why().Chars(), "certificate"))
        << client->Why().Chars();
    // Nothing is sent on a connection whose server was refused.
    EXPECT_EQ(-1, client->Write(ConstString("secret")));
    // Closing before the join lets a server still in its handshake see the connection end rather
    // than wait out its 10 s.
    client->Close();
    answering.join();
  }
}

TEST_F(TlsSocketTest, PlainTextToATlsServerGetsNoAnswer) {
  Socket plain;
  ASSERT_EQ(0, plain.Connect(LOCALHOST, port));
  std::unique_ptr<TlsSocket> end(
      TlsSocket::Wrap(listener.Accept(nullptr), server_context.get()));
  end->read_timeout = 10;
  ASSERT_GT(plain.Write(ConstString("get conf!x\n")), 0);
  unsigned char buffer[64];
  // This read starts the handshake, which takes the text for a TLS record and fails, so no request
  // reaches the caller.
  EXPECT_EQ(-1, end->Read(buffer, sizeof buffer));
  EXPECT_EQ(-1, end->Write(ConstString("1 answer\n")));
}

// A non-blocking server: each step that must wait says which readiness it
// waits for, and a read that takes less than a record leaves the rest
// buffered, announced by no readiness of the descriptor.
TEST_F(TlsSocketTest, ANonBlockingServerWaitsForTheReadinessItNames) {
  Connect(certs.ca, "127.0.0.1");
  // 3 << 20 is 3145728 bytes, at least 192 TLS records of 16384, so the server needs many writes
  // and may find the socket full.
  std::string big(3 << 20, 'x');
  std::thread client_side([&] {
    ASSERT_EQ(1, client->Handshake()) << client->Why().Chars();
    ASSERT_EQ(5, client->Write(ConstString("hello")));
    EXPECT_EQ(big, ReadExactly(*client, big.size()));
  });
  ASSERT_EQ(0, server->NonBlock());
  auto wait = [&] {
    struct pollfd ready = {server->GetFD(),
                           static_cast<short>(server->WantsWrite() ? POLLOUT
                                                                   : POLLIN),
                           0};
    ASSERT_EQ(1, poll(&ready, 1, 10000));
  };
  // Read answers 0 while the handshake or the data must wait, so the loop below carries the
  // handshake through as well.
  unsigned char two[2];
  int n;
  while ((n = server->Read(two, 2)) == 0) wait();
  ASSERT_EQ(2, n);
  // "hello" is 5 bytes in one record and 2 were taken, which leaves 3 decrypted inside the
  // connection.
  EXPECT_EQ(3, server->BufferedInData());
  size_t sent = 0;
  while (sent < big.size()) {
    n = server->Write(reinterpret_cast<const unsigned char*>(big.data()) +
                          sent,
                      static_cast<unsigned>(big.size() - sent));
    ASSERT_GE(n, 0) << server->Why().Chars();
    // After a 0, `sent` stays put, so the next attempt offers the same bytes again, as TLS
    // requires of a repeated write.
    if (n == 0) wait();
    sent += static_cast<size_t>(n);
  }
  client_side.join();
}

}  // namespace
