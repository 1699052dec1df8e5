#include "ntypes/md5.h"

#include <openssl/evp.h>

#include "ntypes/fatal.h"
#include "ntypes/string.h"

static const unsigned DIGEST_LEN = 16;

// Every caller relies on digests being made; a libcrypto that cannot give
// MD5 (a restricted provider configuration) leaves no way on.
static void Check(int ok) {
  if (ok != 1) FATAL("MD5 is not available from libcrypto", nullptr, 0);
}

MDFive::MDFive() : ctx(EVP_MD_CTX_new()) {
  if (ctx == nullptr) FATAL("out of memory for an MD5 context", nullptr, 0);
  Reset();
}

void MDFive::Reset() { Check(EVP_DigestInit_ex(ctx, EVP_md5(), nullptr)); }

void MDFive::Update(const unsigned char* data, int length) {
  if (length <= 0) return;
  Check(EVP_DigestUpdate(ctx, data, static_cast<size_t>(length)));
}

void MDFive::Final(String& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, digest, &len));
  ASSERT(len == DIGEST_LEN, "md5");
  out.Set(digest, DIGEST_LEN, 0);
  // libcrypto refuses input after Final; starting over here keeps a caller
  // that forgets Reset from silently digesting nothing.
  Reset();
}

MDFive::~MDFive() { EVP_MD_CTX_free(ctx); }
