#ifndef SERVER_ADMISSION_H
#define SERVER_ADMISSION_H

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/list.h"
#include "ntypes/lrucache.h"
#include "ntypes/string.h"

class Node;

// The chain of an address in the host-name cache: the address as a number.
inline unsigned LRUkeyHash(const IPAddr& address) {
  return address.Hash();
}

// Who may talk to the daemon: whether a newly accepted client is admitted,
// and whether a peer may replicate the tree.
//
// The client lists live in the tree itself, under "conf!reg!allow" for
// registry clients and "conf!reg!allowweb" for web clients, each a list of
// address prefixes ("IP") and one of host-name suffixes ("DNS"). An
// administrator changes them through the registry like any value, and they
// take effect for the next connection accepted after the change, without a
// restart: the lists are read again whenever any tree of the process has
// changed since they were read (Node::Changes), so no change waits for a
// clock.
//
// The store (RegData) owns the daemon's one Admission as a member and points
// it at its tree in Init. A member rather than a process-wide object of its
// own: the lists are read from the store's tree, and the host cache is to
// live exactly as long as the store, so the store's creation and teardown
// (in the daemon, at its restart and in every test) serve both, and no
// second global has to be made and destroyed in step with the store.
// Admission itself never changes the tree.
class Admission {
 public:
  enum connection_type { web_connection = 0, registry_connection = 1 };

  // Addresses whose host names the cache keeps, and for how long: a
  // confirmed name for name_seconds, a failed lookup for failure_seconds.
  // Both expire so that a changed reverse zone is seen in time; a failure
  // sooner, since a server that did not answer may answer next time, yet
  // not at once, so that an unanswering zone is not asked again at every
  // connection from its addresses.
  static constexpr unsigned hostcache_size = 100;
  static constexpr unsigned name_seconds = 300;
  static constexpr unsigned failure_seconds = 60;

  // What AllowClient answers beside 1 and 0.
  static constexpr int name_needed = 2;

  // Empty lists, no tree, an empty host cache.
  Admission();

  // Rereads the four lists from the values "conf!reg!allow!DNS",
  // "conf!reg!allow!IP", "conf!reg!allowweb!DNS" and
  // "conf!reg!allowweb!IP" under root; a missing key or a branch gives an
  // empty list. The rereads that AllowClient makes use the same tree, which
  // must outlive this object. Requires: root is not null.
  void GetAccessControl(Node* root);

  // Whether a client at `address` may connect as `type`: 1 to admit, 0 to
  // refuse, name_needed when only its host name can tell and the cache
  // holds none. The lists are reread first when a tree has changed since
  // they were read. With both lists of the type empty every
  // client is admitted; so is 127.0.0.1 always; else a client is admitted
  // when an item of the prefix list begins its dotted address, or when an
  // item of the suffix list ends its host name. No name is asked for while
  // the prefix list decides. The name comes from hostcache, where
  // RememberName put the answer of a lookup that the caller made without
  // blocking (server/serving/regserver.h); the dotted address stands in for a name
  // that could not be confirmed, so a suffix of digits may admit it. Never
  // blocks. A type outside the enumeration stops the program.
  // Requires: GetAccessControl has given the tree.
  int AllowClient(IPAddr address, connection_type type);

  // Keeps the answer of a lookup (Resolver::Listener::Resolved) for the
  // next AllowClient of the address: the confirmed name for name_seconds,
  // or, with confirmed 0, the dotted address for failure_seconds.
  void RememberName(IPAddr address, const String& name, Boolean confirmed);

  // Whether AllowClient admits every address as a registry client: its
  // lists are both empty, or one holds an empty item, which begins every
  // address and ends every name. As of the last read of the lists.
  Boolean OpenToEveryAddress() const;

  // Whether the peer's address may receive the replication dump, which
  // holds every user's password digest. The items of the value
  // "conf!reg!allow!slaves" under root (read at every call) name the
  // addresses: an item matches a whole dotted address ("127.0.0.1" admits
  // only itself), or is a prefix when it ends in "." ("10.1.2." admits
  // 10.1.2.x). A peer that presented the administrator's credentials
  // (`credentials` 1) qualifies when an item matches it, or, while the
  // value is missing or holds no item, when it is 127.0.0.1. A peer without
  // credentials qualifies only when an item matches it: an administrator
  // listed its address on purpose.
  static Boolean MayReplicate(Node* root, IPAddr peer, Boolean credentials);

  // Whether `address` (dotted) matches an item of a replication list: the
  // item is the whole address, or a prefix of it ending in ".".
  static Boolean MatchesAddress(List<String>& list, const StringBase& address);

  // Replaces list with the words of value, commas counting as blanks and
  // double quotes enclosing a word (so "" is an empty item).
  static void SetList(List<String>& list, const StringBase& value);

  // 1 when some item of list is a prefix (a suffix) of text, byte for byte;
  // 0 otherwise and for an empty list.
  static int StartsWithSearch(List<String>& list, const StringBase& text);
  static int EndsWithSearch(List<String>& list, const StringBase& text);

  // A lookup's answer: the lower-cased host name, or the dotted address
  // when the name could not be confirmed, and the second it expires
  // (Time::MonotonicSeconds).
  struct HostName {
    String name;
    unsigned until;
  };
  // Reverse lookups by address. The cache's own age bound is name_seconds;
  // a failure's shorter one is kept in `until`.
  LRUcache<IPAddr, HostName> hostcache;
  List<String> allowIP;
  List<String> allowDNS;
  List<String> allowwebIP;
  List<String> allowwebDNS;

 private:
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  Node* tree;           // where the lists are read; borrowed
  unsigned long lists_read;  // Node::Changes() when last read
};

#endif
