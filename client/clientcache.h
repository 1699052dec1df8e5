#ifndef CLIENT_CLIENTCACHE_H
#define CLIENT_CLIENTCACHE_H

// The client cache: a copy of one branch of the registry, from which
// Registry::Get answers reads below that branch without asking the daemon.
//
// The copy is filled by a watch of the branch (client/regwatch.h): the
// watch's snapshot, then every change the daemon sends on that watch's
// connection. Before each answer the cache takes in, without waiting, every
// change that has arrived, so a cached read is never older than the changes
// that reached this process. Values travel in the export format (base64),
// so a value holding a line break is a value like any other, and no line
// of the daemon's can pass for a key.
//
// While the cache holds no copy (the daemon could not be reached, the
// branch does not exist, or the watch connection was lost) reads go to the
// daemon as if no cache were set; a read tries to fill it again when at
// least refill_pause_ms have passed since the last attempt. The users'
// digests, which the daemon sends to no watcher but the administrator,
// are never answered from the cache: those reads go to the daemon, which
// answers them as it answers any client (code 6).
//
// There is at most one cache per process, shared by every Registry object.
// Registry::SetCache makes it (replacing any earlier one) and
// Registry::ClearCache drops it; the library owns it in between.
//
// Not locked: SetCache and ClearCache must not run while another thread reads
// through Registry::Get.

#include <map>
#include <string>

#include "ntypes/string.h"

class ChangeLine;
class Registry;
class RegWatch;

// One node of the copy. A node owns its children.
class CacheNode {
 public:
  // A value node with the given name and an empty value.
  explicit CacheNode(const StringBase& name);
  // Destroys the children, then the node.
  ~CacheNode();

  // The node at `path` (components joined by "!") relative to this node, or
  // null.
  CacheNode* Find(const StringBase& path);

  // Appends to `out` this node's line (indent blanks, "+ " for a branch or
  // "- " for a value, the name, a blank, the value and "\n"), then the
  // lines of its children at indent + 3, in the order of their names.
  void Print(String& out, int indent);

  String name;   // the node's own key component
  String value;  // for a value, its bytes
  std::map<std::string, CacheNode*> children;  // by name; owned
  int isbranch;                                // 1 for a branch, 0 for a value

 private:
  CacheNode(const CacheNode&) = delete;
  CacheNode& operator=(const CacheNode&) = delete;
};

// The copy of the branch `key`.
class ClientCache {
 public:
  // Between two attempts to fill a cache that holds no copy.
  static const int refill_pause_ms = 1000;

  // A cache of `key` that holds no copy yet.
  explicit ClientCache(const StringBase& key);
  // Closes the watch.
  ~ClientCache();

  // The process-wide cache, null when none is set.
  static ClientCache* Current();
  // Makes `cache` the process-wide cache, destroying the previous one;
  // null leaves none. The library owns what it is given.
  static void Install(ClientCache* cache);

  // Opens a watch of the branch as the anonymous user and builds the copy
  // from its snapshot, replacing any earlier copy. 0, or -1 when the watch
  // could not be opened (unreachable daemon, missing branch) or its
  // snapshot does not apply: the cache then holds no copy.
  int GetData();

  // Applies one line of the export format to the copy: a line of the
  // snapshot or a change. 0, or -1 when the line does not fit the copy (a
  // parent or a value that the copy lacks) or lies outside the branch; the
  // copy is then no longer the daemon's, and the caller drops it.
  int Apply(const ChangeLine& line);

  // Takes in every change that has arrived on the watch, without waiting.
  // A lost watch, or a change that does not apply, drops the copy.
  void Drain();

  // Whether the cache answers a read of `key`: the key lies below the
  // branch and is no user's digest, and the cache holds a copy with every
  // change that has arrived (Drain), or could fill one now (GetData, at
  // most once every refill_pause_ms).
  Boolean Answers(const StringBase& key);

  // Whether the cache holds a copy.
  Boolean Filled() const { return watch != nullptr; }

  // Whether `key` lies below the cached branch: it begins with the cache's
  // key followed by "!" (every key but "!" lies below the root "!").
  Boolean Covers(const StringBase& key) const;

  // Answers a read of `key`, a key below the cached branch, from the copy
  // as it stands. 0 with `value` set to the node's value (empty for a
  // branch), leaving reg's codes as they were; or -1 with reg's
  // result_code 2 and error_msg "Not Found".
  int Get(const StringBase& key, String& value, Registry& reg);

  // The index-th child of `key` in the order of their names: 0 with `name`
  // set and *isbranch set to 1 for a branch (left unchanged for a value;
  // isbranch may be null). -1 with "Not Found" in reg when `key` is not
  // held, and -1 without a code when there is no such child.
  int List(const StringBase& key, int index, String& name, int* isbranch,
           Registry& reg);

  String key;       // the cached branch, as given to SetCache
  CacheNode* root;  // the cached branch itself; owned; null when absent

 private:
  // Drops the copy and closes the watch; the next fill waits for the pause.
  void Drop();
  // The key's path relative to the cached branch into `path` (empty for
  // the branch itself). 0, or -1 for a key outside it.
  int Relative(const StringBase& full, String& path) const;
  // The node of `key`, or null.
  CacheNode* Lookup(const StringBase& key);

  RegWatch* watch;       // owned; null while no copy is held
  long long last_fill;   // when GetData last ran, monotonic milliseconds

  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;
};

#endif
