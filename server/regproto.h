#ifndef SERVER_REGPROTO_H
#define SERVER_REGPROTO_H

// What the daemon and its clients must agree on about the request protocol:
// the result codes that the tree operations return and that travel, in
// decimal, at the start of every response line; the command words; and the
// key prefixes with a meaning of their own.
//
// Header only, so the client library may include it without linking the
// daemon.

// Result codes of the tree operations and of the requests. The daemon never
// sends anything else; 7, 8 and 10 are not used by it.
enum result_codes {
  result_ok = 1,               // carried out
  result_not_found = 2,        // the key, or the parent of a new key, is absent
  result_invalid_key = 3,      // the operation does not apply to this node,
                               // or the new name is not acceptable
  result_exists = 4,           // the key (or the new name) is already taken
  result_type_check = 5,       // the value does not suit the key's type
  result_access_denied = 6,    // bad credentials, or no right to change
  result_invalid_request = 9,  // unknown command or missing key: the daemon
                               // closes the connection
};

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
}  // namespace regcmd

// Registry users are the values below this prefix: the key of user u is the
// prefix followed by u, and its value is u's password digest in the text form
// that clients send as their password word.
const char* const reg_users_prefix = "conf!reg!users!";
// The branch that holds the users (the prefix without its "!").
const char* const reg_users_branch = "conf!reg!users";

// Everything below this prefix may be changed by every validated user.
const char* const reg_open_prefix = "dynamic!";

// The user that may change everything, and the anonymous user, whose name and
// password words are both "-".
const char* const reg_admin_user = "admin";
const char* const reg_anonymous = "-";

// Separates the components of a key; the key made of it alone is the root.
const char reg_key_separator = '!';
const char* const reg_root_key = "!";

// What stands in place of a secret wherever one would otherwise be shown or
// logged: password words, "encrypted" values and users' digests. One word,
// so that readers that split at blanks see one.
const char* const reg_secret_mask = "********";

#endif
