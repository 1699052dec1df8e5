#ifndef CLIENT_CLIENTCACHE_H
#define CLIENT_CLIENTCACHE_H

// The client cache: a snapshot of one branch of the registry, taken with one
// "display" request, from which Registry::Get answers reads below that
// branch without asking the daemon.
//
// There is at most one snapshot per process, shared by every Registry object.
// Registry::SetCache takes it (replacing any earlier one) and
// Registry::ClearCache drops it; the library owns it in between. A snapshot
// never refreshes itself: changes made in the registry after it was taken
// are not seen until SetCache is called again.
//
// Not locked: SetCache and ClearCache must not run while another thread reads
// through Registry::Get.

#include "ntypes/string.h"
#include "ntypes/table.h"

class Registry;

// One node of a snapshot. A node owns its children.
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
  // "- " for a value, the name, a blank, the value text and "\n"), then the
  // lines of its children at indent + 3, in the table's order.
  void Print(String& out, int indent);

  String name;   // the node's own key component
  String value;  // for a value, the text the daemon's rendering shows
  Table<String, CacheNode*> children;  // by name; owned
  int isbranch;                        // 1 for a branch, 0 for a value

 private:
  CacheNode(const CacheNode&) = delete;
  CacheNode& operator=(const CacheNode&) = delete;
};

// A snapshot of the branch `key`.
class ClientCache {
 public:
  // An unfilled snapshot of `key` with no nodes.
  explicit ClientCache(const StringBase& key);
  ~ClientCache();

  // The process-wide snapshot, null when none is set.
  static ClientCache* Current();
  // Makes `cache` the process-wide snapshot, destroying the previous one;
  // null leaves none. The library owns what it is given.
  static void Install(ClientCache* cache);

  // Fills the snapshot from the daemon over a connection of its own, with
  // one "display" request. 0, or -1 when the daemon cannot be reached (the
  // snapshot then has no nodes). A display that the daemon refuses leaves
  // an empty snapshot and still answers 0.
  int GetData();

  // Parses rendering lines off the front of `text` into children of
  // `parent`: lines indented by `indent` blanks, each followed by its
  // children at indent + 3. Access lines ("* ...") are stepped over, and a
  // branch's access line, which comes between the branch and its children,
  // does not end the branch. Consumes what it parsed and stops at the first
  // line that belongs to an outer level.
  void InsertData(CacheNode* parent, StringBase& text, int indent);

  // Whether `key` lies below the cached branch: it begins with the cache's
  // key followed by "!".
  Boolean Covers(const StringBase& key) const;

  // Answers a read of `key`, a key below the cached branch. 0 with `value`
  // set to the node's text (empty for a branch), leaving reg's codes as they
  // were; or -1 with reg's result_code 2 and error_msg "Not Found".
  int Get(const StringBase& key, String& value, Registry& reg);

  // The index-th child of `key` in the table's order: 0 with `name` set and
  // *isbranch set to 1 for a branch (left unchanged for a value; isbranch
  // may be null). -1 with "Not Found" in reg when `key` is not held, and -1
  // without a code when there is no such child.
  int List(const StringBase& key, int index, String& name, int* isbranch,
           Registry& reg);

  String key;      // the cached branch, as given to SetCache
  CacheNode* root;  // the cached branch itself; owned; null until filled

 private:
  // The node of `key`, or null.
  CacheNode* Lookup(const StringBase& key);

  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;
};

#endif
