#ifndef UPGRADE_UPGRADE_H
#define UPGRADE_UPGRADE_H

// The state that n1upgrade shares across the conversion, and the two writes
// through which every converted setting reaches the registry.
//
// n1upgrade is a one-shot client: it connects `reg`, asks for the
// administrator's password, reads the old "Norv 1" configuration into
// `sections` (upgrade/inifile.h) and writes its meaning below "conf!web!"
// (upgrade/settings.h). The objects here are created before main runs and
// live until exit; they belong to the program's one thread.
//
// A refused change is not the end of a run: AddValue and AddSubBranch print
// a warning on standard error, count it in not_converted, and let the
// conversion go on. The one refusal
// that stops the run is access denied, since with a wrong password every
// later change would be refused as well.

#include "client/registry.h"
#include "ntypes/string.h"
#include "upgrade/inifile.h"

// Prefix of every key that AddValue and AddSubBranch write: "conf!web!"
// for the general settings, then "conf!web!servers!<name>!" for each server.
extern String regbase;
// The program's one connection to the daemon.
extern Registry reg;
// The registry user that makes every change: "admin".
extern String user;
// The password typed at the prompt, in clear. Requests carry only its digest.
extern String passwd;
// The old configuration file, one table of settings per section; null until
// ReadFile.
extern Sections* sections;
// What the run was asked to convert and could not: every warning of a
// refused value, branch or server, an unreadable db file, a line of a kind
// that is not converted, a server without a port. The run ends with status
// 1 when it is not 0.
extern unsigned not_converted;

// Writes the value regbase + key with `type` as `user`, creating missing
// parent branches. A refusal for access denied is fatal ("Permission denied
// - you probably typed the wrong password"); any other failure prints
// "Warning, error adding value '<key>,<value>' : <reason>" on standard error
// and returns. A key that holds a blank or a control byte would not reach
// the daemon as one protocol word, so it is refused here with the reason
// "Invalid Key" and nothing is sent.
void AddValue(const String& key, const String& value, Registry::RegType type);

// Creates the branch regbase + key, and any missing parents; an existing
// branch is fine. Failures are handled as in AddValue, with the warning
// "Warning, error adding branch '<key>' : <reason>".
void AddSubBranch(const String& key);

// Whether `key` can travel as one word of a request line: no byte at or
// below the blank. The empty key passes.
Boolean KeyFitsRequest(const StringBase& key);

#endif
