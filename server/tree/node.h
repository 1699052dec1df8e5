#ifndef SERVER_NODE_H
#define SERVER_NODE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include "ntypes/list.h"
#include "ntypes/string.h"
#include "server/tree/childindex.h"

class NodeStore;
class RegTree;
struct TreeLimits;

// The configuration tree: the daemon's in-memory model of the registry.
//
// Every node is a branch, which holds further nodes, or a value, which holds
// typed bytes. A node is addressed by its key, the names on the path from the
// root joined with "!" ("conf!reg!users!admin"); the key "!" alone is the
// root, which has the empty name and is never stored. Keys passed to the
// operations below are relative to the node they are invoked on; the daemon
// always invokes them on the root.
//
// Ownership: a branch owns its children; a node owns its name, its value and
// its access list. Destroying a node frees those but not its children (see
// Delete and FreeSubtree). The root is created and owned by whoever builds
// the tree.
//
// Persistence: the tree does not keep itself. Every change is handed the
// tree object (server/tree/regtree.h) it belongs to, and writes the records
// of the nodes it touches through that tree's store (server/tree/nodestore.h)
// before it returns: one record for Add, Set and SetAccess, the records of
// the whole subtree for Rename and Delete. Refusals change nothing, in the
// tree or in the store. The record format is in server/tree/noderecord.h.
//
// Child order: a new child goes in front of its siblings, and every walk over
// children (listing, display, rename, delete) goes from the first child, so
// it shows the newest first.
//
// Access lists: user names that may change a node and everything below it. A
// name added goes in front; renderings go from the front, so storing "a b c"
// reads "c b a". A list without names behaves everywhere like no list.
//
// Lookups: a branch with more than a handful of children keeps an index of
// them (server/tree/childindex.h), so a lookup by key costs one probe per
// component however many siblings there are. The index only finds; the
// sibling links alone keep the order.
//
// Memory: a node is one block, its name and value stored inline after a
// small header; only a branch carries the fields for its children. Small
// nodes come from slabs shared by every tree of the process (the layout and
// the slabs: server/tree/nodeblock.h). Set and Rename give a node a larger block
// when its bytes outgrow the one it has, and so does the first access list
// of a value: pointers to that node, and views of its name and value, die
// then. Callers look nodes up again after such a change, as the daemon does
// for every request.
//
// Invariants: a value has no children; siblings have distinct names; only the
// root has the empty name. Add and Rename refuse whatever would break them.
//
// Bounds: the limits of the tree object (TreeLimits) that a change or a
// rendering is handed. Add refuses a key longer than max_key bytes or of
// more than max_depth components, and Rename a new name that would give a
// key in the subtree more than max_key bytes; renderings (Display, the
// dumps) stop and refuse once they pass max_render bytes. The bulk load
// takes whatever the database holds, bounds or not, and every walk over a
// subtree goes without recursion (server/tree/nodewalk.h), so a tree deeper
// than any request may make it costs time and heap, never the stack.
//
// The operations answer the result codes of proto/regproto.h, by name
// below.
//
// Single-threaded, like the whole daemon.
class Node {
 public:
  enum kinds { branch = 0, value = 1 };
  // The number is what records store; the name (type2str) is what travels.
  enum types { integer = 0, text = 1, binary = 2, boolean = 3, encrypted = 4 };

  // A root: a detached branch with the empty name and no access list. Only
  // roots are made this way (the tree makes every other node itself), on
  // the stack or with new.
  // Requires: the empty name and kind branch (ASSERT "node").
  Node(const StringBase& name, kinds kind, types type);
  // Frees the access list and the child index; not the children.
  ~Node();

  // Roots made with new live in blocks from malloc.
  static void* operator new(size_t size);
  static void operator delete(void* p);

  kinds Kind() const { return (bits & VALUE_BIT) ? value : branch; }
  types Type() const { return static_cast<types>((bits >> TYPE_SHIFT) & 7); }
  // Views of the node's bytes: they die with the node, and when a change
  // of the node moves it (see Memory above).
  ConstString Name() const { return ConstString(NameBytes(), NameLen()); }
  // Whether the name is exactly the n bytes at p.
  Boolean NameIs(const unsigned char* p, unsigned n) const {
    return NameLen() == n && memcmp(NameBytes(), p, n) == 0;
  }
  ConstString Value() const;
  Node* Parent() const { return parent; }
  Node* FirstChild() const { return IsBranch() ? br.child : nullptr; }
  Node* NextSibling() const { return next; }
  // The node's own access list, or null. May be an empty list.
  const List<String>* Access() const { return AccessList(); }

  // The node at key, or null. "!" is this node; a key with an empty
  // component ("!a", "a!!b", "a!") finds nothing.
  Node* Find(const StringBase& key);

  // The child with that name, or null (always null for a value).
  Node* GetChild(const StringBase& name);

  // Creates a node at key with an empty value, links it in front of its
  // siblings and stores its record. Missing intermediate branches are not
  // created. Answers result_ok; result_not_found when the parent does not
  // exist; result_invalid_key when the parent is a value, the new name is
  // empty, longer than MAX_NAME or holds a byte at or below the blank, or
  // the key is longer than max_key or deeper than max_depth; result_exists
  // when the name is taken, whatever the kinds. With `data`, a new value
  // holds it from the start, checked as Set checks it, and its one record is
  // stored with it; result_type_check when it does not suit, and nothing is
  // made.
  int Add(const RegTree& tree, const StringBase& key, kinds kind, types type,
          const StringBase* data = nullptr);

  // Replaces the value at key after checking it against the node's own type
  // ("integer": an optional "-" and digits; "boolean": y, n, yes or no in any
  // case, stored as "yes" or "no"; the rest take anything) and stores the
  // record. Answers result_ok; result_not_found when absent;
  // result_invalid_key for a branch; result_type_check when the value does
  // not suit.
  int Set(const RegTree& tree, const StringBase& key, const StringBase& data);

  // Hands the value at key to `data` (through its Set) and its type to
  // `type`. Answers result_ok; result_not_found when absent;
  // result_invalid_key for a branch (also the root).
  int Get(const StringBase& key, StringBase& data, types& type);

  // Replaces the access list at key by the words of `names` (split at
  // blanks, never quoted; the commas that end a word dropped, every one, so
  // that no name ends in a comma and the names read back the same from the
  // record, a dump and the change stream; empty words skipped; each word
  // put in front) and stores the record. Empty `names` removes the
  // list. Branches and values alike. Answers result_ok, or result_not_found
  // when absent.
  int SetAccess(const RegTree& tree, const StringBase& key,
                const StringBase& names);
  // SetAccess for a list as records store it: `listed` holds the names in
  // list order (as GetAccess renders them), and the list ends up reading
  // the same, where SetAccess would reverse it. The load uses it, so that a
  // list keeps its order across a restart.
  int RestoreAccess(const RegTree& tree, const StringBase& key,
                    const StringBase& listed);

  // Sets `names` to the node's own access list (no inherited grants), the
  // names joined by single blanks in list order, or empty. Answers result_ok,
  // or result_not_found when absent.
  int GetAccess(const StringBase& key, String& names);

  // Whether `user` may change key: "admin" everywhere, anybody below
  // "dynamic!", otherwise whoever is named on the list of this node or of
  // any existing node along the key (the key's own node included). For a
  // key whose parent does not exist yet, the existing prefix decides.
  // Answers 0 when allowed, -1 when denied.
  int CheckAccess(const StringBase& key, const StringBase& user);

  // Gives the node at key a new last component, moving the records of its
  // subtree to the new keys. Answers result_ok; result_not_found when
  // absent; result_invalid_key when the new name is empty, longer than
  // MAX_NAME, holds "!" or a byte at or below the blank, would make the key
  // of the node or of a node below it longer than max_key, or the key is
  // the root; result_exists when a sibling bears the name already. Renaming a
  // node to its own name answers result_ok and changes nothing.
  int Rename(const RegTree& tree, const StringBase& key,
             const StringBase& newname);

  // Moves the stored records of this subtree from the keys below `from` to
  // the same keys below `to`: every record is stored under its new key
  // first, this node's before its children's, and only then are the old
  // ones removed, children before their parent. A crash on the way leaves
  // the subtree whole under the old keys or the new ones, or under both,
  // never under neither. The records go through `store`.
  void RenameDisk(NodeStore& store, const StringBase& from,
                  const StringBase& to);

  // Removes this node and its subtree from the tree and their records from
  // the store (children before their parent), then destroys the node.
  // Requires: not the root, and a store in `tree` (ASSERT "node").
  void Delete(const RegTree& tree);

  // Frees every node below this one, in memory only: the store keeps their
  // records. For whoever drops a whole tree.
  void FreeSubtree();

  // Appends one line per child, "N " (value) or "B " (branch) and the name.
  // Returns the number of lines.
  int Listit(String& out);

  // Appends the subtree below this node, each child as "- name value" or
  // "+ name", followed by "* name names" when it has an access list, and a
  // branch's own children right after it one level deeper; each level indents
  // by three blanks from 3 * depth. Values at or below `hidden`, and with
  // hide_encrypted set every "encrypted" value, show the secret mask instead
  // of their bytes. Returns the number of lines, or -1, with `out` as it
  // was, when the lines would pass max_render bytes.
  int Display(const TreeLimits& limits, String& out, int depth,
              const Node* hidden = nullptr, Boolean hide_encrypted = 0);

  // Stores this node's record under its full key in `store`.
  void SaveNode(NodeStore& store);

  // Sets `out` to this node's full key: the non-empty names from the root's
  // child down to this node joined with "!" (empty for the root).
  void FullKey(String& out) const;

  // Appends the names of the access list joined by single blanks.
  void AccessNames(String& out) const;
  // The same names as the change stream carries them: oldest first, so that
  // a reader that puts each name in front of its list ends with this list.
  void StreamAccessNames(String& out) const;

  // The replication dump (proto/slaveproto.h). Save2 appends the lines of
  // every node below this one, each child's key being `prefix` followed by
  // its name: "add" for a value, "branch" for a branch, each followed by an
  // "access" line when the node has names on its list, and a branch's
  // children right after it. SaveSelf appends the lines of this node under
  // the key `path`, then those of its subtree. The root's own access list
  // is not part of a dump. Each returns 0, or -1, with `out` as it was,
  // when the lines would pass max_render bytes.
  int Save2(const TreeLimits& limits, String& out, String prefix) const;
  // This node's own lines under the key `path`: its "branch" or "add"
  // line, and its "access" line when it has names.
  void AppendLines(String& out, const StringBase& path) const;
  int SaveSelf(const TreeLimits& limits, String& out,
               const StringBase& path) const;
  // The lines SaveSelf makes, with no bound: `full` is called each time
  // `out` holds at least piece_bytes, and once more at the end if `out`
  // holds anything; it takes what `out` holds and empties it.
  void SavePieces(String& out, const StringBase& path,
                  unsigned long piece_bytes,
                  const std::function<void()>& full) const;

  // Whether `ancestor` is this node or one of its ancestors.
  Boolean IsBelow(const Node* ancestor) const;

  // The values and branches below this node, the node itself not counted.
  // A root's counts are kept as its tree changes (Add, BulkAdd, Delete,
  // FreeSubtree), so that asking costs nothing however large the tree:
  // "stats" asks at every request. Any other node's subtree is walked.
  void CountBelow(unsigned long long& values,
                  unsigned long long& branches) const;

  // The bulk load, which fills a tree from stored records that come in any
  // order. Call BulkAddStart on the root once, BulkAdd on the root for every
  // record and BulkAddEnd on the root once; then the ordinary operations.
  // Between the two ends every child must come from BulkAdd.
  //
  // BulkAdd creates the node at key, and first whatever ancestors are
  // missing as plain branches (type "text"); a branch that already exists
  // stays as it is, so an ancestor's own record, when it comes, only finds
  // it. A record below a value, a record for a name already present and a
  // key with an empty component are ignored. Nothing is written to the
  // store: the records are already there.
  // Requires: BulkAdd and BulkAddEnd only after BulkAddStart, and no second
  // BulkAddStart before BulkAddEnd (ASSERT "node").
  void BulkAddStart();
  void BulkAdd(const StringBase& key, kinds kind, types type,
               const StringBase* data);
  void BulkAddEnd();
  // A hint for a bulk load about to add key: starts fetching the part of
  // the child index that adding it will read. Changes nothing.
  void BulkPrefetch(const StringBase& key) const;
  // Whether a bulk load is in progress.
  static Boolean BulkLoading();

  // The longest name a node may bear; Add and Rename refuse longer ones
  // with result_invalid_key, and a load skips them.
  static const unsigned MAX_NAME = (1u << 24) - 1;

  // A count of the changes to any tree of the process (Add, Set, SetAccess,
  // Rename, Delete, FreeSubtree, BulkAdd): whatever was worked out from a
  // tree holds while this count stays the same.
  static unsigned long Changes() { return changes; }

 private:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The header of a node that Make or Rebuild lays out in a block of its own.
  Node(unsigned bits, unsigned vlen);
  static void* operator new(size_t, void* block) { return block; }

  // bits: the name's length above NAME_SHIFT, then flags.
  static const unsigned VALUE_BIT = 1;       // a value, not a branch
  static const unsigned TYPE_SHIFT = 1;      // three bits of type
  static const unsigned ACCESS_SLOT = 1u << 4;  // a value with a list slot
  static const unsigned HEAP_BLOCK = 1u << 5;   // the block is from malloc
  static const unsigned NAME_SHIFT = 8;

  // What only a branch has. A value's block ends at the header, and its
  // inline bytes start where these fields would.
  struct BranchPart {
    Node* child;           // first child; null when empty
    List<String>* access;  // null when the branch has none
    ChildIndex index;      // of every child, with or without a table
  };

  // The block and its layout (server/tree/nodeblock.cc).
  //
  // Makes a detached child in a block of its own.
  static Node* Make(const StringBase& name, kinds kind, types type,
                    const StringBase* data, Boolean slot);
  // Moves this value or non-root branch to a new block with `name`, `data`
  // (a value's bytes) and an access slot as asked, relinks it where it was,
  // tells its parent's index and frees the old block. The views may point
  // into the old block.
  Node* Rebuild(const StringBase& name, const StringBase& data, Boolean slot);
  // Change this node's bytes in place when its block can take them,
  // otherwise through Rebuild. Each returns the node, which may have moved.
  // SetValue requires a value; SetName a node that its parent's index does
  // not hold just now (see ChildIndex::Renaming).
  Node* SetValue(const StringBase& data);
  Node* SetName(const StringBase& name);
  // This node, moved to a block with an access slot if it is a value that
  // has none yet.
  Node* WithAccessSlot();
  void Destroy();
  // The bytes the node's layout takes, and its block's way back.
  size_t UsedBytes() const;
  void ReleaseBlock();
  Boolean FitsInPlace(size_t need) const;

  Boolean IsBranch() const { return !(bits & VALUE_BIT); }
  unsigned NameLen() const { return bits >> NAME_SHIFT; }
  // Where the name starts. A value's block: the header, the access slot
  // when it has one, the name, the value. A branch's: the header with its
  // BranchPart, the name.
  unsigned TextOffset() const {
    if (IsBranch()) return sizeof(Node);
    return offsetof(Node, br) +
           ((bits & ACCESS_SLOT) ? sizeof(List<String>*) : 0);
  }
  const unsigned char* NameBytes() const {
    return reinterpret_cast<const unsigned char*>(this) + TextOffset();
  }
  unsigned char* NameBytes() {
    return reinterpret_cast<unsigned char*>(this) + TextOffset();
  }
  List<String>* AccessList() const;
  void SetAccessList(List<String>* list);

  void LinkChild(Node* c);
  void UnlinkChild(Node* c);
  Node* ChildNamed(const unsigned char* p, unsigned n) const;
  Node* NewChild(const StringBase& name, kinds kind, types type,
                 const StringBase* data);
  void DeleteTree(NodeStore& store, const StringBase& key);
  void CopyTree(NodeStore& store, const StringBase& from,
                const StringBase& to);
  void DropTree(NodeStore& store, const StringBase& from);
  unsigned LongestKeyBelow() const;
  // The counts kept for the tree this node belongs to (see CountBelow);
  // made for a root at its first child.
  struct Census;
  static std::vector<Census>& Censuses();
  Census* TreeCensus();
  void Counted(int values, int branches);
  void ForgetCensus() const;

  static unsigned long changes;

  Node* parent;     // null for the root only
  Node* next;       // next sibling
  Node* prev;       // previous sibling
  unsigned vlen;    // bytes of a value
  unsigned bits;
  BranchPart br;    // branches only
};

// The name of a type ("integer", "text", "binary", "boolean", "encrypted").
// A number outside 0 to 4 is fatal: "Invalid type".
const char* type2str(Node::types type);

// The number of a type name. A word that is not a type name is fatal:
// "Invalid type"; test it with isvalidtype first.
Node::types str2type(const StringBase& word);

// Whether the word is exactly one of the five type names (case-sensitive).
Boolean isvalidtype(const StringBase& word);

#endif
