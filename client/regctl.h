#ifndef CLIENT_REGCTL_H
#define CLIENT_REGCTL_H

// What the files of regctl share. regctl is a program of its own files,
// client/regctl_*.cc, built apart from the client library that
// applications link:
//
//   regctl_main.cc     the usage text, the command table, the checks of a
//                      command line before anything is sent, and main;
//   regctl_secrets.cc  the user's password, a value left off the command
//                      line, and the command digest;
//   regctl_reads.cc    the commands that read: get, path, getaccess, list,
//                      display, validate, stats, ping;
//   regctl_changes.cc  the commands that change keys: set, add, addbr, del,
//                      rename, setaccess, copy;
//   regctl_export.cc   the commands whose lines are of the export format:
//                      export, import, watch;
//   regctl_format.cc   the output forms besides the registry's own lines:
//                      JSON (-w json) and the decoded lines (-d).
//
// A command runs once its arguments were counted and checked (main) and,
// for one that needs them, the password was read and the connection made.
// It answers the exit status and prints its failure on standard error.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "client/registry.h"
#include "ntypes/boolean.h"
#include "ntypes/conststring.h"
#include "proto/changeline.h"

namespace regctl {

// Exit statuses: scripts tell a missing key from every other failure.
const int EXIT_OK = 0;
const int EXIT_NOT_FOUND = 1;
const int EXIT_FAILURE_ = 2;
const int EXIT_USAGE = 64;

// The options, given before the command word or among its arguments.
struct Options {
  std::string user;
  std::string password_file;
  std::string output;
  Boolean makeparents = 0;
  Boolean newline = 1;
  // -w json: one JSON document (a watch: one JSON object per line).
  Boolean json = 0;
  // -d: export and watch print values decoded, for a person.
  Boolean decode = 0;
};

// What a command receives: its arguments after the command word, and for
// a command that needs one, the user's password.
struct Call {
  const Options& options;
  std::vector<std::string> args;
  std::string password;
};

// A text as the library takes it, without a copy.
inline ConstString View(const std::string& text) {
  return ConstString(text.data(), static_cast<unsigned>(text.size()));
}

// Prints the bytes as they are, a 0 byte included.
inline void WriteOut(const StringBase& text) {
  fwrite(text.ToChars(), 1, text.Len(), stdout);
}

// Prints the registry's text of a failed operation (or `what` when it has
// none) and answers the exit status: EXIT_NOT_FOUND for "Not Found",
// EXIT_FAILURE_ for anything else. (regctl_main.cc)
int Failed(const Registry& reg, const char* what);

// Runs an operation that carries the user's credentials.
template <class Operation>
int WithPassword(const Call& call, Registry& reg, const char* what,
                 Operation op) {
  String user(View(call.options.user));
  String password(View(call.password));
  if (op(user, password) < 0) return Failed(reg, what);
  return EXIT_OK;
}

// --- Reading secrets (regctl_secrets.cc) ----------------------------------

// The password of the user of -u, from the file of -f or the terminal. The
// anonymous user has none. False, said on standard error, when it cannot
// be read.
bool GetPassword(const Options& options, std::string& password);

// A value left off the command line: a secret from a terminal is asked for
// twice without echo; anything else is all of standard input, less one
// trailing newline. False when it cannot be read or the entries differ.
bool ReadValue(Boolean secret, std::string& value);

// --- Output forms (regctl_format.cc) --------------------------------------
//
// JSON that a script reads without guessing. Every string is valid UTF-8:
// a key, name or user name that is not has each byte that breaks it shown
// as U+FFFD, and its exact bytes in base64 in a member of the same name
// with "_base64" appended ("key_base64"; for a list of names, a list).
// A value comes as the members "type" (when known), "value" and, when the
// value is base64, "encoding": "base64":
//   integer    a number (leading zeros dropped);
//   boolean    true or false;
//   binary     always base64;
//   any other  a string when its bytes are valid UTF-8, else base64;
// and an integer or boolean whose stored text is not one is shown as text.

// Whether the bytes are well-formed UTF-8: no overlong form, no surrogate,
// nothing past U+10FFFF.
Boolean ValidUtf8(const StringBase& bytes);

// Builds one JSON text, putting the commas itself.
class JsonWriter {
 public:
  // '{' or '[', and the bracket that closes the innermost one.
  void Begin(char bracket);
  void End();
  // The name of the object's next member; its value follows.
  void Member(const char* name);
  // A string of the bytes (see above for bytes that are not UTF-8).
  void Text(const StringBase& bytes);
  // A number, true, false or null, as given.
  void Literal(const char* json);
  void Number(uint64_t number);
  // The member `name` with the text, and name_base64 when it is not UTF-8.
  void TextMember(const char* name, const StringBase& bytes);
  // The member `name` with a list of the blank-separated names, in the
  // order in which getaccess prints them. The change lines carry a list
  // oldest name first, the other way round.
  void NamesMember(const char* name, const StringBase& names,
                   Boolean oldest_first = 0);
  // "type" (unless null), "value" and "encoding" of a value of that type.
  void ValueMembers(const char* type, const StringBase& value);
  // The text so far; a complete document once every Begin has its End.
  const std::string& Out() const { return out; }

 private:
  // The comma before a value or member, where one is due.
  void Separate();
  // The bytes as a JSON string.
  void Quote(const StringBase& bytes);
  std::string out;
  std::string closers;      // the closing bracket of each open one
  std::vector<bool> first;  // per open bracket: nothing in it yet
  bool after_member = false;
};

// Prints the writer's document and a newline.
void PrintJson(const JsonWriter& json);

// The members of one change line: "op" (its word), "key", and as it has
// them the value's (`set_type` names a "set" value's type, or is null when
// the type is not known) and "access".
void ChangeMembers(JsonWriter& json, const ChangeLine& line,
                   const char* set_type);

// A change line as a person reads it: the line's words with the value as
// text instead of base64, where a backslash, a byte that is no printable
// character of UTF-8 and each control character are escaped as \\, \n,
// \t, \r or \xNN, so that the line stays one line and says which bytes
// the value holds. Appends the line and "\n".
void AppendDecoded(std::string& out, const ChangeLine& line);

// --- The commands ---------------------------------------------------------
//
// Each runs one command (its word in the command table of regctl_main.cc).
// A Check function answers the usage error in a command's arguments, or
// null; it runs before anything is asked or sent.

// regctl_secrets.cc
int DoDigest(const Call& call, Registry& reg);

// regctl_reads.cc
int DoGet(const Call& call, Registry& reg);
int DoPath(const Call& call, Registry& reg);
int DoGetAccess(const Call& call, Registry& reg);
int DoList(const Call& call, Registry& reg);
int DoDisplay(const Call& call, Registry& reg);
const char* CheckValidate(const Call& call);
int DoValidate(const Call& call, Registry& reg);
const char* CheckStats(const Call& call);
int DoStats(const Call& call, Registry& reg);
int DoPing(const Call& call, Registry& reg);

// regctl_changes.cc
int DoSet(const Call& call, Registry& reg);
const char* CheckAdd(const Call& call);
int DoAdd(const Call& call, Registry& reg);
int DoAddBranch(const Call& call, Registry& reg);
int DoDelete(const Call& call, Registry& reg);
int DoRename(const Call& call, Registry& reg);
int DoSetAccess(const Call& call, Registry& reg);
int DoCopy(const Call& call, Registry& reg);

// regctl_export.cc
int DoExport(const Call& call, Registry& reg);
int DoImport(const Call& call, Registry& reg);
const char* CheckWatch(const Call& call);
int DoWatch(const Call& call, Registry& reg);

}  // namespace regctl

#endif
