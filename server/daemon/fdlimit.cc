/*
 * Works out what a connection limit costs in descriptors and, the other way round, how many
 * connections a descriptor limit holds. PlanDescriptors weighs both against the soft and hard
 * limits without touching the process; RaiseDescriptorLimit feeds it the process's own limits and
 * sets the soft one. The outcome travels in the plan, from which LoweredConnectionsWarning makes
 * its text.
 */
#include "server/daemon/fdlimit.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>

namespace {

unsigned long Bound(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > ULONG_MAX) return ULONG_MAX;
  return static_cast<unsigned long>(limit);
}

}  // namespace

unsigned long DescriptorsNeeded(unsigned long connections, Boolean tls) {
  // -c is at most 10,000,000, so nothing here comes near overflowing.
  unsigned long per = DescriptorPlan::connections_per_child;
  // Rounds up, so that a last partial group still counts a child: 5 connections give (5 + 3) / 4 =
  // 2.
  unsigned long children = (connections + per - 1) / per;
  return DescriptorPlan::fixed_descriptors + connections +
         children * (tls ? 2 : 1);
}

unsigned long ConnectionsFitting(unsigned long descriptors, Boolean tls) {
  unsigned long fixed = DescriptorPlan::fixed_descriptors;
  // Returning here also keeps the unsigned subtraction below from wrapping around.
  if (descriptors <= fixed) return 0;
  unsigned long per = DescriptorPlan::connections_per_child;
  unsigned long each_child = tls ? 2 : 1;
  // Close from below, then exactly: the rounding of the children moves the
  // answer by one at most.
  unsigned long room = descriptors - fixed;
  // Counts whole groups only: 4096 descriptors without TLS leave 4032, 4032 / 5 * 4 = 3224, and
  // the loop adds one, as 3225 connections need exactly 4096.
  unsigned long fit = room / (per + each_child) * per;
  while (DescriptorsNeeded(fit + 1, tls) <= descriptors) fit++;
  return fit;
}

DescriptorPlan PlanDescriptors(unsigned long connections, Boolean tls,
                               rlim_t soft, rlim_t hard) {
  DescriptorPlan plan;
  plan.asked = connections;
  plan.connections = connections;
  plan.needed = DescriptorsNeeded(connections, tls);
  plan.soft_before = Bound(soft);
  plan.hard = Bound(hard);
  plan.soft = plan.soft_before;
  if (plan.soft < plan.needed)
    plan.soft = plan.needed < plan.hard ? plan.needed : plan.hard;
  if (plan.soft >= plan.needed) return plan;
  unsigned long fit = ConnectionsFitting(plan.soft, tls);
  // A daemon that admits nobody would look alive and serve no one; one
  // connection at least, and the warning says how few that is.
  plan.connections = fit > 0 ? fit : 1;
  return plan;
}

int RaiseDescriptorLimit(unsigned long connections, Boolean tls,
                         DescriptorPlan& plan) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // The limits stay 0 and connections equals asked, so neither Raised() nor Lowered() holds.
    plan = DescriptorPlan();
    plan.asked = plan.connections = connections;
    plan.needed = DescriptorsNeeded(connections, tls);
    return -1;
  }
  plan = PlanDescriptors(connections, tls, limit.rlim_cur, limit.rlim_max);
  if (!plan.Raised()) return 0;
  struct rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(plan.soft);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return 0;
  int reason = errno;
  // The old soft limit stays in force; given as the hard one too, it makes the plan lower the
  // connections to what it holds.
  plan = PlanDescriptors(connections, tls, limit.rlim_cur, limit.rlim_cur);
  errno = reason;
  return -1;
}

String LoweredConnectionsWarning(const DescriptorPlan& plan) {
  if (!plan.Lowered()) return String();
  // Room for the fixed text and six numbers of up to 20 digits.
  char line[512];
  snprintf(line, sizeof line,
           "warning: -c %lu needs %lu descriptors, but this process may "
           "open only %lu (the limit on open files, RLIMIT_NOFILE): serving "
           "at most %lu client connections at once. Raise the hard limit to "
           "%lu (LimitNOFILE= in the service's unit, or ulimit -Hn as root "
           "before the start), or lower -c to %lu",
           plan.asked, plan.needed, plan.soft, plan.connections, plan.needed,
           plan.connections);
  return String(line);
}
