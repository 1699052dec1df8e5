// The readers of the old configuration: the INI file and the db file.

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "ntypes/stack.h"
#include "ntypes/table.h"
#include "upgrade/accessrules.h"
#include "upgrade/dbfile.h"
#include "upgrade/inifile.h"

namespace {

// Looks at ASCII letters only, so bytes above 127 in a name pass.
bool HasUpper(const StringBase& s) {
  for (unsigned i = 0; i < s.Len(); i++)
    if (s.Char(i) >= 'A' && s.Char(i) <= 'Z') return true;
  return false;
}

// Compares addresses, not text; an empty piece passes because a view of length 0 may point
// anywhere.
bool Inside(const StringBase& piece, const StringBase& whole) {
  return piece.Len() == 0 ||
         (piece.TouChars() >= whole.TouChars() &&
          piece.TouChars() + piece.Len() <= whole.TouChars() + whole.Len());
}

// Names of sections and settings are lower-cased.
void CheckSections(Sections* sections) {
  TableIterator<String, Settings*> each(*sections);
  while (TableItem<String, Settings*>* section = each.Next()) {
    if (HasUpper(section->key)) FuzzFail("ini", "section " + Str(section->key));
    TableIterator<String, String> setting(*section->value);
    while (TableItem<String, String>* item = setting.Next())
      if (HasUpper(item->key)) FuzzFail("ini", "setting " + Str(item->key));
  }
}

// ForEachDbLine's callback: arg is the caller's unsigned counter, raised before the kind is looked
// at so that lines of every kind count.
void EachDbLine(const DbLine& line, void* arg) {
  (*static_cast<unsigned*>(arg))++;
  if (line.kind != DbLine::line_restrict) return;
  ConstString payload(line.payload);
  String url;
  Stack<String> allow, deny;
  ParseRestrict(payload, url, allow, deny);
  // The answers are dropped: the address check only has to cope with whatever items ParseRestrict
  // takes out.
  String item;
  while (allow.Pop(item) == 0) IsAddressItem(item);
  while (deny.Pop(item) == 0) IsAddressItem(item);
}

// The parts of a line are views of it.
void CheckDbLine(const StringBase& raw) {
  // The parsed parts are checked against this copy, so it is trimmed before parsing and must not
  // change afterwards.
  String line(raw);
  line.Trim();
  DbLine parsed;
  ParseDbLine(line, parsed);
  if (!Inside(parsed.from, line) || !Inside(parsed.path, line) ||
      !Inside(parsed.payload, line))
    FuzzFail("dbfile", "a part of \"" + Str(line) + "\" lies outside it");
}

}  // namespace

int FuzzIniFile(const unsigned char* data, size_t size) {
  ConstString text(data, static_cast<unsigned>(size));
  Sections* sections = ParseSections(text);
  // CheckSections dereferences the table, so a null one must stop here.
  if (sections == nullptr) FuzzFail("ini", "no table");
  CheckSections(sections);
  FreeSections(sections);
  return 0;
}

int FuzzDbFile(const unsigned char* data, size_t size) {
  ConstString text(data, static_cast<unsigned>(size));
  unsigned lines = 0;
  ForEachDbLine(text, EachDbLine, &lines);
  // A second, independent count: both walks must see the same lines, blank ones included, so
  // "a\n\nb" has to give 3 in each.
  ConstString rest(text), raw;
  unsigned again = 0;
  for (; rest.ChopLine(raw, '\n') == 0; again++) CheckDbLine(raw);
  if (lines != again)
    FuzzFail("dbfile", "lines handed over: " + std::to_string(lines));
  return 0;
}
