/*
 * Translates between IPv4 addresses and host names through gethostbyaddr and gethostbyname, whose
 * answers sit in static storage, so lookups must not overlap between threads. The confirmed lookup
 * runs the plain reverse one, then resolves the resulting name forward. Both reverse lookups put
 * the address's text in name when they fail.
 */
#include "ntypes/hostlookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

int GetHostByAddr(const IPAddr& address, String& name) {
  // Names are looked up for IPv4 addresses only.
  if (address.IsV6()) {
    address.GetLong(name);
    return -1;
  }
  unsigned word = address.GetShort();
  struct hostent* host = gethostbyaddr(&word, sizeof word, AF_INET);
  if (host == nullptr || host->h_name == nullptr) {
    address.GetLong(name);
    return -1;
  }
  name = host->h_name;
  name.LowerCase();
  return 0;
}

int GetConfirmedHostByAddr(const IPAddr& address, String& name) {
  if (GetHostByAddr(address, name) < 0) return -1;
  // The reverse answer lives in the resolver's static storage, which the
  // forward lookup reuses; name holds our own copy.
  struct hostent* host = gethostbyname(name.Chars());
  // The length check matters because the memcmp below reads sizeof word bytes from every entry.
  if (host != nullptr && host->h_addrtype == AF_INET &&
      host->h_length == static_cast<int>(sizeof(unsigned))) {
    unsigned word = address.GetShort();
    // One match among the host's addresses is enough; a null pointer ends the list.
    for (char** a = host->h_addr_list; *a != nullptr; a++)
      if (memcmp(*a, &word, sizeof word) == 0) return 0;
  }
  // Overwrites the unconfirmed name, so a failing call does not hand it out.
  address.GetLong(name);
  return -1;
}

int GetHostByName(IPAddr& address, const String& name) {
  struct hostent* host = gethostbyname(name.Chars());
  if (host == nullptr || host->h_addrtype != AF_INET ||
      host->h_addr_list[0] == nullptr)
    return -1;
  unsigned word;
  // Copied bytewise, since the entry is a char pointer without promised alignment.
  memcpy(&word, host->h_addr_list[0], sizeof word);
  address = IPAddr(word);
  return 0;
}

const char* DNS_error() {
  switch (h_errno) {
    case HOST_NOT_FOUND: return "The specified host is unknown.";
    case TRY_AGAIN:
      return "A temporary error occured on an authoritative name server.  "
             "Try again later.";
    case NO_RECOVERY: return "A non-recoverable name server error occured.";
    case NO_DATA:
      return "The requested name is valid but does not have an IP address.";
    default: return "An unknown error occured.";
  }
}
