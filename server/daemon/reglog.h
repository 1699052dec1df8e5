#ifndef SERVER_REGLOG_H
#define SERVER_REGLOG_H

#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// The daemon's request log: one process-wide file that receives every request
// line and every response the interpreter queues, as the interpreter hands
// them over (it masks secrets before they get here).
//
// The file is the one that the environment variable "REGLOGFILE" names when
// the log is first written to; it is opened for appending, created if
// needed with mode 0600 (it shows who asked for what), and stays open until
// the process ends or REG_LOG_REOPEN. It is not inherited across exec. With
// the variable unset, or a file that cannot be opened, logging is off.
//
// Each entry is one line, whatever its bytes: it begins with the time the
// entry was made, in UTC, ISO 8601 to the millisecond, the address of the
// client being served (REG_LOG_PEER), "-" when none, and a blank:
//
//   2026-12-16T21:50:53.123Z 127.0.0.1 req:  get conf!reg
//   2026-12-16T21:50:53.123Z 127.0.0.1 resp: 1  text aGk=
//   2026-12-16T21:50:53.124Z 127.0.0.1 resp: 1 2\n- a x\n- b y
//
// A line break, a carriage return, a tab, a backslash and every other
// control byte of an entry are written as backslash escapes ("\n", "\r",
// "\t", "\\", "\x1b"), so no request can write a line of its own or
// reach the terminal of whoever reads the log; bytes from 0x80 up stay, so
// UTF-8 text reads as it is. An entry longer than 512 bytes so escaped
// shows its first 256 and its length ("... (N bytes, M shown)"): one
// request adds a few hundred bytes to the log, whatever it carries.

// Appends one entry, `text`, its final line break dropped (see above).
// Failures are silent; logging never affects a request. Written at once,
// unless the log holds its entries (REG_LOG_HOLD).
void REG_LOG(const StringBase& text);

// The client whose request is being served, for the stamps of the entries
// made from now on; null when none (a pass's own entries).
void REG_LOG_PEER(const IPAddr* peer);

// Names the peer for the entries made while it lives, and none after.
class RegLogPeer {
 public:
  explicit RegLogPeer(const IPAddr& peer) { REG_LOG_PEER(&peer); }
  ~RegLogPeer() { REG_LOG_PEER(nullptr); }
};

// Writes the held entries, closes the file and opens it again by its name:
// after logrotate has moved the file away, the log goes on in a new one.
// The daemon does it on SIGUSR1, in its loop.
void REG_LOG_REOPEN();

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
