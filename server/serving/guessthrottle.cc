/*
 * Keeps two separate records of failed credential checks: a table by address, which feeds the log,
 * and a map by user, which sets the delays. Failed writes to both, Admit hands out a slowed user's
 * turns, Succeeded eases them, and Report logs what Failed held back. Two counters let the
 * frequent calls return early: pending must equal the entries with unreported failures, and slowed
 * the users at or past free_failures.
 */
#include "server/serving/guessthrottle.h"

#include <string_view>

#include "server/daemon/reglog.h"

GuessThrottle guess_throttle;

namespace {

// The view borrows the bytes of s, so it serves for lookups only; a new map entry gets a
// std::string copy.
std::string_view Key(const StringBase& s) {
  return std::string_view(reinterpret_cast<const char*>(s.TouChars()),
                          s.Len());
}

}  // namespace

GuessThrottle::GuessThrottle() { Clear(); }

void GuessThrottle::Clear() {
  for (Entry& e : table) {
    e.address = IPAddr();
    e.used = false;
    e.unreported = e.reported = e.last = 0;
    e.who.Left(0);
  }
  pending = 0;
  users.clear();
  slowed = 0;
}

// The entry of an address, making one when there is none: a free entry, or
// else the one whose last failure is oldest. 0.0.0.0 (a peer whose address
// is unknown) has an entry of its own rather than being ignored.
GuessThrottle::Entry* GuessThrottle::Take(const IPAddr& address) {
  for (Entry& e : table)
    if (e.used && e.address == address) return &e;
  Entry* victim = &table[0];
  for (Entry& e : table) {
    if (!e.used) {
      victim = &e;
      break;
    }
    if (e.last < victim->last) victim = &e;
  }
  // The entry leaves the pending count along with the address it stood for.
  if (victim->unreported > 0) pending--;
  victim->address = address;
  victim->used = true;
  victim->unreported = victim->reported = victim->last = 0;
  victim->who.Left(0);
  return victim;
}

void GuessThrottle::Log(Entry& e) {
  String line("auth: ");
  line.AppendInt(static_cast<int>(e.unreported), 0, ' ');
  line += e.unreported == 1 ? " failed credential check from "
                            : " failed credential checks from ";
  line += e.address.GetLong();
  line += ", the last for ";
  line += e.who;
  line += '\n';
  REG_LOG(line);
  if (e.unreported > 0) pending--;
  e.unreported = 0;
}

// The count is adjusted first, because erasing invalidates the iterator.
void GuessThrottle::Forget(Users::iterator it) {
  if (it->second.failures >= free_failures) slowed--;
  users.erase(it);
}

GuessThrottle::User* GuessThrottle::Find(const StringBase& user,
                                         long long now_ms) {
  auto it = users.find(Key(user));
  if (it == users.end()) return nullptr;
  // A user whose handed-out turns still lie ahead is kept however old the last failure is, so that
  // those turns go on spacing his checks.
  if (now_ms - it->second.last_failure >= 1000ll * forget_seconds &&
      now_ms >= it->second.next_turn) {
    Forget(it);
    return nullptr;
  }
  return &it->second;
}

unsigned long GuessThrottle::Admit(const StringBase& user, long long now_ms) {
  if (slowed == 0) return 0;
  User* u = Find(user, now_ms);
  if (u == nullptr || u->failures < free_failures) return 0;
  // 5 failures give 100 ms, 7 give 400 and 10 give 3200; 11 would give 6400 and are cut to 5000.
  // Testing the shift first keeps it within the width of the type.
  unsigned shift = u->failures - free_failures;
  unsigned long long delay =
      shift >= 16 ? max_delay_ms
                  : static_cast<unsigned long long>(first_delay_ms) << shift;
  if (delay > max_delay_ms) delay = max_delay_ms;
  // Three checks asked for at 1000, with 5 failures and no turn outstanding, wait 0, 100 and 200
  // ms, and next_turn ends at 1300.
  long long turn = u->next_turn > now_ms ? u->next_turn : now_ms;
  u->next_turn = turn + static_cast<long long>(delay);
  return static_cast<unsigned long>(turn - now_ms);
}

void GuessThrottle::Failed(IPAddr peer, const StringBase& user,
                           const StringBase& who, long long now_ms) {
  User* u = Find(user, now_ms);
  if (u == nullptr) u = &users[std::string(Key(user))];
  u->last_failure = now_ms;
  // Equality, not "at least", so that a user enters slowed once, on crossing the threshold.
  if (++u->failures == free_failures) {
    slowed++;
    if (u->next_turn < now_ms) u->next_turn = now_ms;
  }
  unsigned now = static_cast<unsigned>(now_ms / 1000);
  Entry& e = *Take(peer);
  if (e.unreported == 0) pending++;
  e.unreported++;
  e.who = who;
  e.last = now;
  // The first failure in a second is logged at once; further ones in that second wait for Report
  // or for a failure in a later second.
  if (e.reported != now) {
    e.reported = now;
    Log(e);
  }
}

void GuessThrottle::Succeeded(const StringBase& user) {
  if (users.empty()) return;
  auto it = users.find(Key(user));
  if (it == users.end()) return;
  if (it->second.failures < free_failures)
    Forget(it);
  else
    it->second.failures = free_failures;
}

void GuessThrottle::Report(unsigned now) {
  if (pending == 0) return;
  for (Entry& e : table) {
    if (e.unreported == 0 || e.reported == now) continue;
    e.reported = now;
    Log(e);
  }
}
