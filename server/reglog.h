#ifndef SERVER_REGLOG_H
#define SERVER_REGLOG_H

#include "ntypes/string.h"

// The daemon's request log: one process-wide file that receives every request
// line and every response the interpreter queues, as the interpreter hands
// them over (it masks secrets before they get here).
//
// The file is the one that the environment variable "REGLOGFILE" names when
// the log is first written to; it is opened once, for appending, created if
// needed (0666 less the umask), and stays open until the process ends. It is
// not inherited across exec. With the variable unset, or a file that cannot
// be opened, logging stays off for the life of the process.

// Appends text as it is: no time stamp, no separator of its own. Failures are
// silent; logging never affects a request. Written at once, unless the log
// holds its entries (REG_LOG_HOLD).
void REG_LOG(const StringBase& text);

// Whether entries are written anywhere, for callers that would do extra work
// only to produce an entry. Opens the log like a first entry would.
Boolean REG_LOGGING();

// From now on entries are kept in memory, in order, and written in one go by
// REG_LOG_FLUSH, when the held text would pass its bound, and when the
// process exits through exit(). For a loop that flushes once per pass; what
// a process killed outright held is lost.
void REG_LOG_HOLD();

// Writes the held entries now; nothing when none are held. Safe in a signal
// handler: it only calls write(2), on a buffer that is never reallocated.
void REG_LOG_FLUSH();

#endif
