#include "upgrade/accessrules.h"

#include <limits.h>

#include "upgrade/upgrade.h"

static const char RULES[] = "modules!access!rules";

void ParseRestrict(ConstString& payload, String& url, Stack<String>& allow,
                   Stack<String>& deny) {
  ConstString part, list, item;
  payload.ChopLine(part, ':');
  url = part;
  payload.ChopLine(list, ':');
  while (list.ChopLine(item, ',') == 0) {
    Boolean allowed = item.StartsWith('+');
    item.Skip(1);  // the sign, or whatever stands in its place
    if (item.Len() == 0) continue;
    if (allowed)
      allow.Push(String(item));
    else
      deny.Push(String(item));
  }
}

Boolean IsAddressItem(const StringBase& item) {
  if (item.Len() == 0) return 0;
  for (unsigned i = 0; i < item.Len(); i++) {
    char c = item.Char(i);
    if (c != '.' && (c < '0' || c > '9')) return 0;
  }
  return 1;
}

void Restrict(ConstString& payload) {
  String url;
  Stack<String> allow, deny;
  ParseRestrict(payload, url, allow, deny);
  if (allow.count == 0 && deny.count == 0) return;
  RestrictHelper(url, allow, "allow");
  RestrictHelper(url, deny, "deny");
}

void RestrictHelper(const String& url, Stack<String>& items, String type) {
  String item;
  while (items.Pop(item) == 0) {
    String rule(RULES);
    rule.Append2(ConstString("!"), int2String(NextRule()));
    AddSubBranch(rule);
    AddValue(rule + "!type", type, Registry::text);
    AddValue(rule + "!url", url, Registry::text);
    AddValue(rule + (IsAddressItem(item) ? "!ips" : "!hosts"), item,
             Registry::text);
  }
}

int NextRule() {
  AddValue("modules!access!enabled", "yes", Registry::boolean);

  // The connection remembers the last listing it fetched; listing another
  // key makes the walk below fetch the rules afresh, with those written
  // since the last call.
  String name;
  reg.List(ConstString("conf"), 0, name, nullptr);

  String rules(regbase, ConstString(RULES));
  int max = -1;
  for (int index = 0; reg.List(rules, index, name, nullptr) == 0; index++) {
    // A rule named with the largest int would leave no number after it;
    // such a name can only come from a hand-made registry.
    int number = name.ToInt();
    if (number > max && number < INT_MAX) max = number;
  }
  if (max == -1) {
    AddSubBranch("modules!access!rules!0");
    AddValue("modules!access!rules!0!url", "/", Registry::text);
    AddValue("modules!access!rules!0!type", "deny", Registry::text);
    max = 0;
  }
  return max + 1;
}
