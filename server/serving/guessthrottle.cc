#include "server/serving/guessthrottle.h"

#include "server/daemon/reglog.h"

GuessThrottle guess_throttle;

GuessThrottle::GuessThrottle() { Clear(); }

void GuessThrottle::Clear() {
  for (Entry& e : table) {
    e.address = 0;
    e.window = e.recent = e.unreported = e.reported = e.last = 0;
    e.refused_until = 0;
    e.who.Left(0);
  }
  pending = 0;
}

GuessThrottle::Entry* GuessThrottle::Find(unsigned address) {
  for (Entry& e : table)
    if (e.address == address && address != 0) return &e;
  return nullptr;
}

const GuessThrottle::Entry* GuessThrottle::Find(unsigned address) const {
  for (const Entry& e : table)
    if (e.address == address && address != 0) return &e;
  return nullptr;
}

// The entry of an address, making one when there is none: a free entry, or
// else the one whose last failure is oldest. 0.0.0.0 (a peer whose address
// is unknown) shares the first entry rather than being ignored.
GuessThrottle::Entry* GuessThrottle::Take(unsigned address) {
  if (address == 0) address = ~0u;
  if (Entry* e = Find(address)) return e;
  Entry* victim = &table[0];
  for (Entry& e : table) {
    if (e.address == 0) {
      victim = &e;
      break;
    }
    if (e.last < victim->last) victim = &e;
  }
  if (victim->unreported > 0) pending--;
  victim->address = address;
  victim->window = victim->recent = victim->unreported = 0;
  victim->reported = victim->last = victim->refused_until = 0;
  victim->who.Left(0);
  return victim;
}

void GuessThrottle::Log(Entry& e, const char* end) {
  String line("auth: ");
  line.AppendInt(static_cast<int>(e.unreported), 0, ' ');
  line += e.unreported == 1 ? " failed credential check from "
                            : " failed credential checks from ";
  line += IPAddr(e.address == ~0u ? 0u : e.address).GetLong();
  line += ", the last for ";
  line += e.who;
  line += end;
  line += '\n';
  REG_LOG(line);
  if (e.unreported > 0) pending--;
  e.unreported = 0;
}

Boolean GuessThrottle::Failed(IPAddr peer, const StringBase& who,
                              unsigned now) {
  Entry& e = *Take(peer.GetShort());
  if (e.unreported == 0) pending++;
  e.unreported++;
  e.who = who;
  e.last = now;
  if (e.window != now) {
    e.window = now;
    e.recent = 0;
  }
  e.recent++;
  if (now < e.refused_until) {
    if (e.reported != now) {
      e.reported = now;
      Log(e, "; the address is refused for now, the connection closed");
    }
    return 1;
  }
  if (e.recent >= max_failures) {
    e.refused_until = now + refusal_seconds;
    e.reported = now;
    String end("; ");
    end.AppendInt(static_cast<int>(e.recent), 0, ' ');
    end += " within a second: the connection closed and the address refused "
           "for ";
    end.AppendInt(static_cast<int>(refusal_seconds), 0, ' ');
    end += " seconds";
    Log(e, end.Chars());
    return 1;
  }
  if (e.reported != now) {
    e.reported = now;
    Log(e, "");
  }
  return 0;
}

Boolean GuessThrottle::Refused(IPAddr peer, unsigned now) const {
  unsigned address = peer.GetShort();
  const Entry* e = Find(address == 0 ? ~0u : address);
  return e != nullptr && now < e->refused_until;
}

void GuessThrottle::Report(unsigned now) {
  if (pending == 0) return;
  for (Entry& e : table) {
    if (e.unreported == 0 || e.reported == now) continue;
    e.reported = now;
    Log(e, "");
  }
}
