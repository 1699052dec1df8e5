#ifndef UPGRADE_INIFILE_H
#define UPGRADE_INIFILE_H

// The reader of the old "Norv 1" configuration file ("server.ini").
//
// The file is text in sections: a line that begins with "[" after trimming
// is a section header, whose name is the line without its first and last
// byte, lower-cased (A to Z only); a line that holds "=" and does not begin
// with "#" is a setting of the current section, named by the lower-cased
// text before the first "=" and valued by the text after it exactly as it
// stands (blanks round "=" are kept on both sides). Every other line, and a
// setting before the first header, is ignored. Lines end with "\n"; a CR
// before it is trimmed with the other blanks and control bytes at both ends.
//
// A header seen again starts its section over with no settings. A setting
// seen again in one section accumulates, latest first: "new, old" (an
// earlier empty value is simply replaced).

#include "ntypes/string.h"
#include "ntypes/table.h"

// The settings of one section by name, and the sections by name. A Sections
// table owns its Settings tables; free it with FreeSections.
typedef Table<String, String> Settings;
typedef Table<String, Settings*> Sections;

// Reads the text of a configuration file into a new Sections table, which
// the caller frees with FreeSections. Any bytes are accepted: this never
// fails and touches nothing but the table it returns.
Sections* ParseSections(const StringBase& text);

// Frees a table from ParseSections and every Settings table in it. Null
// does nothing.
void FreeSections(Sections* table);

// Reads the file `name` into the process-wide `sections` (upgrade/upgrade.h),
// freeing an earlier table. A file that cannot be opened or read is fatal:
// "error opening file: <name>".
void ReadFile(const String& name);

#endif
