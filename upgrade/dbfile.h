#ifndef UPGRADE_DBFILE_H
#define UPGRADE_DBFILE_H

// The old server's db file: per-server URL aliases and host restrictions.
//
// Text, one entry a line, lines trimmed of blanks and control bytes at both
// ends, fields separated by ":" and not trimmed:
//
//   alias:<from>:<path>          a URL prefix mapped to a directory
//   scriptalias:<from>:<path>    the same for a directory of CGI programs
//   restrict:<url>:<list>        host restrictions (upgrade/accessrules.h)
//   auth:...                     authentication, which is not converted
//
// <path> is all of the rest of the line, ":" included. Lines with any other
// first field, empty ones too, mean nothing.

#include "ntypes/string.h"

// One line of a db file taken apart. The views borrow from the line given
// to ParseDbLine and live as long as its bytes stay put.
struct DbLine {
  enum kinds { line_other, line_alias, line_scriptalias, line_restrict,
               line_auth };
  kinds kind = line_other;
  ConstString from;     // alias and scriptalias: the URL prefix
  ConstString path;     // alias and scriptalias: the directory
  ConstString payload;  // restrict: everything after the first ":"
};

// Takes one line, already trimmed, apart into `out`. Needs no connection;
// any bytes are accepted.
void ParseDbLine(const StringBase& line, DbLine& out);

// Cuts `text` into lines at "\n", trims each, parses it with ParseDbLine
// and hands the result to each(line, arg), in file order. The DbLine is
// valid only during the call. Needs no connection.
void ForEachDbLine(const StringBase& text,
                   void (*each)(const DbLine& line, void* arg), void* arg);

// Converts the db file `name` (relative to the working directory when
// relative) for the current server: aliases below
// "modules!map!alias!<from>", restrictions as access rules, and the warning
// "Warning, auth lines do not get converted" on standard error for every
// "auth" line. Requires: regbase holds the server's prefix. A file that
// cannot be read converts nothing, with a warning on standard error.
void DBfile(const String& name);

#endif
