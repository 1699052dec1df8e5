#ifndef PROTO_REGPROTO_H
#define PROTO_REGPROTO_H

#include "ntypes/stringbase.h"

// The words of the request protocol, which the daemon (server/) and its
// clients (client/, upgrade/) must spell alike: the result codes, the command
// words, the names of the value types, and the keys and key prefixes that
// have a meaning of their own. Each is written here once; neither side keeps
// a copy.
//
// A request is one line: the command word; for the commands that change
// something, and "validate", a user word and a password word; then the key
// and whatever the command takes after it. Every answer begins with a result
// code in decimal.
//
// Header only, so that a client needs nothing of the daemon to speak to it.

// Result codes of the tree operations and of the requests. The daemon never
// sends anything else.
enum result_codes {
  result_ok = 1,               // carried out
  result_not_found = 2,        // the key, or the parent of a new key, is absent
  result_invalid_key = 3,      // the operation does not apply to this node,
                               // or the new name is not acceptable
  result_exists = 4,           // the key (or the new name) is already taken
  result_type_check = 5,       // the value does not suit the key's type
  result_access_denied = 6,    // bad credentials, or no right to change
  // A watch cannot resume from the revision asked: the daemon no longer
  // keeps the changes after it. Take a new snapshot (a watch without one).
  result_history_gone = 7,
  result_read_only = 8,        // a replica, which takes no changes: they go
                               // to its master
  result_invalid_request = 9,  // unknown command or missing key: the daemon
                               // closes the connection
  // Never sent: the client library's answer for a listing read past its
  // last entry, numbered with the others so that one result code covers
  // both.
  result_end_of_list = 10,
  // A change carried out and durable on the master, but not confirmed
  // within the time allowed by as many replicas as the master waits for
  // (registryd -S N): the loss of the master's machine now could lose it.
  // Never "1": whoever needs the change to survive that loss retries or
  // checks once the replicas are back.
  result_not_replicated = 11,
};

// A connection the daemon will not serve gets one line before it is
// closed, and nothing is read from it: the code 6 (result_access_denied), a
// blank and one of the words below, with what the word announces after
// another blank. A client that reads only the code takes it for the 6 of
// a refused request, a failure it reports already; one that reads the
// word can say what happened and what to do. A daemon that speaks TLS
// closes such a connection without the line: the handshake it would take
// is what a refused client must not cost.
//
//   "6 refused-address A"       A (the peer's address as the daemon saw
//                               it) is in neither conf!reg!allow!IP nor,
//                               by its host name, conf!reg!allow!DNS
//   "6 refused-per-address N"   N connections from that address are open
//                               already, the most that registryd -A allows
//   "6 refused-total N"         N client connections are open already, the
//                               most that registryd -c allows
//   "6 refused-lookup"          only the peer's host name could admit it,
//                               and no lookup of it can start now
//   "6 refused-descriptors"     the daemon has no file descriptor left
namespace regrefusal {
const char* const address = "refused-address";
const char* const per_address = "refused-per-address";
const char* const total = "refused-total";
const char* const lookup = "refused-lookup";
const char* const descriptors = "refused-descriptors";
}  // namespace regrefusal

// Command words, compared exactly and case-sensitively.
namespace regcmd {
const char* const get = "get";
const char* const set = "set";
const char* const del = "del";
const char* const add = "add";
const char* const addbr = "addbr";
const char* const list = "list";
const char* const display = "display";
const char* const rename = "rename";
const char* const setaccess = "setaccess";
const char* const getaccess = "getaccess";
const char* const validate = "validate";
const char* const slave = "slave";
// The replication request that sends no secret (proto/slaveproto.h).
const char* const replicate = "replicate";
// "stats": "1 N\n" and N lines "name value" about the daemon; no key, no
// credentials, changes nothing. "ping": "1" from a daemon that serves.
const char* const stats = "stats";
const char* const ping = "ping";
// Export, watch and import: a subtree as lines of the replication format,
// the changes that follow it, and the loading of such lines. The answers
// and lines are described in proto/slaveproto.h. ("export" is a reserved
// word of C++, hence the suffix on both halves of the pair.)
const char* const exportcmd = "export";
const char* const watch = "watch";
const char* const importcmd = "import";
}  // namespace regcmd

// The value types. On the wire (requests, answers, the replication stream)
// a type travels as its name, compared exactly; the numbers are those of the
// daemon's tree (Node::types), which its records carry. The client library
// numbers types its own way and maps them through the names.
enum reg_types {
  reg_type_integer = 0,
  reg_type_text = 1,
  reg_type_binary = 2,
  reg_type_boolean = 3,
  reg_type_encrypted = 4,
};
const int reg_type_count = 5;

// reg_type_names[t] is the name of type t.
inline constexpr const char* reg_type_names[reg_type_count] = {
    "integer", "text", "binary", "boolean", "encrypted"};

// The type called `name`, or -1 when no type has that name.
inline int RegTypeOfName(const StringBase& name) {
  for (int t = 0; t < reg_type_count; t++)
    if (name == reg_type_names[t]) return t;
  return -1;
}

// The bodies of "list" and "display", which follow a first line of "1", a
// blank and the count of lines.
//
// A listing has one line per child: its letter (branch or value), a blank
// and the child's name.
const char reg_list_branch = 'B';
const char reg_list_value = 'N';
// A display has one line per node below the key, every node after its
// parent: the node's mark, a blank, its name, and for a value a blank and
// the value as it is stored, not encoded. A node with an access list is
// followed by an access line: the access mark, a blank, the name, a blank
// and the user names. Each level below the key is indented by
// reg_display_indent more blanks than the one above it.
const char reg_display_branch = '+';
const char reg_display_value = '-';
const char reg_display_access = '*';
const int reg_display_indent = 3;

// Registry users are the values below this prefix: the key of user u is the
// prefix followed by u, and its value is u's password digest in the text form
// that clients send as their password word.
const char* const reg_users_prefix = "conf!reg!users!";
// The branch that holds the users (the prefix without its "!").
const char* const reg_users_branch = "conf!reg!users";

// Everything below this prefix may be changed by every validated user; the
// top-level branch it names is reg_open_branch.
const char* const reg_open_prefix = "dynamic!";
const char* const reg_open_branch = "dynamic";

// Path settings: the value at this prefix followed by a name is what a
// "%name%" in another path setting stands for.
const char* const reg_paths_prefix = "conf!paths!";

// The user that may change everything, and the anonymous user, whose name and
// password words are both "-".
const char* const reg_admin_user = "admin";
const char* const reg_anonymous = "-";

// The longest request line the daemon keeps while it waits for the
// newline. A replica caps the lines of its master at twice this: a line
// carries one node, whose value came in a request line of at most this
// length, and whose key a rename may since have made longer.
const unsigned reg_line_limit = 16u << 20;

// Separates the components of a key; the key made of it alone is the root.
const char reg_key_separator = '!';
const char* const reg_root_key = "!";

// Whether a request may make a node of this name (a key, a component of
// one, or a new name): not empty, no byte at or below the blank and no
// double quote. Requests quote words that hold blanks, and the change stream
// splits its lines at blanks, so a name with either would read back as
// another name, or as several.
inline bool RegFitName(const StringBase& name) {
  if (name.Len() == 0) return false;
  for (unsigned i = 0; i < name.Len(); i++) {
    unsigned char c = name.uChar(i);
    if (c <= ' ' || c == '"') return false;
  }
  return true;
}

// Whether a request may set this text as an access list: user names
// separated by blanks or commas, with no byte below the blank and no double
// quote, for the same reason.
inline bool RegFitNames(const StringBase& names) {
  for (unsigned i = 0; i < names.Len(); i++) {
    unsigned char c = names.uChar(i);
    if (c < ' ' || c == '"') return false;
  }
  return true;
}

// What stands in place of a secret wherever one would otherwise be shown or
// logged: password words, "encrypted" values and users' digests. One word,
// so that readers that split at blanks see one.
const char* const reg_secret_mask = "********";

#endif
