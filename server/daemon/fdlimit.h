#ifndef SERVER_DAEMON_FDLIMIT_H
#define SERVER_DAEMON_FDLIMIT_H

#include <sys/resource.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The descriptors that the connection limit (-c) needs, and the soft
// RLIMIT_NOFILE raised to that at the start.
//
// A service manager starts the daemon with a soft limit of 1024 descriptors
// (and a much higher hard one): far below what -c admits, so that the
// clients past the descriptors would be turned away by a failing accept
// while the limit on connections still had room. So the daemon asks for
// what its limit needs, up to the hard limit; when even that is too low it
// lowers its connection limit to what fits, and says so, rather than
// promise connections it cannot hold.
//
// What it counts: each client connection's socket; the children that send
// large answers (server/serving/answerchild.h), each holding a pipe, and
// over TLS also the end of the socket pair that its bytes are relayed
// through, for one connection in `connections_per_child` at once (each
// child is a process with its own image of the tree: thousands at once
// are no working state; a large answer past the descriptors closes its
// connection with a warning, the other clients are served on); and
// `fixed_descriptors`: standard input, output and error, the epoll
// descriptor and the loop's wake pipe, the listeners of the registry and
// of --http with their spares and the sockets of their host-name lookups,
// the lock file, the database and the new one a snapshot or rebuild
// writes, the journal's segment and the next, a snapshot child's pipe, the
// request log, a replica's link to its master, and the files read or put
// in place for a moment (the pid and connection files, /proc, the TLS
// files of a restart's check): about 30, counted twice.
struct DescriptorPlan {
  static constexpr unsigned long fixed_descriptors = 64;
  static constexpr unsigned long connections_per_child = 4;

  unsigned long asked = 0;        // the connection limit asked for (-c)
  unsigned long connections = 0;  // the limit that fits; == asked unless
                                  // lowered
  unsigned long needed = 0;       // descriptors that `asked` needs
  unsigned long soft_before = 0;  // the soft limit found at the start
  unsigned long soft = 0;         // the soft limit from now on
  unsigned long hard = 0;         // the hard limit (RLIM_INFINITY: ULONG_MAX)

  Boolean Raised() const { return soft > soft_before; }
  Boolean Lowered() const { return connections < asked; }
};

// What `connections` needs: fixed_descriptors, their sockets, and the
// children of one in connections_per_child (rounded up), 1 descriptor
// each, 2 over TLS.
unsigned long DescriptorsNeeded(unsigned long connections, Boolean tls);

// The most connections whose needs `descriptors` cover; 0 when they cover
// no connection.
unsigned long ConnectionsFitting(unsigned long descriptors, Boolean tls);

// The plan for a process whose limits are `soft` and `hard`
// (RLIM_INFINITY counts as no bound): the soft limit becomes what the
// connections need, never lower than it was and never above `hard`; the
// connection limit is lowered to what `hard` holds when it holds fewer,
// to 1 at least. Touches nothing.
DescriptorPlan PlanDescriptors(unsigned long connections, Boolean tls,
                               rlim_t soft, rlim_t hard);

// Reads the process's RLIMIT_NOFILE, sets the soft limit of the plan and
// answers the plan as carried out: 0. When the soft limit cannot be set,
// the plan is that for the limit kept, as if it were the hard one, and
// the answer -1 (errno set); when the limits cannot be read, the plan
// changes nothing (connections == asked) and the answer is -1.
int RaiseDescriptorLimit(unsigned long connections, Boolean tls,
                         DescriptorPlan& plan);

// The line that an operator reads when the connection limit was lowered:
// both numbers, the hard limit, and what to do. Empty when it was not.
String LoweredConnectionsWarning(const DescriptorPlan& plan);

#endif
