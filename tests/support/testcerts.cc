/*
 * Makes two self-signed authorities and a server certificate signed by the first, and writes them
 * with the server's key as PEM files. The keys come first, then the authorities, because the
 * server certificate needs its issuer's certificate and key. The result counts as made only when
 * all four files were written; otherwise it carries a reason.
 */
#include "tests/support/testcerts.h"

#include <stdio.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace norvtest {

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The context supplies the certificates from which "hash" and "keyid" are worked out, so the
// subject's public key must already be set, and an issuer needs its own key identifier first.
// X509_add_ext stores a copy, hence the free here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name`'s key, signed by issuer_key (itself when
// issuer is null).
X509* NewCert(EVP_PKEY* key, const char* name, X509* issuer,
              EVP_PKEY* issuer_key, long serial, bool authority) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  // For a self-signed certificate this copies the subject, so the common name must have been added
  // before.
  X509_set_issuer_name(cert, issuer != nullptr
                                 ? X509_get_subject_name(issuer)
                                 : subject);
  X509* by = issuer != nullptr ? issuer : cert;
  if (authority) {
    AddExtension(cert, by, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, by, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, by, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert, by, NID_basic_constraints, "critical,CA:FALSE");
    // A client that connects by address is matched against the IP entry, not the DNS one.
    AddExtension(cert, by, NID_subject_alt_name,
                 "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert, by, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, by, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so it comes last.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

bool WriteCerts(const std::string& path, X509* first, X509* second) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, first) == 1 &&
            (second == nullptr || PEM_write_X509(f, second) == 1);
  // The fclose comes first so that the file is closed even after a failed write; its own result
  // counts because buffered bytes may reach the disk only then.
  return fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1;
  return fclose(f) == 0 && ok;
}

}  // namespace

TestCerts MakeTestCerts(const std::string& dir) {
  TestCerts made;
  made.dir = dir;
  made.ca = dir + "/ca.pem";
  made.cert = dir + "/server.pem";
  made.key = dir + "/server.key";
  made.other_ca = dir + "/other-ca.pem";
  EVP_PKEY* ca_key = NewKey();
  EVP_PKEY* other_key = NewKey();
  EVP_PKEY* server_key = NewKey();
  if (ca_key == nullptr || other_key == nullptr || server_key == nullptr) {
    made.why = "cannot make EC keys";
  } else {
    X509* ca = NewCert(ca_key, "norv test authority", nullptr, ca_key, 1,
                       true);
    // Both authorities bear the same name but have different keys, so a client that trusts this
    // one cannot accept the server on a matching issuer name alone.
    X509* other = NewCert(other_key, "norv test authority", nullptr,
                          other_key, 2, true);
    X509* server = NewCert(server_key, "localhost", ca, ca_key, 3, false);
    if (!WriteCerts(made.ca, ca, nullptr) ||
        !WriteCerts(made.other_ca, other, nullptr) ||
        !WriteCerts(made.cert, server, ca) ||
        !WriteKey(made.key, server_key))
      made.why = "cannot write the certificates into " + dir;
    else
      made.made = true;
    X509_free(ca);
    X509_free(other);
    X509_free(server);
  }
  // Freeing null does nothing, so this also serves when a key could not be made.
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(other_key);
  EVP_PKEY_free(server_key);
  return made;
}

}  // namespace norvtest
