/*
 * Turns an old db file into registry entries in one pass over its text, held whole in memory.
 * DBfile passes ConvertLine to ForEachDbLine, which parses one line at a time and calls it back;
 * aliases are written here, restrictions go on to Restrict. Unreadable files and auth lines add to
 * not_converted.
 */
#include "upgrade/dbfile.h"

#include <errno.h>
#include <stdio.h>

#include "ntypes/diskfile.h"
#include "ntypes/sysutil.h"
#include "upgrade/accessrules.h"
#include "upgrade/upgrade.h"

void ParseDbLine(const StringBase& line, DbLine& out) {
  // Resets a reused `out`, so no view of an earlier line survives.
  out = DbLine();
  ConstString rest(line), first;
  rest.ChopLine(first, ':');
  if (first == "alias" || first == "scriptalias") {
    out.kind = first == "alias" ? DbLine::line_alias : DbLine::line_scriptalias;
    rest.ChopLine(out.from, ':');
    // Only two fields are cut off, so "alias:/a:/b:c" gives from "/a" and path "/b:c".
    out.path = rest;
  } else if (first == "restrict") {
    out.kind = DbLine::line_restrict;
    out.payload = rest;
  } else if (first == "auth") {
    out.kind = DbLine::line_auth;
  }
}

void ForEachDbLine(const StringBase& text,
                   void (*each)(const DbLine& line, void* arg), void* arg) {
  ConstString rest(text), raw;
  while (rest.ChopLine(raw, '\n') == 0) {
    // The views in `parsed` point into this copy, which must outlive the callback.
    String line(raw);
    line.Trim();
    DbLine parsed;
    ParseDbLine(line, parsed);
    each(parsed, arg);
  }
}

static void AddAlias(const DbLine& line) {
  String key("modules!map!alias!");
  key += line.from;
  AddSubBranch(key);
  AddValue(key + "!filepath", String(line.path), Registry::text);
  AddValue(key + "!type",
           line.kind == DbLine::line_alias ? "simple" : "cgi", Registry::text);
}

static void ConvertLine(const DbLine& line, void*) {
  switch (line.kind) {
    case DbLine::line_alias:
    case DbLine::line_scriptalias:
      AddAlias(line);
      break;
    case DbLine::line_restrict: {
      // Restrict consumes its argument, and `line` is const, so it gets its own view.
      ConstString payload(line.payload);
      Restrict(payload);
      break;
    }
    case DbLine::line_auth:
      not_converted++;
      fprintf(stderr, "Warning, auth lines do not get converted\n");
      break;
    case DbLine::line_other:
      break;
  }
}

void DBfile(const String& name) {
  DiskFile file;
  String text;
  if (file.Open(name, DiskFile::mode_read) < 0 || file.ReadString(text) < 0) {
    // The server is converted without the file's aliases and restrictions;
    // the operator must know, or hosts it denied would pass unnoticed.
    not_converted++;
    fprintf(stderr, "Warning, cannot read dbfile '%s': %s\n", name.Chars(),
            nerror(errno));
    return;
  }
  printf("  Reading dbfile '%s'\n", name.Chars());
  ForEachDbLine(text, ConvertLine, nullptr);
  file.Close();
}
