#ifndef NTYPES_PROCESS_H
#define NTYPES_PROCESS_H

#include <sys/types.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The process calls a daemon needs: how many descriptors it may hold,
// detaching from the terminal in two halves so that the starting command
// learns whether start-up succeeded, the daemon's signal dispositions, and
// the machine's qualified host name. Results are 0 for success and -1 for
// failure unless stated otherwise; nothing is printed.

// The number of descriptors the process may use: the soft RLIMIT_NOFILE,
// or sysconf(_SC_OPEN_MAX) when that limit is unlimited or unknown, or
// FALLBACK_MAXFD (process.cc).
unsigned ProcessMaxfdAvailable();

// First half of detaching. Forks; the parent waits on a pipe until the child
// reports a finished start-up (ProcessDetach2) and then ends with status 0,
// or ends with status 1 when the child went away without reporting. The
// parent never returns. The child leaves the controlling terminal (setsid)
// and returns 0, or -1 when setsid failed. Answers -1 in the calling process,
// with nothing forked, when the pipe or the fork fails. Standard output and
// error are flushed before the fork and stay open in the child, so start-up
// messages still reach the terminal.
int ProcessDetach1();

// Second half, called by the child once its start-up has succeeded: flushes
// and closes descriptors 0, 1 and 2, then tells the waiting parent to end
// with status 0. Answers -1 when the parent could not be told (it then ends
// with status 1 while this process runs on). Later files and sockets may be
// given the numbers 0 to 2.
int ProcessDetach2();

// The daemon's dispositions: SIGTERM and SIGINT go to `stop`; SIGHUP,
// SIGILL, SIGBUS and SIGSEGV to `restart`; SIGALRM to nullfunction (without
// SA_RESTART, so it interrupts a blocking call); SIGPIPE and SIGURG are
// ignored; SIGCHLD is ignored and children are reaped by the system. All
// ten are then unblocked. The three fault signals are handled on a stack
// of their own (sigaltstack, set up here for the calling thread), so that a
// stack overflow still reaches `restart`. A refusal is fatal ("Unable to
// set handler for signal " and the number).
void ProcessSignals(void (*stop)(int), void (*restart)(int));

// Forks a helper that works on the image of this process at the fork. The
// child keeps nothing of its parent's but the `count` descriptors in `keep`
// and 0 to 2: every other descriptor from 3 up is closed, its signals are at
// their defaults (a stop or a fault must not run the parent's handlers, nor
// write to the parent's pipes), and it is killed when its parent dies.
// Standard output and error are flushed first. Answers the child's pid in
// the parent, 0 in the child, and -1 (errno set) when the fork failed. The
// child ends with _exit, never by returning into its parent's code.
pid_t ProcessForkHelper(const int* keep, int count);

// A signal handler that does nothing.
void nullfunction(int);

// The host's name, with "." and the domain appended when it has no dot: the
// domain comes from the first "domain" line of /etc/resolv.conf, else from
// getdomainname unless that is empty or "(none)". Without either, the bare
// host name.
String ProcessGetIPName();

// Raises the soft descriptor limit to n (at most the hard limit; to the hard
// limit when n is 0) and the soft address-space limit to its hard limit.
int ProcessMaximise(int n);

// Thin wrappers round seteuid, setegid and setuid.
int ProcessSetEUID(int uid);
int ProcessSetEGID(int gid);
int ProcessSetUID(int uid);

// 1 when the real user is root, the only one who may switch identities.
Boolean ProcessCanSetID();

// Switch the effective user and group, with the user's supplementary groups,
// by name (through the password and group databases; an empty group means
// the user's own) or by number. Group first, then user. Only for a real
// root user. On failure `error` holds the reason, for instance
// "No such user nobodyx".
int ProcessSetEID(const String& user, const String& group, String& error);
int ProcessSetEID(int uid, int gid, String& error);

// The same for the real and effective ids together, for good.
int ProcessSetID(const String& user, const String& group, String& error);

// The real, or the effective, user and group ids. Always 0.
int ProcessGetID(int& uid, int& gid);
int ProcessGetEID(int& uid, int& gid);

// Writes the process id and "\n" to path, replacing the file.
int ProcessWritePidFile(const String& path);

#endif
