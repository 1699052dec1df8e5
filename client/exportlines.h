#ifndef CLIENT_EXPORTLINES_H
#define CLIENT_EXPORTLINES_H

// One line of the export format, taken apart: what "export" and "watch"
// answer and "import" takes, in the words of the replication stream
// (proto/slaveproto.h):
//
//   "branch " key                 a branch
//   "add " type " " key " " b64   a value of that type (created or replaced)
//   "set " key " " b64            a new value for an existing value
//   "del " key                    the key and everything below it are gone
//   "access " key " " names       the key's access list (empty: none)
//
// A line comes from the network or from a file an administrator wrote, so
// Parse takes any bytes and refuses what does not fit, saying why; it never
// reads past the line and never stops the program. A parsed line renders
// back to the same bytes.

#include "ntypes/string.h"

class ExportLine {
 public:
  enum kinds { branch, add, set, del, access };

  ExportLine() : kind(branch), type(0), refusal(nullptr) {}

  // Takes one line (without its newline) apart into kind, key, type, value
  // and names. 0, or -1 with `refusal` naming the fault (the other fields
  // then mean nothing): an unknown word, a missing or unfit key (empty, or
  // holding a byte at or below the blank or a double quote), an unknown
  // type, a value that is not base64 text, or an unfit access name.
  int Parse(const StringBase& line);

  // Appends the line and "\n" to `out`.
  void Render(String& out) const;

  kinds kind;
  int type;       // add: the protocol's type number (proto/regproto.h)
  String key;     // the full key
  String value;   // add, set: the value's bytes, decoded
  String names;   // access: the user names, separated by blanks
  const char* refusal;  // why the last Parse failed; null after success
};

#endif
