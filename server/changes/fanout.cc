#include "server/changes/fanout.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/changes/history.h"
#include "server/replication/dumpwalk.h"
#include "server/serving/connectionlimits.h"
#include "server/serving/regconnection.h"
#include "server/watch/watchkeys.h"

ChangeFanout fanout;

namespace {

// A piece of a dump: at most this many nodes, and it ends after the node
// that takes it past dump_piece_bytes. At about a microsecond a node, a
// piece holds other clients for a few milliseconds at most.
const unsigned dump_piece_nodes = 8192;
const unsigned dump_piece_bytes = 1u << 20;
// The next piece is rendered once the replica's queue holds less than
// this: a slow replica has at most about two pieces of its dump in memory.
const unsigned long dump_low_water = 1ul << 20;

std::string_view Key(const StringBase& s) {
  return std::string_view(reinterpret_cast<const char*>(s.TouChars()),
                          s.Len());
}

ConstString UsersPrefix() { return ConstString(reg_users_prefix); }

// Whether key lies below the users' branch: a user's digest, or something
// that only the administrator is shown.
bool BelowUsers(const StringBase& key) {
  return key.Len() > UsersPrefix().Len() && key.StartsWith(UsersPrefix());
}

// Whether key is `top` or lies below it; every key lies below the root,
// whose followed key is empty.
bool AtOrBelow(const StringBase& key, std::string_view top) {
  if (top.empty()) return true;
  std::string_view k = Key(key);
  if (k.size() < top.size() || k.compare(0, top.size(), top) != 0)
    return false;
  return k.size() == top.size() || k[top.size()] == reg_key_separator;
}

}  // namespace

Follower::~Follower() { delete dump; }

// Where a follower's connection comes from; 0.0.0.0 without a peer.
static IPAddr AddressOf(const Follower* f) {
  const Socket* peer = f->conn != nullptr ? f->conn->Peer() : nullptr;
  return peer != nullptr ? peer->address : IPAddr();
}

// Two replicas never share a name: a scraper takes a series twice for a
// broken text.
void ChangeFanout::Name(Follower* f) const {
  IPAddr address = AddressOf(f);
  for (const Follower* other : replicas) {
    if (f->listening_port == 0) break;
    if (other->listening_port == f->listening_port &&
        AddressOf(other) == address)
      f->listening_port = 0;
  }
  if (f->listening_port > 0) return;
  for (f->ordinal = 0;; f->ordinal++) {
    bool taken = false;
    for (const Follower* other : replicas)
      taken = taken || (other->listening_port == 0 &&
                        other->ordinal == f->ordinal &&
                        AddressOf(other) == address);
    if (!taken) return;
  }
}

void ChangeFanout::Join(Follower* f) {
  by_key[f->key].push_back(f);
  if (f->replica) {
    Name(f);
    replicas.push_back(f);
  }
  count++;
}

void ChangeFanout::Leave(Follower* f) {
  auto found = by_key.find(f->key);
  if (found == by_key.end()) return;
  std::vector<Follower*>& list = found->second;
  auto at = std::find(list.begin(), list.end(), f);
  if (at == list.end()) return;
  // Order among the followers of one key means nothing: the last takes the
  // place of the one that leaves.
  *at = list.back();
  list.pop_back();
  if (list.empty()) by_key.erase(found);
  count--;
  if (f->replica) replicas.erase(std::find(replicas.begin(), replicas.end(), f));
  // Never left behind: the next revision would reach a follower that is
  // gone.
  marked.erase(std::remove(marked.begin(), marked.end(), f), marked.end());
  f->touched = false;
}

// The followers of key and of each of its ancestors, the root's included,
// in `near`; with `subtree` those of the keys strictly below key in
// `below`.
void ChangeFanout::Matching(const StringBase& key, bool subtree) {
  near.clear();
  below.clear();
  std::string_view k = Key(key);
  auto at = [&](std::string_view prefix) {
    auto found = by_key.find(prefix);
    if (found != by_key.end())
      near.insert(near.end(), found->second.begin(), found->second.end());
  };
  at(std::string_view());
  for (size_t i = 0; i < k.size(); i++)
    if (k[i] == reg_key_separator) at(k.substr(0, i));
  if (!k.empty()) at(k);
  if (!subtree || k.empty()) return;
  std::string prefix(k);
  prefix += reg_key_separator;
  for (auto it = by_key.lower_bound(prefix);
       it != by_key.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    below.insert(below.end(), it->second.begin(), it->second.end());
}

// The history (server/changes/history.h) keeps every change, followed or
// not, so that a watcher may resume from it later.
void ChangeFanout::Publish(const Change& c) {
  bool keep = history.Enabled();
  if (count == 0 && !keep) return;
  // Nothing to say of a node that is not there.
  if (c.lines == nullptr && c.op != Change::removed && c.node == nullptr)
    return;
  bool deliver = false;
  if (count > 0) {
    Matching(c.key, c.Subtree());
    deliver = !near.empty() || !below.empty();
  }
  if (!deliver && !keep) return;
  drops.clear();
  String text;
  c.Render(text, piece_bytes, [&]() {
    if (keep) history.Add(text);
    if (deliver) Deliver(text, c.key, c.Subtree());
    text.Left(0);
  });
  for (Follower* f : drops) f->conn->DropFollower();
}

void ChangeFanout::Resume(Follower* f, uint64_t revision) {
  drops.clear();
  history.EachAfter(revision, [&](uint64_t n, const StringBase& lines) {
    if (f->dropping) return;
    Filter(f, lines);
    if (f->touched) Mark(f, n);
  });
  // Each revision sent was told already: none is owed to it by the next.
  marked.erase(std::remove(marked.begin(), marked.end(), f), marked.end());
  f->touched = false;
  for (Follower* d : drops) d->conn->DropFollower();
}

// A replica takes every line, as it would have when they were made.
void ChangeFanout::ResumeReplica(Follower* f, uint64_t revision) {
  drops.clear();
  uint64_t told = revision;
  char line[32];
  auto tell = [&](uint64_t n) {
    snprintf(line, sizeof line, "rev %llu\n",
             static_cast<unsigned long long>(n));
    Queue(f, ConstString(line));
    told = n;
  };
  history.EachAfter(revision, [&](uint64_t n, const StringBase& lines) {
    Queue(f, lines);
    tell(n);
  });
  if (history.Last() > told) tell(history.Last());
  for (Follower* d : drops) d->conn->DropFollower();
}

size_t ChangeFanout::ReplicasHolding(uint64_t revision) const {
  size_t n = 0;
  for (const Follower* f : replicas)
    if (f->confirms && f->confirmed >= revision) n++;
  return n;
}

unsigned long ChangeFanout::MissedBytes(uint64_t revision) const {
  unsigned long sum = 0;
  history.EachAfter(revision, [&](uint64_t, const StringBase& lines) {
    sum += lines.Len() + 32;
  });
  return sum;
}

// "rev N" behind what a watcher was sent of revision n.
void ChangeFanout::Mark(Follower* f, uint64_t n) {
  f->touched = false;
  if (f->dropping) return;
  char line[32];
  snprintf(line, sizeof line, "rev %llu\n", static_cast<unsigned long long>(n));
  if (!f->conn->Follow(ConstString(line), connection_limits.watch_bytes)) {
    f->dropping = true;
    drops.push_back(f);
  }
}

void ChangeFanout::Revision(uint64_t n) {
  history.Close(n);
  if (replicas.empty() && marked.empty()) return;
  drops.clear();
  String line("rev ");
  char digits[24];
  snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  line += digits;
  line += '\n';
  for (Follower* f : replicas)
    if (f->revisions && !f->dropping) Queue(f, line);
  // Watchers that resume are told the revision of what they were sent.
  for (Follower* f : marked)
    if (f->touched) Mark(f, n);
  marked.clear();
  for (Follower* f : drops) f->conn->DropFollower();
}

void ChangeFanout::Deliver(const StringBase& text, const StringBase& key,
                           bool subtree) {
  if (text.Len() == 0) return;
  bool users_free = !text.Contains(UsersPrefix());
  for (Follower* f : near) {
    if (f->dropping) continue;
    if (f->dump != nullptr) {
      if (!f->dump->Passed(key)) continue;  // the dump will show it
      if (subtree) f->dump->PassSubtree(key);
    }
    if ((f->admin || users_free) && !Same(key, f->key))
      Queue(f, text);
    else
      Filter(f, text);
  }
  for (Follower* f : below)
    if (!f->dropping) Filter(f, text);
}

// Line by line: what lies within the follower's subtree and may be shown
// to it passes; the "del" of an ancestor becomes the "del" of its own key,
// once, while its node was there to lose.
void ChangeFanout::Filter(Follower* f, const StringBase& text) {
  filtered.Left(0);
  ConstString rest(text), one, command, k;
  std::string_view followed = f->key;
  while (rest.ChopLine(one, '\n') == 0) {
    if (one.Len() == 0) continue;
    if (ChangeLine::KeyOf(one, command, k) != 0) continue;
    if (AtOrBelow(k, followed)) {
      if (!f->admin && BelowUsers(k)) continue;
      filtered.Append2(one, ConstString("\n"));
      if (k.Len() == followed.size()) {
        if (command == "del") f->present = false;
        if (command == "add" || command == "branch") f->present = true;
      }
    } else if (command == "del" && f->present &&
               AtOrBelow(ConstString(followed.data(),
                                     static_cast<unsigned>(followed.size())),
                         Key(k))) {
      filtered.Append3(ConstString(slavecmd::del),
                       ConstString(followed.data(),
                                   static_cast<unsigned>(followed.size())),
                       ConstString("\n"));
      f->present = false;
    }
  }
  Queue(f, filtered);
}

void ChangeFanout::Queue(Follower* f, const StringBase& lines) {
  if (lines.Len() == 0) return;
  if (f->revisions && !f->replica && !f->touched) {
    f->touched = true;
    marked.push_back(f);
  }
  unsigned long bound = f->replica ? connection_limits.replica_bytes
                                   : connection_limits.watch_bytes;
  if (!f->conn->Follow(lines, bound)) {
    f->dropping = true;
    drops.push_back(f);
  }
}

bool ChangeFanout::DumpsWaiting() const {
  for (const Follower* f : replicas)
    if (f->dump != nullptr && f->conn->Queued() < dump_low_water) return true;
  return false;
}

// One piece a pass, for one replica, taking turns: with several dumps under
// way a pass costs no more than one piece, and each replica gets its turn.
void ChangeFanout::ContinueDumps(Node* root) {
  size_t n = replicas.size();
  for (size_t i = 0; i < n; i++) {
    Follower* f = replicas[(turn + i) % n];
    if (f->dump == nullptr || f->conn->Queued() >= dump_low_water) continue;
    turn = (turn + i + 1) % n;
    String piece;
    if (f->dump->Render(root, piece, dump_piece_nodes, dump_piece_bytes)) {
      delete f->dump;
      f->dump = nullptr;
    }
    f->conn->Follow(piece, ~0ul);
    return;
  }
}

// A replica is named by what stays when its link is made again: its
// address and the port it serves on, which it says when it asks; several
// replicas may run on one machine. The name goes into the line as labels,
// so that the line holds no blank and the stats keep their "name value"
// shape, which the Prometheus text carries over (proto/prometheustext.h).
String ChangeFanout::QueuedForReplicas(int& lines) const {
  String out;
  lines = 0;
  for (const Follower* f : replicas) {
    out += "replica_queued_bytes{address=\"";
    out += AddressOf(f).GetLong();
    if (f->listening_port > 0) {
      out += ':';
      out.AppendInt(f->listening_port, 0, ' ');
    } else {
      out += "\",ordinal=\"";
      out.AppendInt(static_cast<int>(f->ordinal), 0, ' ');
    }
    out += "\"} ";
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%lu\n", f->conn->Queued());
    out += bytes;
    lines++;
  }
  return out;
}
