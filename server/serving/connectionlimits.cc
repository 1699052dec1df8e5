/*
 * Counts the daemon's client connections per address and decides whether a newly accepted one may
 * stay. Admit only compares the counts with the limits; Opened, Closed and Watching change them.
 * An address's connections are split between two maps while the total covers both, so a connection
 * that watches has to be moved back with Watching off before Closed can count it out.
 */
#include "server/serving/connectionlimits.h"

#include "ntypes/string.h"
#include "server/daemon/reglog.h"

ConnectionLimits connection_limits;
ConnectionCensus connection_census;

void ConnectionCensus::Opened(IPAddr peer) {
  total++;
  open[peer]++;
}

void ConnectionCensus::Closed(IPAddr peer) {
  auto it = open.find(peer);
  if (it == open.end()) return;
  total--;
  if (--it->second == 0) open.erase(it);
}

// The total stays as it is, since the connection remains open. With nothing counted for peer on
// the side it leaves, neither map changes.
void ConnectionCensus::Watching(IPAddr peer, Boolean on) {
  auto& from = on ? open : watchers;
  auto& to = on ? watchers : open;
  auto it = from.find(peer);
  if (it == from.end()) return;
  if (--it->second == 0) from.erase(it);
  to[peer]++;
}

unsigned long ConnectionCensus::WatchersFrom(IPAddr peer) const {
  auto it = watchers.find(peer);
  return it == watchers.end() ? 0 : it->second;
}

unsigned long ConnectionCensus::From(IPAddr peer) const {
  auto it = open.find(peer);
  return it == open.end() ? 0 : it->second;
}

Boolean ConnectionCensus::Admit(IPAddr peer, unsigned now) {
  const char* why = nullptr;
  unsigned long limit = 0;
  if (total >= connection_limits.max_connections) {
    why = "connections in total";
    limit = connection_limits.max_connections;
    last_refusal = refused_total;
  } else if (From(peer) >= connection_limits.max_per_address) {
    why = "connections from the address";
    limit = connection_limits.max_per_address;
    last_refusal = refused_per_address;
  }
  if (why == nullptr) return 1;
  last_limit = limit;
  // Forgotten once quiet for a while, so that a scan of many addresses
  // leaves no lasting trace.
  if (refused.size() > 4096) {
    // With now at 12, entries last logged in second 10 or before go, and those of 11 stay.
    for (auto it = refused.begin(); it != refused.end();)
      it = it->second.logged + 1 < now ? refused.erase(it) : ++it;
  }
  auto found = refused.find(peer);
  if (found != refused.end() && found->second.logged == now) {
    found->second.unsaid++;
    return 0;
  }
  // Read before the entry is overwritten below. After three refusals in second 10, one in second
  // 12 reports 2 more.
  unsigned long earlier = found != refused.end() ? found->second.unsaid : 0;
  refused[peer] = Refusals{now, 0};
  String note("refused: ");
  note += peer.GetLong();
  note += ", at the most ";
  note += why;
  note += " (";
  note.AppendInt(static_cast<int>(limit), 0, ' ');
  note += ")";
  if (earlier > 0) {
    note += ", and ";
    note.AppendInt(static_cast<int>(earlier), 0, ' ');
    note += " more since the last line";
  }
  note += '\n';
  REG_LOG(note);
  return 0;
}
