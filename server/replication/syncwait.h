#ifndef SERVER_REPLICATION_SYNCWAIT_H
#define SERVER_REPLICATION_SYNCWAIT_H

#include <stdint.h>

#include <deque>

#include "ntypes/boolean.h"
#include "server/daemon/mainloop.h"

class RegConnection;

// Synchronous replicas (registryd -S N): the answer to a change request
// leaves only once N replicas have confirmed that their journals hold its
// revision ("ack REV" on the link, proto/slaveproto.h), so that a change
// answered 1 outlives the loss of the master's machine.
//
// The connection whose answer waits is held here: it reads nothing more
// meanwhile, and its answers stay queued, in order. Every other connection
// goes on; reads never wait. A change that fewer than N replicas confirm
// within the bound (--sync-timeout) is answered
// result_not_replicated instead of 1: it is applied and durable on the
// master, as any answered change is, but not yet held by N replicas. The
// daemon goes on serving either way: a lost replica costs each change the
// bound, never the master's availability.
//
// Waiters come in the order of their revisions, which only grow, and each
// has the same bound, so the oldest is the first both to be confirmed and
// to run out. Single-threaded, like the whole daemon.
class SyncWaits : public LoopTimer {
 public:
  // Each change waits for `replicas` confirmations (0: none waits), at most
  // `timeout_ms`.
  void Configure(unsigned replicas, unsigned timeout_ms);
  unsigned Required() const { return required; }
  unsigned long TimedOut() const { return timed_out; }

  // Holds c's answer until `revision` is confirmed or the bound passes.
  // Requires: Required() > 0; revision above that of every waiter.
  void Hold(RegConnection* c, uint64_t revision);
  // c goes away: it waits no more.
  void Forget(RegConnection* c);
  // A replica confirmed a revision: releases every waiter now confirmed by
  // enough replicas (counted by the fan-out, server/changes/fanout.h).
  void Confirmed();

  int NextDeadline() override;
  void Expire() override;

 private:
  struct Waiter {
    RegConnection* conn;
    uint64_t revision;
    long long deadline_ms;
  };
  std::deque<Waiter> waiters;
  unsigned required = 0;
  unsigned bound_ms = 1000;
  bool registered = false;
  unsigned long timed_out = 0;
};

extern SyncWaits sync_waits;

#endif
