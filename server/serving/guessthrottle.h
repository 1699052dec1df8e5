#ifndef SERVER_GUESSTHROTTLE_H
#define SERVER_GUESSTHROTTLE_H

#include <map>
#include <string>

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// Who has been guessing passwords, and how fast anyone may go on. The
// connections report every failed credential check; the throttle writes
// them to the request log, at most one line a second per address with the
// count since the last line, and slows guessing down per user, never by
// shutting out an address: a client that presents valid credentials, or
// none, is never refused because of what others did.
//
// Per user: the first free_failures failed checks of a user cost nothing.
// After that the checks of that user, from whatever address or connection,
// take turns (Admit): each waits for its turn, and the turns come
// first_delay_ms apart, doubling with every further failure up to
// max_delay_ms. So however many connections guess at once, one user's
// password is tried at most once per max_delay_ms once the delays have
// grown, about 700 times an hour. A valid check of the user brings his
// delay back to its first step (his checks still take turns), and
// forget_seconds without a failure end his delays. A check that waits is
// made when its turn comes, so the user who knows his password gets in,
// later, never refused. Every name that is not a user's shares one entry: guessing names
// cannot grow the table. Nothing here sleeps: the connection holds the
// request and the loop comes back for it (RegConnection's held checks).
//
// Per connection: the interpreter closes a connection after
// connection_failures failed checks on it (reginterpreter.cc).
//
// Addresses are remembered, for the log alone, in a fixed table of `slots`
// entries; when it is full, the entry whose last failure is oldest makes
// room.
//
// The clock is passed in (milliseconds of the interval clock,
// Time::MonotonicMs, so that a step of the wall clock neither ends a delay
// nor makes one last for ever), so that a test can hold it still. The
// daemon has one throttle, guess_throttle, for the life of the process.
class GuessThrottle {
 public:
  static constexpr unsigned free_failures = 5;
  static constexpr unsigned first_delay_ms = 100;
  static constexpr unsigned max_delay_ms = 5000;
  static constexpr unsigned forget_seconds = 900;
  // Failed checks after which a connection is closed.
  static constexpr unsigned connection_failures = 10;
  // Addresses remembered at once for the log.
  static constexpr unsigned slots = 256;

  GuessThrottle();

  // How many milliseconds a check of `user` (a user's name, or empty for
  // any name that is no user's) must wait from now_ms: 0 to check at once.
  // A wait takes the user's next turn: the caller checks when it is over,
  // without asking again.
  unsigned long Admit(const StringBase& user, long long now_ms);
  // Records a failed check of `user` (as for Admit) by a peer. `who` names
  // the user as he may stand in the log (never a password word).
  void Failed(IPAddr peer, const StringBase& user, const StringBase& who,
              long long now_ms);
  // A valid check of `user`: his delay goes back to its first step.
  void Succeeded(const StringBase& user);
  // Whether any user's checks take turns now: only then can Admit ask a
  // check to wait.
  Boolean Slowed() const { return slowed > 0; }

  // Writes the line of every address whose failures have not been reported
  // and whose last line is from an earlier second. The loop calls it once
  // per pass, with seconds of the interval clock.
  void Report(unsigned now);

  // Whether failures wait for Report, so that the loop comes back for them
  // within a second rather than at its idle time-out.
  Boolean Pending() const { return pending > 0; }

  // Forgets every address and user.
  void Clear();

 private:
  struct Entry {
    IPAddr address;
    bool used;          // false for a free entry
    unsigned unreported;
    unsigned reported;  // the second of the last line
    unsigned last;      // the second of the last failure
    String who;         // of the last failure
  };
  struct User {
    unsigned failures = 0;
    long long last_failure = 0;
    long long next_turn = 0;  // while slowed: when the next check may be made
  };

  Entry* Take(const IPAddr& address);
  void Log(Entry& entry);
  // The user's entry after forgetting what is older than forget_seconds;
  // null when there is none (left).
  User* Find(const StringBase& user, long long now_ms);
  using Users = std::map<std::string, User, std::less<>>;
  void Forget(Users::iterator it);

  Entry table[slots];
  unsigned pending;  // entries with unreported failures
  Users users;
  unsigned slowed = 0;  // users past free_failures
};

// The daemon's throttle.
extern GuessThrottle guess_throttle;

#endif
