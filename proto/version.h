#ifndef PROTO_VERSION_H
#define PROTO_VERSION_H

// The release of the registry that every program reports (--version, the
// daemon's banner, the stats answer): one number for the daemon, its
// clients and the upgrade, which ship together.
#define NORV_VERSION "3.2"

#endif
