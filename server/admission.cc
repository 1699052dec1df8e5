// Client admission: whether a newly accepted peer may talk to the daemon.
// The lists live in the tree itself (see RegData::GetAccessControl), so an
// administrator changes them through the registry and they take effect
// within a few seconds, without a restart.

#include "ntypes/fatal.h"
#include "ntypes/ntime.h"
#include "ntypes/hostlookup.h"
#include "server/node.h"
#include "server/regdata.h"

namespace {

// Lists older than this many seconds are read again from the tree.
const unsigned lists_max_age = 2;

unsigned ClockNow() {
  if (!Time::initialised) Time::Init();
  if (Time::autoupdate) Time::Update();
  return *Time::gtime;
}

}  // namespace

int RegData::AllowClient(IPAddr address, connection_type type) {
  if (ClockNow() - lists_read > lists_max_age) GetAccessControl();

  List<String>* prefixes;
  List<String>* suffixes;
  switch (type) {
    case web_connection:
      prefixes = &allowwebIP;
      suffixes = &allowwebDNS;
      break;
    case registry_connection:
      prefixes = &allowIP;
      suffixes = &allowDNS;
      break;
    default:
      FATAL("ASSERT FAILED", "regdata", __LINE__);
      return 0;
  }
  if (prefixes->count == 0 && suffixes->count == 0) return 1;

  String dotted;
  address.GetLong(dotted);
  if (prefixes->count > 0 && StartsWithSearch(*prefixes, dotted)) return 1;
  if (suffixes->count > 0) {
    String name;
    if (hostcache.Lookup(address, name) < 0) {
      // A name that does not lead back to the address is the reverse zone's
      // claim, not the host's: the dotted address stands in for it.
      GetConfirmedHostByAddr(address, name);
      hostcache.Insert(address, name);
    }
    if (EndsWithSearch(*suffixes, name)) return 1;
  }
  return dotted == "127.0.0.1";
}

int RegData::StartsWithSearch(List<String>& list, const StringBase& text) {
  for (ListItem* item = list.head; item; item = item->next)
    if (text.StartsWith(item->value)) return 1;
  return 0;
}

int RegData::EndsWithSearch(List<String>& list, const StringBase& text) {
  for (ListItem* item = list.head; item; item = item->next)
    if (text.EndsWith(item->value)) return 1;
  return 0;
}

void RegData::CheckParent(const StringBase& path) {
  // Every prefix that ends just before a "!" is an ancestor; Add leaves the
  // ones that exist as they are.
  for (unsigned i = 0; i < path.Len(); i++) {
    if (path.Char(i) != '!') continue;
    ConstString ancestor(path.TouChars(), i);
    root->Add(ancestor, Node::branch, Node::text);
  }
}
