#ifndef SERVER_REGTREE_H
#define SERVER_REGTREE_H

#include "ntypes/fatal.h"
#include "ntypes/string.h"
#include "server/tree/node.h"
#include "server/tree/nodestore.h"

// The bounds of a tree's requests (see Bounds in server/tree/node.h). The
// defaults lie far beyond any real configuration: 64 KiB keys, 1,000
// levels, 256 MiB renderings. The daemon takes them from its options; a
// replica lifts the two key bounds, since it holds whatever its master
// holds and a line refused would stop the replication for good.
struct TreeLimits {
  // Add refuses a longer key, and Rename a name that would give one.
  unsigned max_key = 64u << 10;
  // Add refuses a key of this many components or more.
  unsigned max_depth = 1000;
  // Renderings (Display, the dumps, exports, watches, the answers of an
  // answering child, the display cache) stop past this many bytes.
  unsigned max_render = 256u << 20;
};

// A served tree: its root, the store that every change of it is written
// through, and its bounds, in one object. Whoever changes or serves a tree
// is handed this object, so that a change can never reach one tree's
// nodes and another tree's store, and a replica's switch to a fresh
// download is one Swap, after which the root, the store and the bounds that
// requests see belong together.
//
// Owns nothing: the root is made and freed by whoever builds the tree (the
// registry store, the replicator, a test), the store likewise. A tree
// without a root is one not loaded yet; without a store, one whose changes
// have nowhere to go (a replica between two connections, which only reads).
//
// Changes go through the operations of Node that take a tree (Add, Set,
// SetAccess, RestoreAccess, Rename, Delete), or through the ones below,
// which are the same on the root. Each requires a store (ASSERT "node").
//
// Not copyable: the daemon keeps one for the tree it serves and points at it.
class RegTree {
 public:
  RegTree() : root(nullptr), store(nullptr) {}
  RegTree(Node* root_node, NodeStore* node_store,
          const TreeLimits& bounds = TreeLimits())
      : root(root_node), store(node_store), limits(bounds) {}

  Node* Root() const { return root; }
  NodeStore* Store() const { return store; }
  const TreeLimits& Limits() const { return limits; }

  void SetRoot(Node* root_node) { root = root_node; }
  void SetStore(NodeStore* node_store) { store = node_store; }
  void SetLimits(const TreeLimits& bounds) { limits = bounds; }

  // Exchanges the roots and the stores of the two trees; each keeps its own
  // limits. A replica puts a complete download in place this way.
  void Swap(RegTree& other) {
    Node* r = root;
    root = other.root;
    other.root = r;
    NodeStore* s = store;
    store = other.store;
    other.store = s;
    uint64_t k = kept_revision;
    kept_revision = other.kept_revision;
    other.kept_revision = k;
  }

  // The revision of the tree's registry (NodeStore::Revision); without a
  // store, the one it was last given (SetKeptRevision): a replica between
  // two connections serves its tree at the revision it had reached.
  uint64_t Revision() const {
    return store != nullptr ? store->Revision() : kept_revision;
  }
  void SetKeptRevision(uint64_t n) { kept_revision = n; }
  // One more change request acknowledged: the next revision.
  // Requires: a store (ASSERT "node").
  void Advance() const {
    ASSERT(store != nullptr, "node");
    store->SetRevision(store->Revision() + 1);
  }

  // Node's operations of the same names, on the root.
  // Requires: a root (ASSERT "node").
  int Add(const StringBase& key, Node::kinds kind, Node::types type,
          const StringBase* data = nullptr) const {
    return Top()->Add(*this, key, kind, type, data);
  }
  int Set(const StringBase& key, const StringBase& data) const {
    return Top()->Set(*this, key, data);
  }
  int SetAccess(const StringBase& key, const StringBase& names) const {
    return Top()->SetAccess(*this, key, names);
  }
  int RestoreAccess(const StringBase& key, const StringBase& listed) const {
    return Top()->RestoreAccess(*this, key, listed);
  }
  int Rename(const StringBase& key, const StringBase& newname) const {
    return Top()->Rename(*this, key, newname);
  }

 private:
  RegTree(const RegTree&) = delete;
  RegTree& operator=(const RegTree&) = delete;

  Node* Top() const {
    ASSERT(root != nullptr, "node");
    return root;
  }

  Node* root;
  NodeStore* store;
  TreeLimits limits;
  uint64_t kept_revision = 0;
};

#endif
