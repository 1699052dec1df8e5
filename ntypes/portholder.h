#ifndef NTYPES_PORTHOLDER_H
#define NTYPES_PORTHOLDER_H

#include "ntypes/string.h"

// Which process listens on a local TCP port, for the message of a daemon
// that cannot bind it: "pid 1234 (registryd)". Read from /proc: the
// listening sockets of /proc/net/tcp and tcp6, then the descriptors of
// every process this one may look into. Empty when it cannot tell (no
// /proc, or a holder owned by another user that this one may not see).
String PortHolder(int port);

#endif
