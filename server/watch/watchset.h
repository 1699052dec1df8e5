#ifndef SERVER_WATCHSET_H
#define SERVER_WATCHSET_H

#include <stddef.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ntypes/stringbase.h"

class RegConnection;

// One connection that watches a subtree (the "watch" request): what the
// fan-out needs to know of it besides its queue.
struct Watcher {
  RegConnection* conn;  // not owned
  std::string key;      // the watched key; empty for the root
  bool admin;           // the administrator, who is shown users' digests
  bool present;         // the watched node exists, as far as it was told
};

// The watchers of the daemon, kept by the key they watch, so that a change
// finds its watchers from the changed key alone: those of the key itself
// and of each of its ancestors (one lookup per component), and, for a
// change that makes, removes or moves a whole subtree, those of the keys
// below it (one range of the ordered map: keys that start with "key!" sort
// together). A change pays nothing for the watchers of other subtrees but
// the lookups along its own key.
//
// The set does not own the watchers; whoever inserts one removes it before
// it dies. Single-threaded, like the whole daemon.
class WatchSet {
 public:
  void Insert(Watcher* w);
  void Remove(Watcher* w);

  size_t Count() const { return count; }
  bool Empty() const { return count == 0; }

  // Appends the watchers of key and of each of its ancestors, the root's
  // included, to out.
  void AtOrAbove(const StringBase& key, std::vector<Watcher*>& out) const;
  // Appends the watchers of the keys strictly below key to out.
  void Below(const StringBase& key, std::vector<Watcher*>& out) const;

 private:
  std::map<std::string, std::vector<Watcher*>, std::less<>> by_key;
  size_t count = 0;
};

extern WatchSet watchset;

#endif
