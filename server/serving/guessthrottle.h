#ifndef SERVER_GUESSTHROTTLE_H
#define SERVER_GUESSTHROTTLE_H

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// Who has been guessing passwords. The connections report every failed
// credential check with the peer's address; the throttle writes them to the
// request log, at most one line a second per address with the count since
// the last line, and slows a guesser down: a peer that fails max_failures
// times within one second of the clock has its connection closed and its
// address refused for refusal_seconds, both at accept and at every
// credential check that one of its open connections makes. Nobody else
// waits for it: nothing here sleeps, and other addresses are not touched.
//
// Addresses are remembered in a fixed table of `slots` entries; when it is
// full, the entry whose last failure is oldest makes room. Its history is
// lost, which at worst gives that peer its full allowance again.
//
// The clock is passed in (seconds of the interval clock,
// Time::MonotonicSeconds, so that a step of the wall clock neither lifts a
// refusal nor makes one last for ever), so that the daemon reads it once
// per event and a test can hold it still. The daemon has one throttle,
// guess_throttle, for the life of the process.
class GuessThrottle {
 public:
  // Failures within one second of the clock that close the connection.
  static constexpr unsigned max_failures = 10;
  // How long an address that reached max_failures is refused.
  static constexpr unsigned refusal_seconds = 5;
  // Addresses remembered at once.
  static constexpr unsigned slots = 256;

  GuessThrottle();

  // Records a failed credential check of a peer at `now`. `who` names the
  // user it was made for, as it may stand in the log (never a password
  // word). Answers 1 when the connection is to be closed: this failure
  // completed max_failures within one second, or the address is refused
  // already.
  Boolean Failed(IPAddr peer, const StringBase& who, unsigned now);

  // Whether the peer's address is refused at `now`.
  Boolean Refused(IPAddr peer, unsigned now) const;

  // Writes the line of every address whose failures have not been reported
  // and whose last line is from an earlier second. The loop calls it once
  // per pass.
  void Report(unsigned now);

  // Whether failures wait for Report, so that the loop comes back for them
  // within a second rather than at its idle time-out.
  Boolean Pending() const { return pending > 0; }

  // Forgets every address.
  void Clear();

 private:
  struct Entry {
    unsigned address;   // IPAddr::GetShort; 0 for a free entry
    unsigned window;    // the second whose failures `recent` counts
    unsigned recent;    // failures within `window`
    unsigned unreported;
    unsigned reported;  // the second of the last line
    unsigned last;      // the second of the last failure
    unsigned refused_until;
    String who;         // of the last failure
  };

  Entry* Find(unsigned address);
  const Entry* Find(unsigned address) const;
  Entry* Take(unsigned address);
  void Log(Entry& entry, const char* end);

  Entry table[slots];
  unsigned pending;  // entries with unreported failures
};

// The daemon's throttle.
extern GuessThrottle guess_throttle;

#endif
