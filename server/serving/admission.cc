#include "server/serving/admission.h"

#include "ntypes/fatal.h"
#include "ntypes/ntime.h"
#include "server/tree/node.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"

namespace {

// The keys of the client lists.
const ConstString allow_dns_key("conf!reg!allow!DNS");
const ConstString allow_ip_key("conf!reg!allow!IP");
const ConstString allowweb_dns_key("conf!reg!allowweb!DNS");
const ConstString allowweb_ip_key("conf!reg!allowweb!IP");

// Whether an item of an address list admits the native IPv6 address: an
// IPv6 literal naming it whole, or a clean prefix of whole groups ending in
// ':' ("2001:db8:" admits 2001:db8::/32), or the empty item. Dotted items
// never do.
Boolean V6ItemMatches(const String& item, const IPAddr& address) {
  if (item.Len() == 0) return 1;
  if (!IPAddr::LooksV6(item)) return 0;
  if (item.Chars()[item.Len() - 1] != ':') {
    IPAddr whole;
    return whole.Set(item) == 0 && whole == address;
  }
  unsigned char bytes[16];
  address.GetBytes(bytes);
  const char* at = item.Chars();
  for (int group = 0; *at != 0; group++) {
    if (group >= 7) return 0;
    unsigned value = 0;
    int digits = 0;
    for (; *at != ':'; at++, digits++) {
      char c = *at;
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0 || digits >= 4) return 0;
      value = value * 16 + static_cast<unsigned>(v);
    }
    if (digits == 0) return 0;  // "::" is no clean prefix
    at++;
    if (bytes[2 * group] != (value >> 8) ||
        bytes[2 * group + 1] != (value & 0xff))
      return 0;
  }
  return 1;
}

}  // namespace

Admission::Admission()
    : hostcache(hostcache_size, name_seconds), tree(nullptr),
      lists_read(0) {}

void Admission::GetAccessControl(Node* root) {
  ASSERT(root != nullptr, "admission");
  tree = root;
  allowIP.Empty();
  allowDNS.Empty();
  allowwebIP.Empty();
  allowwebDNS.Empty();
  struct {
    const ConstString* key;
    List<String>* list;
  } lists[] = {
      {&allow_dns_key, &allowDNS},
      {&allow_ip_key, &allowIP},
      {&allowweb_dns_key, &allowwebDNS},
      {&allowweb_ip_key, &allowwebIP},
  };
  for (const auto& l : lists) {
    String value;
    Node::types type;
    if (tree->Get(*l.key, value, type) == 1) SetList(*l.list, value);
  }
  lists_read = Node::Changes();
}

int Admission::AllowClient(IPAddr address, connection_type type) {
  // A change of any tree counts, not only of the lists: reading four values
  // again costs less than telling which keys a change touched.
  if (Node::Changes() != lists_read) GetAccessControl(tree);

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
  if (address == LOCALHOST || address == LOCALHOST6) return 1;

  if (address.IsV6()) {
    for (ListItem* item = prefixes->head; item; item = item->next)
      if (V6ItemMatches(item->value, address)) return 1;
    // Host names are looked up for IPv4 peers only: a native IPv6 peer that
    // no address item admits is refused, whatever the name list says.
    return 0;
  }

  String dotted;
  address.GetLong(dotted);
  if (prefixes->count > 0 && StartsWithSearch(*prefixes, dotted)) return 1;
  if (suffixes->count == 0) return 0;
  HostName host{String(), 0};
  if (hostcache.Lookup(address, host) < 0) return name_needed;
  if (Time::MonotonicSeconds() > host.until) {
    hostcache.Delete(address);
    return name_needed;
  }
  return EndsWithSearch(*suffixes, host.name);
}

void Admission::RememberName(IPAddr address, const String& name,
                             Boolean confirmed) {
  // A name that does not lead back to the address is the reverse zone's
  // claim, not the host's: the dotted address stands in for it.
  HostName host{confirmed ? name : address.GetLong(),
                Time::MonotonicSeconds() +
                    (confirmed ? name_seconds : failure_seconds)};
  hostcache.Insert(address, host);
}

Boolean Admission::OpenToEveryAddress() const {
  if (allowIP.count == 0 && allowDNS.count == 0) return 1;
  const List<String>* lists[] = {&allowIP, &allowDNS};
  for (const List<String>* list : lists)
    for (ListItem* item = list->head; item; item = item->next)
      if (item->value.Len() == 0) return 1;
  return 0;
}

// The dump holds every password digest, so replication admits no one by
// default but the host itself; the client lists, which open the daemon to
// readers, do not open it to replicas. Items are not plain prefixes as in
// the client lists: "127.0.0.1" must not admit 127.0.0.10 and 127.0.0.100.
Boolean Admission::MayReplicate(Node* root, IPAddr peer, Boolean credentials) {
  String dotted;
  peer.GetLong(dotted);
  List<String> allowed;
  ConstString names;
  Node::types type;
  if (root->Get(ConstString(reg_allow_slaves_key), names, type) == result_ok)
    SetList(allowed, names);
  if (peer.IsV6()) {
    // ::1 stands where 127.0.0.1 does; other items as in the client lists,
    // but an empty item opens nothing here.
    if (allowed.count == 0) return credentials && peer == LOCALHOST6;
    for (ListItem* item = allowed.head; item; item = item->next)
      if (item->value.Len() > 0 && V6ItemMatches(item->value, peer)) return 1;
    return 0;
  }
  if (allowed.count == 0)
    return credentials && dotted == ConstString("127.0.0.1");
  return MatchesAddress(allowed, dotted);
}

Boolean Admission::MatchesAddress(List<String>& list,
                                  const StringBase& address) {
  for (ListItem* item = list.head; item; item = item->next) {
    const String& entry = item->value;
    if (entry == address) return 1;
    if (entry.Len() > 0 && entry.EndsWith('.') && address.StartsWith(entry))
      return 1;
  }
  return 0;
}

void Admission::SetList(List<String>& list, const StringBase& value) {
  list.Empty();
  String copy(value);
  copy.SwapChars(',', ' ');
  ConstString rest(copy);
  String word;
  while (rest.ChopWord(word, 1 /* quotes */) == 0) list.Insert(word);
}

int Admission::StartsWithSearch(List<String>& list, const StringBase& text) {
  for (ListItem* item = list.head; item; item = item->next)
    if (text.StartsWith(item->value)) return 1;
  return 0;
}

int Admission::EndsWithSearch(List<String>& list, const StringBase& text) {
  for (ListItem* item = list.head; item; item = item->next)
    if (text.EndsWith(item->value)) return 1;
  return 0;
}
