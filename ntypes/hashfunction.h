#ifndef NTYPES_HASHFUNCTION_H
#define NTYPES_HASHFUNCTION_H

class String;

// A message digest fed in pieces: Update any number of times with any split
// of the input, then Final once. None of the operations can fail.
class HashFunction {
 public:
  // Discards all input so far and starts a new digest.
  virtual void Reset() = 0;

  // Adds length bytes at data to the digest. A length of 0 adds nothing.
  virtual void Update(const unsigned char* data, int length) = 0;

  // Finishes the digest and sets out to its raw bytes (through out's Set,
  // hash 0). The object must be Reset before it digests anything else.
  virtual void Final(String& out) = 0;

  virtual ~HashFunction() {}
};

#endif
