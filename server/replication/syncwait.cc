#include "server/replication/syncwait.h"

#include <algorithm>

#include "ntypes/ntime.h"
#include "server/changes/fanout.h"
#include "server/daemon/regstats.h"
#include "server/serving/regconnection.h"

SyncWaits sync_waits;

void SyncWaits::Configure(unsigned replicas, unsigned timeout_ms) {
  required = replicas;
  bound_ms = timeout_ms;
}

void SyncWaits::Hold(RegConnection* c, uint64_t revision) {
  // The loop allows no removal from inside an Expire, and one without
  // waiters has no deadline: once added, the timer stays.
  if (!registered) DaemonAddTimer(this);
  registered = true;
  waiters.push_back(Waiter{c, revision, Time::MonotonicMs() + bound_ms});
  // Replicas may have confirmed already, in a pass of their own.
  Confirmed();
}

void SyncWaits::Forget(RegConnection* c) {
  auto at = std::find_if(waiters.begin(), waiters.end(),
                         [c](const Waiter& w) { return w.conn == c; });
  if (at != waiters.end()) waiters.erase(at);
}

void SyncWaits::Confirmed() {
  while (!waiters.empty() &&
         fanout.ReplicasHolding(waiters.front().revision) >= required) {
    RegConnection* c = waiters.front().conn;
    waiters.pop_front();
    c->Replicated(1);
  }
}

int SyncWaits::NextDeadline() {
  if (waiters.empty()) return -1;
  long long ms = waiters.front().deadline_ms - Time::MonotonicMs();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

void SyncWaits::Expire() {
  long long now = Time::MonotonicMs();
  while (!waiters.empty() && waiters.front().deadline_ms <= now) {
    RegConnection* c = waiters.front().conn;
    waiters.pop_front();
    timed_out++;
    regstats.sync_timeouts = timed_out;
    c->Replicated(0);
  }
}
