#include "upgrade/inifile.h"

#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"
#include "upgrade/upgrade.h"

// Every table of the old file is small: a handful of sections, a few dozen
// settings each.
static const unsigned TABLE_CHAINS = 11;
static const unsigned TABLE_FACTOR = 3;

// Makes `name` a fresh, empty section and answers its table. The table of an
// earlier section of the same name is dropped with its settings.
static Settings* StartSection(Sections* table, const String& name) {
  Settings* earlier = nullptr;
  if (table->Lookup(name, earlier) == 0) delete earlier;
  Settings* fresh = new Settings(TABLE_CHAINS, TABLE_FACTOR);
  table->Insert(name, fresh);
  return fresh;
}

// One "name=value" line of the current section. A repeated name keeps the
// earlier values behind the new one, so the latest comes first.
static void AddSetting(Settings* section, const String& line) {
  ConstString rest(line), part;
  rest.ChopLine(part, '=');
  String name(part);
  name.LowerCase();
  String value(rest);
  String earlier;
  if (section->Lookup(name, earlier) == 0 && earlier.Len() > 0)
    value.Append2(ConstString(", "), earlier);
  section->Insert(name, value);
}

Sections* ParseSections(const StringBase& text) {
  Sections* table = new Sections(TABLE_CHAINS, TABLE_FACTOR);
  Settings* current = nullptr;  // no header yet: settings have nowhere to go
  ConstString rest(text), raw;
  while (rest.ChopLine(raw, '\n') == 0) {
    String line(raw);
    line.Trim();
    if (line.Len() == 0) continue;
    if (line.StartsWith('[')) {
      // Whatever the first and last bytes are, they are the brackets.
      line.Skip(1);
      line.Drop(1);
      line.LowerCase();
      current = StartSection(table, line);
    } else if (line.Contains('=') && !line.StartsWith('#') &&
               current != nullptr) {
      AddSetting(current, line);
    }
  }
  return table;
}

void FreeSections(Sections* table) {
  if (table == nullptr) return;
  TableIterator<String, Settings*> walk(*table);
  while (TableItem<String, Settings*>* item = walk.Next()) delete item->value;
  delete table;
}

void ReadFile(const String& name) {
  DiskFile file;
  String text;
  if (file.Open(name, DiskFile::mode_read) < 0 || file.ReadString(text) < 0) {
    String message("error opening file: ");
    message += name;
    FATAL(message.Chars(), nullptr, 0);
    return;
  }
  file.Close();
  FreeSections(sections);
  sections = ParseSections(text);
}
