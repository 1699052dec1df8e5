/*
 * Maps each watched key to its watchers, so that a changed key is answered by exact lookups up its
 * path and one ordered scan below it.
 */
#include "server/watch/watchset.h"

#include <algorithm>

#include "proto/regproto.h"

WatchSet watchset;

namespace {

std::string_view View(const StringBase& s) {
  return std::string_view(reinterpret_cast<const char*>(s.TouChars()),
                          s.Len());
}

}  // namespace

void WatchSet::Insert(Watcher* w) {
  by_key[w->key].push_back(w);
  count++;
}

// Finds the list through w->key, which must therefore be unchanged since Insert.
void WatchSet::Remove(Watcher* w) {
  auto found = by_key.find(w->key);
  if (found == by_key.end()) return;
  std::vector<Watcher*>& list = found->second;
  auto at = std::find(list.begin(), list.end(), w);
  if (at == list.end()) return;
  // Order among the watchers of one key means nothing: the last takes the
  // place of the one that leaves.
  *at = list.back();
  list.pop_back();
  count--;
  // Without this, by_key.empty() would stop meaning that nobody watches.
  if (list.empty()) by_key.erase(found);
}

void WatchSet::AtOrAbove(const StringBase& key,
                         std::vector<Watcher*>& out) const {
  if (by_key.empty()) return;
  std::string_view k = View(key);
  auto add = [&](std::string_view prefix) {
    auto found = by_key.find(prefix);
    if (found != by_key.end())
      out.insert(out.end(), found->second.begin(), found->second.end());
  };
  // For "a!b!c" the lookups are "", "a", "a!b" and, after the loop, "a!b!c".
  add(std::string_view());
  for (size_t i = 0; i < k.size(); i++)
    if (k[i] == reg_key_separator) add(k.substr(0, i));
  // An empty key was already looked up as the root; again would list its watchers twice.
  if (!k.empty()) add(k);
}

void WatchSet::Below(const StringBase& key, std::vector<Watcher*>& out) const {
  if (by_key.empty() || key.Len() == 0) return;
  std::string prefix(View(key));
  // The separator keeps siblings out: "a!b!" matches "a!b!c" but not "a!bc".
  prefix += reg_key_separator;
  for (auto it = by_key.lower_bound(prefix);
       it != by_key.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    out.insert(out.end(), it->second.begin(), it->second.end());
}
