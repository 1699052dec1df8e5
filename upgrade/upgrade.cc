#include "upgrade/upgrade.h"

#include <stdio.h>

#include "ntypes/fatal.h"
#include "proto/regproto.h"

String regbase;
Registry reg;
String user;
String passwd;
Sections* sections = nullptr;
unsigned not_converted = 0;

// The library's text for a key the daemon would not take.
static const char INVALID_KEY[] = "Invalid Key";

Boolean KeyFitsRequest(const StringBase& key) {
  for (unsigned i = 0; i < key.Len(); i++)
    if (key.uChar(i) <= 32) return 0;
  return 1;
}

// Once one change is refused for the password, all the others would be too.
// Answers 1 when a fatal handler let the run go on past it.
static Boolean StopOnAccessDenied() {
  if (reg.result_code != result_access_denied) return 0;
  FATAL("Permission denied - you probably typed the wrong password", nullptr,
        0);
  return 1;
}

void AddValue(const String& key, const String& value, Registry::RegType type) {
  String full(regbase, key);
  const char* reason = INVALID_KEY;
  if (KeyFitsRequest(full)) {
    if (reg.Add(full, value, user, passwd, type, 1 /* makeparents */) == 0)
      return;
    if (StopOnAccessDenied()) return;
    reason = reg.error_msg.Chars();
  }
  not_converted++;
  fprintf(stderr, "Warning, error adding value '%.*s,%.*s' : %s\n",
          static_cast<int>(key.Len()), key.Chars(),
          static_cast<int>(value.Len()), value.Chars(), reason);
}

void AddSubBranch(const String& key) {
  String full(regbase, key);
  const char* reason = INVALID_KEY;
  if (KeyFitsRequest(full)) {
    if (reg.AddBranch(full, user, passwd, 1 /* makeparents */) == 0) return;
    if (StopOnAccessDenied()) return;
    reason = reg.error_msg.Chars();
  }
  not_converted++;
  fprintf(stderr, "Warning, error adding branch '%.*s' : %s\n",
          static_cast<int>(key.Len()), key.Chars(), reason);
}
