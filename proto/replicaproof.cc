/*
 * Makes the nonces and proofs with which two sides show that they share a password word, using
 * OpenSSL's random bytes and HMAC. Check recomputes the proof through Make, so both sides must
 * agree on the side's name and on the order of the nonces, the replica's first. No state is kept
 * between calls.
 */
#include "proto/replicaproof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace ReplicaProof {

const char* const master = "master";
const char* const replica = "replica";

String Nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return String();
  String text(bytes, sizeof bytes);
  text.PemEncode();
  return text;
}

String Make(const StringBase& password_word, const char* side,
            const StringBase& replica_nonce, const StringBase& master_nonce) {
  String message(side);
  message.Append2(ConstString(" "), replica_nonce);
  message.Append2(ConstString(" "), master_nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), password_word.TouChars(),
       static_cast<int>(password_word.Len()), message.TouChars(),
       message.Len(), mac, &size);
  String proof(mac, size);
  proof.PemEncode();
  return proof;
}

Boolean Check(const StringBase& proof, const StringBase& password_word,
              const char* side, const StringBase& replica_nonce,
              const StringBase& master_nonce) {
  String expected = Make(password_word, side, replica_nonce, master_nonce);
  // The lengths must agree first, because CRYPTO_memcmp reads expected.Len() bytes from both.
  return proof.Len() == expected.Len() &&
         CRYPTO_memcmp(proof.TouChars(), expected.TouChars(),
                       expected.Len()) == 0;
}

Boolean FitNonce(const StringBase& nonce) {
  // Base64 turns 16 bytes into 24 characters and 64 into 88. The empty text of a failed Nonce is
  // refused here too.
  if (nonce.Len() < 24 || nonce.Len() > 88) return 0;
  for (unsigned i = 0; i < nonce.Len(); i++) {
    unsigned char c = nonce.uChar(i);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '='))
      return 0;
  }
  return 1;
}

}  // namespace ReplicaProof
