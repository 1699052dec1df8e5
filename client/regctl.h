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
//                      export, import, watch.
//
// A command runs once its arguments were counted and checked (main) and,
// for one that needs them, the password was read and the connection made.
// It answers the exit status and prints its failure on standard error.

#include <stdio.h>

#include <string>
#include <vector>

#include "client/registry.h"
#include "ntypes/boolean.h"
#include "ntypes/conststring.h"

namespace regctl {

// Exit statuses: scripts tell a missing key from every other failure.
const int EXIT_OK = 0;
const int EXIT_NOT_FOUND = 1;
const int EXIT_FAILURE_ = 2;
const int EXIT_USAGE = 64;

// The options before the command word.
struct Options {
  std::string user;
  std::string password_file;
  std::string output;
  Boolean makeparents = 0;
  Boolean newline = 1;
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
