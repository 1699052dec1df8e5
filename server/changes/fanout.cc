#include "server/changes/fanout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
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

void ChangeFanout::Join(Follower* f) {
  by_key[f->key].push_back(f);
  if (f->replica) replicas.push_back(f);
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

void ChangeFanout::Publish(const Change& c) {
  if (count == 0) return;
  // Nothing to say of a node that is not there.
  if (c.lines == nullptr && c.op != Change::removed && c.node == nullptr)
    return;
  Matching(c.key, c.Subtree());
  if (near.empty() && below.empty()) return;
  drops.clear();
  String text;
  c.Render(text, piece_bytes, [&]() {
    Deliver(text, c.key, c.Subtree());
    text.Left(0);
  });
  for (Follower* f : drops) f->conn->DropFollower();
}

void ChangeFanout::Revision(uint64_t n) {
  if (replicas.empty()) return;
  drops.clear();
  String line("rev ");
  char digits[24];
  snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  line += digits;
  line += '\n';
  for (Follower* f : replicas)
    if (f->revisions && !f->dropping) Queue(f, line);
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

// The port is the peer's: several replicas may run on one machine. The
// address goes into the name as a label, so that the name holds no blank
// and the stats keep their "name value" shape, which regctl's Prometheus
// form then carries over as a labelled metric.
String ChangeFanout::QueuedForReplicas(int& lines) const {
  String out;
  lines = 0;
  for (const Follower* f : replicas) {
    const Socket* sock = f->conn->Peer();
    struct sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    int port = 0;
    if (getpeername(sock->GetFD(), reinterpret_cast<struct sockaddr*>(&peer),
                    &size) == 0)
      port = ntohs(peer.sin_port);
    out += "replica_queued_bytes{address=\"";
    out += sock->address.GetLong();
    out += ':';
    out.AppendInt(port, 0, ' ');
    out += "\"} ";
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%lu\n", f->conn->Queued());
    out += bytes;
    lines++;
  }
  return out;
}
