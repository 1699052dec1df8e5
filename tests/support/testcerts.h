#ifndef TESTS_SUPPORT_TESTCERTS_H
#define TESTS_SUPPORT_TESTCERTS_H

// Certificates for tests of TLS, made with libcrypto into a directory: an
// authority, a server certificate that it signed for 127.0.0.1 and
// "localhost" (valid from an hour ago for a day), the server's key, and a
// second authority that signed nothing, for a client that must refuse the
// server. EC P-256 keys, so that making them takes milliseconds.
//
//   norvtest::TestCerts certs = norvtest::MakeTestCerts(dir);
//   ASSERT_TRUE(certs.made) << certs.why;
//   // registryd --tls-cert certs.cert --tls-key certs.key ...
//   // NORVREG_TLS_CA=certs.ca regctl ...

#include <string>

namespace norvtest {

struct TestCerts {
  bool made = false;
  std::string why;       // when not made
  std::string ca;        // the authority's certificate
  std::string cert;      // the server's certificate, then the authority's
  std::string key;       // the server's private key
  std::string other_ca;  // an authority that signed nothing here
  std::string dir;
};

// Writes ca.pem, server.pem, server.key and other-ca.pem into dir, which
// must exist.
TestCerts MakeTestCerts(const std::string& dir);

}  // namespace norvtest

#endif
