#ifndef NTYPES_HOSTLOOKUP_H
#define NTYPES_HOSTLOOKUP_H

#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// Name-service lookups of IPv4 addresses. Both block the calling thread for
// as long as the resolver takes.

// Reverse lookup: on success name becomes the official host name in lower
// case and the answer is 0; on failure name becomes the dotted address and
// the answer is -1.
int GetHostByAddr(const IPAddr& address, String& name);

// Reverse lookup whose answer is checked forward: the name counts only when
// its own addresses include `address`. Whoever runs the reverse zone of an
// address can give it any name, but only the owner of a name decides its
// addresses, so an unchecked name must not be trusted for anything. On
// success name becomes the host name in lower case and the answer is 0;
// when either lookup fails or the name does not lead back to the address,
// name becomes the dotted address and the answer is -1.
int GetConfirmedHostByAddr(const IPAddr& address, String& name);

// Forward lookup: on success address becomes the first address found and
// the answer is 0; on failure address is unchanged and the answer is -1.
int GetHostByName(IPAddr& address, const String& name);

// The text for the last failed lookup.
const char* DNS_error();

#endif
