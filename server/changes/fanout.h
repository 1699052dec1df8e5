#ifndef SERVER_CHANGES_FANOUT_H
#define SERVER_CHANGES_FANOUT_H

#include <stddef.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ntypes/string.h"
#include "server/changes/change.h"

class DumpWalk;
class Node;
class RegConnection;

// One connection that follows the tree's changes: a replica, which follows
// the whole tree after a dump of it, or a watcher of one subtree, which
// follows it after a snapshot sent whole ("watch").
struct Follower {
  RegConnection* conn = nullptr;  // not owned
  std::string key;        // the followed key; empty for the root
  bool replica = false;   // follows the root, bound by -r rather than -w
  bool admin = false;     // shown users' digests (every replica is)
  bool present = true;    // the followed node exists, as far as it was told
  bool dropping = false;  // past its queue's bound; leaves after this change
  // Told each revision, "rev N" after the lines of its changes (a replica
  // that asked with "replicate"; see ChangeFanout::Revision).
  bool revisions = false;
  // A replica that confirms the revisions its journal holds ("ack REV"),
  // and the highest it confirmed (server/replication/syncwait.h).
  bool confirms = false;
  uint64_t confirmed = 0;
  // A watcher told revisions was sent lines of the request now being
  // carried out, and is owed its "rev N".
  bool touched = false;
  // A replica's name in the stats: the port it listens on for clients, as
  // it said when it asked (proto/slaveproto.h), or 0 when it named none (or
  // one that another replica of its address holds); then its ordinal, the
  // lowest that no other such replica of its address holds when it joins.
  // Neither changes while it follows, and a replica that comes back after
  // a loss of its link, alone on its address, has the same name again.
  int listening_port = 0;
  unsigned ordinal = 0;
  // A replica's dump while it is in progress, owned; null once complete
  // and for a watcher. Changes at keys the dump has not reached yet are
  // left to it (server/replication/dumpwalk.h).
  DumpWalk* dump = nullptr;
  ~Follower();
};

// Everyone who follows the served tree, replicas and watchers alike, and
// the one way a change reaches them: Publish.
//
// Followers are kept by the key they follow, so that a change finds its
// followers from the changed key alone: those of the key itself and of
// each of its ancestors (one lookup per component, the replicas' root
// among them), and, for a change that makes, removes or moves a whole
// subtree, those of the keys below it (one range of the ordered map: keys
// that start with "key!" sort together). A change costs nothing for the
// followers of other subtrees but the lookups along its own key, and when
// nobody follows, not even the rendering of its lines.
//
// What a follower is sent goes into its connection's queue
// (RegConnection::Follow), which the loop sends after the pass's journal
// commit, so no follower sees a change before it is durable. A follower
// whose queue passes its bound (connection_limits.replica_bytes or
// watch_bytes) is dropped once the change is handed out
// (RegConnection::DropFollower): it leaves at once, its connection ends at
// the end of the pass.
//
// The registry does not own the followers; their connections do, and
// leave before they go. Single-threaded, like the whole daemon.
class ChangeFanout {
 public:
  // A replica's name (Follower::listening_port and ordinal) is settled
  // here.
  void Join(Follower* f);
  void Leave(Follower* f);

  // Whether anyone follows: a change has lines to render at all.
  bool Empty() const { return count == 0; }
  size_t Replicas() const { return replicas.size(); }
  size_t Watchers() const { return count - replicas.size(); }

  // Hands one change to every follower it concerns, rendered once: a
  // replica takes every line unless its dump will show the change; a
  // watcher takes the lines within its subtree that it may see (below
  // "conf!reg!users!" only the administrator), and the "del" of an
  // ancestor as the "del" of its own key. A moved subtree goes out in
  // pieces of at most piece_bytes, each handed out as a change of its own,
  // however large the subtree.
  void Publish(const Change& c);
  static const unsigned long piece_bytes = 1ul << 20;
  // The request whose changes were just published made the registry's
  // revision n: every follower that is told revisions gets "rev N" behind
  // them, and knows from then on that it holds all of revision n (or will,
  // once its dump is complete).
  void Revision(uint64_t n);
  // Sends a watcher that resumes from `revision` every change the history
  // holds after it (server/changes/history.h), each revision's lines as
  // it would have been sent them, followed by "rev N".
  // Requires: history.Covers(revision); f joined and told revisions.
  void Resume(Follower* f, uint64_t revision);

  // Queues for a replica that resumes from `revision` every change the
  // history holds after it, each revision's lines followed by "rev N", and
  // the last revision in any case: it then holds what the master holds.
  // Requires: history.Covers(revision); f joined, a replica without a
  // dump.
  void ResumeReplica(Follower* f, uint64_t revision);
  // How many replicas confirmed that their journals hold `revision`.
  size_t ReplicasHolding(uint64_t revision) const;
  // The bytes of the lines the history holds after `revision`.
  unsigned long MissedBytes(uint64_t revision) const;

  // Replicas' dumps (server/replication/dumpwalk.h), rendered a piece at a
  // time by the loop. Whether some replica's dump has a piece to render
  // now: its queue runs low.
  bool DumpsWaiting() const;
  // Renders the next piece of one such dump from root, the replicas taking
  // turns, and queues it. The loop calls this once per pass.
  void ContinueDumps(Node* root);

  // One stats line for each replica, in the order they joined: the name
  // replica_queued_bytes{address="<address>:<listening port>"}, or
  // replica_queued_bytes{address="<address>",ordinal="<ordinal>"} for one
  // that named no port, and the bytes its queue holds; `lines` is their
  // count. The port a replica connects from is never in it: it changes
  // with every connection, and a series in a scraper with it.
  String QueuedForReplicas(int& lines) const;

 private:
  void Name(Follower* f) const;
  void Matching(const StringBase& key, bool subtree);
  void Deliver(const StringBase& text, const StringBase& key, bool subtree);
  void Filter(Follower* f, const StringBase& text);
  void Queue(Follower* f, const StringBase& lines);
  void Mark(Follower* f, uint64_t n);

  std::map<std::string, std::vector<Follower*>, std::less<>> by_key;
  std::vector<Follower*> replicas;  // in the order they joined
  size_t count = 0;
  size_t turn = 0;  // the replica whose dump goes on next
  // Kept from change to change, so that a change allocates nothing here.
  std::vector<Follower*> near, below, drops;
  // Watchers told revisions that were sent lines of the current request.
  std::vector<Follower*> marked;
  String filtered;
};

extern ChangeFanout fanout;

#endif
