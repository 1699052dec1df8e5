#ifndef SERVER_REGSTATS_H
#define SERVER_REGSTATS_H

#include <stdint.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

class Node;

// What the daemon counts about itself for the "stats" request: requests by
// command, refusals by result code, connected clients, and the syncs that
// make changes durable with the time they took. One process-wide set of
// counters, kept by the single thread that serves; they start at zero with
// each start of the program (a restart too).
//
// The answer to "stats" is "1 N\n" and N lines "name value", in the framing
// of "list" and "display": names in lower case with underscores, values a
// number or a single word.
struct RegStats {
  // Requests by command: the command words of the protocol in
  // proto/regproto.h order, and the last slot for any other word.
  static const int command_slots = 16;
  unsigned long long requests[command_slots] = {};
  // Refusals by result code: slot i counts code i (2 to 9).
  unsigned long long refusals[10] = {};
  // Connections open now (replicas among them).
  int clients = 0;
  // Large answers (exports, snapshots, displays, lists) that children are
  // writing now, and those waiting for a child.
  unsigned long large_answers_running = 0;
  unsigned long large_answers_waiting = 0;
  // Journal flushes and database syncs, and the seconds they took.
  unsigned long long syncs = 0;
  double sync_seconds = 0;
  // When the program started (monotonic seconds).
  double started = 0;
  // Snapshots of the registry database (server/store/journaledstore.h): put in
  // place, failed, under way now, the seconds the last one took, and the
  // journal bytes that the database does not cover yet.
  unsigned long long snapshots = 0;
  // Changes answered result_not_replicated: not confirmed by the replicas
  // that -S waits for within the bound (server/replication/syncwait.h).
  unsigned long long sync_timeouts = 0;
  unsigned long long snapshot_failures = 0;
  Boolean snapshot_running = 0;
  double snapshot_last_seconds = 0;
  unsigned long long journal_bytes = 0;

  // A replica's link to its master, kept by the replicator (server/replication/slave.h).
  // `replica` is set on a replica only; the other fields mean nothing
  // without it. Times are seconds since the epoch, 0 for never.
  struct ReplicaLink {
    Boolean replica = 0;
    Boolean connected = 0;     // following the master's update lines
    unsigned long long lines_applied = 0;  // update lines, since the start
    long long last_applied = 0;            // when the last one was applied
    long long disconnected_since = 0;      // while not connected
    unsigned long long connect_failures = 0;  // attempts that failed
    // Links that took a whole download, and links resumed without one.
    unsigned long long downloads = 0;
    unsigned long long resumes = 0;

    // Seconds the replica's copy may be behind its master at `now`
    // (seconds since the epoch): 0 while connected, since it then applies
    // every change as the master sends it; otherwise the time since it lost
    // the master (at its start, since the start), as it may have missed
    // every change since. Never negative, also after the clock was set back.
    long long Lag(long long now) const;
  } link;

  // Records the start time.
  void Start();
  // Counts one request of the command `word` (null or unknown: "other")
  // that ended with `result`.
  void Request(const StringBase& word, int result);
  // Counts a sync that began at `since` (Now()).
  void Synced(double since);
  // Counts a snapshot that took `seconds` and was put in place (good) or
  // failed.
  void Snapshot(double seconds, Boolean good);
  // Monotonic seconds, for Synced.
  static double Now();

  // The whole answer: "1 N\n" and the lines, reading the tree below `root`
  // for the key and branch counts, `revision` for the line of that name
  // after them, `database` for the file's size, and `replicas` as given. `per_replica` holds `per_replica_lines` lines of
  // the same shape, one for each replica served: the name
  // replica_queued_bytes{address="<address>:<port>"} and the bytes waiting
  // for it. On a replica the answer ends with the lines of its link:
  // replica_connected (1 while it follows the master's updates, else 0),
  // replica_lines_applied, replica_last_applied and
  // replica_disconnected_since (seconds since the epoch; 0 for never, and
  // for the second while connected), replica_connect_failures, the
  // attempts to reach the master that failed since the start,
  // replica_downloads and replica_resumes, the links since the start that
  // took a whole download and that resumed without one, and
  // replica_lag_seconds (ReplicaLink::Lag).
  // After the replicas' lines comes sync_timeouts, the changes that the
  // replicas -S waits for did not confirm in time.
  // `watchers` is the count of connections that watch a subtree, on the
  // line "watchers" after that, followed by large_answers_running
  // and large_answers_waiting. After database_file_bytes come
  // journal_bytes, snapshots, snapshot_failures, snapshot_running and
  // snapshot_last_seconds.
  String Render(const Node* root, uint64_t revision, const String& database,
                int replicas,
                const String& per_replica = String(),
                int per_replica_lines = 0,
                unsigned long watchers = 0) const;
};

extern RegStats regstats;

#endif
