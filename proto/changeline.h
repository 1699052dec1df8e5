#ifndef PROTO_CHANGELINE_H
#define PROTO_CHANGELINE_H

// One line of the change stream: the replication stream and its dump, what
// "export" and "watch" answer and what "import" takes (proto/slaveproto.h):
//
//   "branch " key                 a branch
//   "add " type " " key " " b64   a value of that type (created or replaced)
//   "set " key " " b64            a new value for an existing value
//   "del " key                    the key and everything below it are gone
//   "access " key " " names       the key's access list (empty: none)
//
// The one codec of these lines: the daemon renders every line it sends
// with it, and the replica, the daemon's import and the client library take
// lines apart with it, so no two readers can split a line differently.
// Words are separated by single blanks and nothing is quoted: a key is
// every byte up to the next blank, and an access list's names are the
// words of the rest. A key or a name holds no byte at or below the blank;
// any other byte, a double quote included, passes, so that a name a daemon
// once accepted never stops a reader.
//
// A line comes from the network or from a file an administrator wrote, so
// Parse takes any bytes and refuses what does not fit, saying why; it never
// reads past the line and never stops the program. A parsed line renders
// back to the same bytes.

#include "ntypes/string.h"

class ChangeLine {
 public:
  enum kinds { branch, add, set, del, access };

  ChangeLine() : kind(branch), type(0), refusal(nullptr) {}

  // Takes one line (without its newline) apart into kind, key, type, value
  // and names. 0, or -1 with `refusal` naming the fault (the other fields
  // then mean nothing): an unknown word, a missing or unfit key (empty, or
  // holding a byte at or below the blank), an unknown type, a value that is
  // not base64 text, or an unfit access name (a byte below the blank, or
  // two blanks in a row).
  int Parse(const StringBase& line);

  // Appends the line and "\n" to `out`.
  void Render(String& out) const;

  // The renderers of each kind, for writers that hold the parts rather
  // than a ChangeLine: each appends one whole line and its "\n". `names`
  // are the user names joined by single blanks.
  static void AppendBranch(String& out, const StringBase& key);
  static void AppendDel(String& out, const StringBase& key);
  static void AppendValue(String& out, kinds add_or_set, int type,
                          const StringBase& key, const StringBase& value);
  static void AppendAccess(String& out, const StringBase& key,
                           const StringBase& names);

  // The first word of a line and its key, as views into `line`, without
  // decoding the rest: what a filter by key needs. 0, or -1 for a line of
  // no known kind. Whether the change makes or removes the subtree at the
  // key ("branch", "add", "del") rather than only touching the node.
  static int KeyOf(const StringBase& line, ConstString& command,
                   ConstString& key);
  static Boolean TouchesSubtree(const StringBase& command);

  // Whether a key or a user name can travel in a line: not empty, and no
  // byte at or below the blank.
  static Boolean FitWord(const StringBase& word);

  kinds kind;
  int type;       // add: the protocol's type number (proto/regproto.h)
  String key;     // the full key
  String value;   // add, set: the value's bytes, decoded
  String names;   // access: the user names, separated by single blanks
  const char* refusal;  // why the last Parse failed; null after success
};

#endif
