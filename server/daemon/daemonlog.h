#ifndef SERVER_DAEMONLOG_H
#define SERVER_DAEMONLOG_H

#include "ntypes/string.h"

// What the daemon tells its administrator, as against the request log:
// start-up, shutdown, refused admissions, replicas joining and leaving, and
// store failures. Each is one line on standard error that begins with a
// severity prefix, "<3>" to "<6>" as syslog numbers them, which the systemd
// journal reads as the line's priority and strips:
//
//   <5>registryd: serving the registry /srv/norv/etc/reg.data on port 7950
//
// Detached, standard error is /dev/null and the lines go nowhere.
enum daemon_severity {
  severity_error = 3,
  severity_warning = 4,
  severity_notice = 5,
  severity_info = 6,
};

// Writes "<severity>registryd: " and the text (which holds no line break)
// and a newline, in one write. Failures are ignored.
void DaemonSay(daemon_severity severity, const StringBase& text);

// The same line as a String, for a caller that passes it on (to FATAL).
String DaemonLine(daemon_severity severity, const StringBase& text);

#endif
