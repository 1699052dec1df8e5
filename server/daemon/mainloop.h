#ifndef SERVER_MAINLOOP_H
#define SERVER_MAINLOOP_H

#include "ntypes/boolean.h"
#include "ntypes/iomultiplexer.h"
#include "ntypes/string.h"

class RegData;

// The serving daemon as a process: its multiplexer, its pid file, its
// signals, the daily compaction of the store and the endless loop.
//
// One thread does everything. Each pass of the loop tests the compaction
// time, waits up to pass_seconds for readiness and lets the ready workers run,
// interprets the requests that came (those that only read first, whose
// answers leave at once while the tree is still as the last sync left it),
// then syncs the store if the pass changed it, writes the pass's request log
// entries, and only then sends the responses that the pass queued: no "1"
// leaves before the sync that covers its change, and no answer shows a
// change before it is durable. Then it carries out a
// terminate or restart signal that arrived; the signal wakes the wait at
// once, since its handler only records it and writes a byte to a pipe that
// the loop polls. Both write out the request log before the store goes.
//
// Terminate (SIGTERM, SIGINT): remove the pid file, close every socket
// (the listener and every client first, so that nobody waits on a daemon
// that is going), destroy the store (its last snapshot, then the change
// history kept beside it for the next start: server/changes/historyfile.h;
// on a replica, the task's Stop does the same and throws a download in
// progress away), exit with status 0. Restart (SIGHUP): the same first steps, then, in the foreground (-g), the program is executed
// again in this same process with its saved arguments, standard input,
// output and error kept and no other descriptor open: a service manager
// that watches the pid sees the daemon go on. Detached, the process forks,
// the parent exits with status 0 and the child re-executes the program on
// a clean slate: do-nothing handlers, standard input and output on
// /dev/null, no other descriptor open. Either way the new start binds the
// port this one had (main.cc passes it on in the environment), so the
// connection file stays the same. SIGILL, SIGBUS and SIGSEGV restart at once from
// the handler, since after such a fault the loop cannot be trusted to run
// (the handler has a stack of its own, so a stack overflow restarts too),
// and with nothing but async-signal-safe steps: the held request log is
// written out and the program executed again in the same process (same
// pid), its descriptors closed by the exec; the store is not closed, and
// the new start applies its journal.

// What a replica's loop does beside serving clients: its link to the master
// (server/replication/slave.h) and the database that link writes. The master's loop has
// none, and drives its registry store itself (LoopWork).
class LoopTask {
 public:
  virtual ~LoopTask() {}
  // Before each wait: whatever is due now (a retry, a connect that took too
  // long). Answers how many milliseconds the wait may last at most.
  virtual int Prepare() = 0;
  // After the ready workers ran and before any answer leaves: commits what
  // the pass wrote, as the master commits its journal.
  virtual void Commit() = 0;
  // After the answers: a checkpoint when one is due.
  virtual void WriteChanges() = 0;
  // A clean stop: settle and close every database. The process ends next.
  virtual void Stop() = 0;
};

// Something in the loop with deadlines of its own beside readiness, such
// as the listener's host-name lookups (server/serving/regserver.h): before each
// wait the loop asks it how long the wait may last at most, and after the
// wait has it carry out what is due, so that a deadline is kept on an
// otherwise idle daemon too.
class LoopTimer {
 public:
  virtual ~LoopTimer() {}
  // Milliseconds until its next deadline; -1 when it has none.
  virtual int NextDeadline() = 0;
  // Carries out whatever is due now; runs after the ready workers of each
  // pass, before the pass's commit and answers.
  virtual void Expire() = 0;
};

// Has every pass of the loop consult `timer`, until DaemonRemoveTimer. Not
// owned. Neither is called from inside a timer's Expire.
void DaemonAddTimer(LoopTimer* timer);
void DaemonRemoveTimer(LoopTimer* timer);

// What a daemon's loop drives beside its connections, handed to it by main:
// a master's registry store, whose journal it commits and checkpoints and
// which it compacts and snapshots, or a replica's task; one of the two,
// the other null. Neither is owned until a terminate or restart, which
// destroys the store (its last snapshot) or stops the task.
struct LoopWork {
  RegData* store = nullptr;
  LoopTask* task = nullptr;
  // What a restart on SIGHUP would need to start (its TLS certificate and
  // key): when this answers -1 the daemon logs `why` and goes on serving
  // as it was, rather than executing a program that would stop at once.
  int (*restart_check)(String& why) = nullptr;
};

// The daemon's multiplexer, sized for every descriptor the process may hold.
extern IOMultiplexer* mx;
// <home>/etc/reg.pid; empty until the daemon has written it.
extern String pidfile;

// The listening socket is never closed while the daemon serves: a restart
// on SIGHUP, and one after a fault, hand it to the program they execute,
// its descriptor kept open across the exec and its number passed on in the
// environment (NORV_LISTEN_FD), so that no other process can take the port
// in between. DaemonKeepListener names the descriptor once the daemon
// listens; DaemonKeptListener, at a start, the one an earlier program of
// this process left (-1 when none), which the caller takes over or closes.
void DaemonKeepListener(int fd);
int DaemonKeptListener();

// Keeps argv (not copied: main's arguments live as long as the process) for
// the restart, and finds the program argv[0] names (through PATH when it
// holds no "/") for the restart after a fault. `foreground` chooses how
// SIGHUP restarts (see above). Without it a restart just ends the process.
void DaemonSaveArguments(char** argv, Boolean foreground = 0);

// The daily compaction: first at 03:30:01 local time on the day after the
// first midnight after start-up, then at least 86401 seconds after the
// previous one, each at the first pass of the loop after that moment.
// A compaction that could not start is tried again an hour later.
//
// Unlike the time-outs, this is read from the wall clock: it is an hour of
// the night, chosen for when the registry is least used. A wall clock set
// forward brings the compaction forward, one set back delays it; neither
// does harm, since a compaction is a snapshot like any other.
class CompactionSchedule {
 public:
  CompactionSchedule() : reference(0) {}

  // Sets the reference to the coming local midnight plus 3 hours 30 minutes,
  // from the clock `now` and its local hour, minute and second.
  void Start(unsigned now, int hour, int minute, int second);
  // The same from the process clock.
  void Start();

  // Whether a compaction is due at `now`: more than a day past the
  // reference.
  Boolean Due(unsigned now) const { return now > reference + 86400u; }
  // Records a compaction finished (or started) at `now`.
  void Done(unsigned now) { reference = now; }
  // Records a compaction that could not start at `now`: due again an hour
  // later.
  void Retry(unsigned now) { reference = now + retry_seconds - 86400u; }

  static constexpr unsigned retry_seconds = 3600;

  unsigned Reference() const { return reference; }

 private:
  unsigned reference;
};

// Installs the signal handling, with a pipe registered with mx through which
// the handlers wake the loop; SIGUSR1 has the loop reopen the request log
// (REG_LOG_REOPEN) at the end of its pass, and SIGUSR2 has a master start a
// snapshot of its registry in the background (JournaledStore::StartSnapshot)
// then. Requires: mx.
void DaemonInstallSignals();

// One pass of the loop: compaction of work's store when due, one Poll of
// up to `seconds` (and no longer than work's task and the timers allow), the
// timers' Expire, then DaemonFinishPass. Requires: mx, and a store or a
// task in `work`.
void DaemonPass(LoopWork& work, CompactionSchedule& schedule, int seconds);

// The end of a pass: the commit of the pass's changes to the journal, the
// log lines of failed credential checks that wait (guess_throttle), at most
// once a second the closing of idle connections (RegConnection::CloseIdle),
// the request log's held entries, the next piece of every replica's dump
// whose queue has room (fanout.ContinueDumps, server/changes/fanout.h), the queued responses
// and streams (RegConnection::SendAnswers), a checkpoint of the store when
// one is due, and any terminate or restart that arrived (which do not
// return). Requires: mx, and a store or a task in `work`.
void DaemonFinishPass(LoopWork& work);

// The endless loop, with passes of up to pass_seconds (mainloop.cc; one
// second while failed credential checks wait for their log line or idle
// connections are to be closed, none while a replica's dump has room to go
// on); the request log holds its entries for the end of each pass. Never
// returns.
[[noreturn]] void DaemonLoop(LoopWork work);

#endif
