#ifndef NTYPES_MD5_H
#define NTYPES_MD5_H

#include "ntypes/hashfunction.h"

struct evp_md_ctx_st;

// MD5 as RFC 1321 defines it, computed by libcrypto. Final yields the 16 raw
// digest bytes; the registry's text form of a digest is their base64
// encoding (String::PemEncode), 24 characters.
//
// The object owns its libcrypto context for its whole life. A libcrypto
// without MD5 is a broken installation and a fatal error at construction.
class MDFive : public HashFunction {
 public:
  // A digest ready for input.
  MDFive();

  void Reset() override;
  void Update(const unsigned char* data, int length) override;

  // Sets out to the 16 digest bytes, which may include zero bytes; out has
  // length 16 afterwards whatever it held before. The object is then ready
  // for a new digest, exactly as after Reset.
  void Final(String& out) override;

  ~MDFive() override;

 private:
  MDFive(const MDFive&) = delete;
  MDFive& operator=(const MDFive&) = delete;

  evp_md_ctx_st* ctx;
};

#endif
