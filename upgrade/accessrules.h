#ifndef UPGRADE_ACCESSRULES_H
#define UPGRADE_ACCESSRULES_H

// Host restrictions of an old db file turned into numbered access rules of
// the current server.
//
// A "restrict" payload is "<url>:<list>[:<ignored>]". The list holds items
// separated by ","; an item's first byte says what it is ("+" allowed,
// anything else denied) and is always removed; an item with nothing left is
// skipped, and blanks stay part of it. Each item becomes one rule below
// regbase (upgrade/upgrade.h):
//
//   modules!access!enabled          boolean "yes"
//   modules!access!rules!<n>!type   "allow" or "deny"
//   modules!access!rules!<n>!url    the url
//   modules!access!rules!<n>!ips    the item, when it is digits and dots only
//   modules!access!rules!<n>!hosts  the item, otherwise
//
// Rules are numbered past the largest number the server already has (its
// skeleton may bring some), so numbering stays dense across lines and db
// files. A server without any rule first gets the base rule 0: url "/",
// type "deny". Allowed items of a line take the lower numbers, and within
// each group the last item of the line comes first.

#include "ntypes/stack.h"
#include "ntypes/string.h"

// Splits a payload, which it consumes, into its url and the items that
// survive the rules above, pushed in line order onto `allow` or `deny`.
// Needs no connection; any bytes are accepted.
void ParseRestrict(ConstString& payload, String& url, Stack<String>& allow,
                   Stack<String>& deny);

// Whether an item names an address: not empty, digits and "." only.
Boolean IsAddressItem(const StringBase& item);

// Converts one payload into rules of the current server. A payload without
// items writes nothing at all.
void Restrict(ConstString& payload);

// Writes one rule for every item it pops off `items`, each with `url` and
// `type`.
void RestrictHelper(const String& url, Stack<String>& items, String type);

// Marks access control enabled for the current server and answers the
// number its next rule gets, creating the base rule first when the server
// has none. A listing that fails only ends the search for the largest
// number.
int NextRule();

#endif
