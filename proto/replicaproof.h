#ifndef PROTO_REPLICAPROOF_H
#define PROTO_REPLICAPROOF_H

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The proofs of "replicate" (proto/slaveproto.h): each side shows that it
// knows the replication user's password word without sending it. A proof
// is the base64 text of HMAC-SHA256 keyed by the password word (the digest
// text as requests carry it and the registry stores it) over the side's
// name ("master" or "replica"), the replica's nonce and the master's nonce,
// separated by blanks. Fresh nonces from both sides make every proof good
// for one link only: neither a fake master nor a listener on the wire gets
// anything it can present again.
namespace ReplicaProof {

// The base64 text of 16 fresh random bytes; empty when the system has no
// randomness to give.
String Nonce();

// The proof of `side` over the two nonces.
String Make(const StringBase& password_word, const char* side,
            const StringBase& replica_nonce, const StringBase& master_nonce);

// Whether `proof` is the proof of `side`, compared in a time that does not
// tell how much of it was right.
Boolean Check(const StringBase& proof, const StringBase& password_word,
              const char* side, const StringBase& replica_nonce,
              const StringBase& master_nonce);

// Whether a nonce as the other side sent it is one: base64 of 16 to 64
// bytes.
Boolean FitNonce(const StringBase& nonce);

extern const char* const master;
extern const char* const replica;

}  // namespace ReplicaProof

#endif
