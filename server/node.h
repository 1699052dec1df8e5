#ifndef SERVER_NODE_H
#define SERVER_NODE_H

#include "ntypes/list.h"
#include "ntypes/string.h"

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
// Persistence: the tree does not keep itself. Every change writes the records
// of the nodes it touches through pdata (server/nodestore.h) before it
// returns: one record for Add, Set and SetAccess, the records of the whole
// subtree for Rename and Delete. Refusals change nothing, in the tree or in
// the store. The record format is in server/noderecord.h.
//
// Child order: a new child goes in front of its siblings, and every walk over
// children (listing, display, rename, delete) goes from the first child, so
// it shows the newest first.
//
// Access lists: user names that may change a node and everything below it. A
// name added goes in front; renderings go from the front, so storing "a b c"
// reads "c b a". A list without names behaves everywhere like no list.
//
// Lookups: a branch with more than a handful of children keeps a hash table
// of them (names cache their hash), so a lookup by key costs one probe per
// component. During a bulk load each branch also has a name index, a binary
// search tree from a pool that goes away in one sweep at the end.
//
// Invariants: a value has no children; siblings have distinct names; only the
// root has the empty name. Add and Rename refuse whatever would break them.
//
// Result codes are those of server/regproto.h: 1 success, 2 not found,
// 3 invalid key, 4 already exists, 5 type-check failure.
//
// Single-threaded, like the whole daemon.
class Node {
 public:
  enum kinds { branch = 0, value = 1 };
  // The number is what records store; the name (type2str) is what travels.
  enum types { integer = 0, text = 1, binary = 2, boolean = 3, encrypted = 4 };

  // A detached node with that name, kind and type, an empty value, no links,
  // no access list.
  Node(const StringBase& name, kinds kind, types type);
  // Frees name, value and access list; not the children.
  ~Node();

  kinds Kind() const { return kind; }
  types Type() const { return type; }
  const String& Name() const { return name; }
  const String& Value() const { return val; }
  Node* Parent() const { return parent; }
  Node* FirstChild() const { return child; }
  Node* NextSibling() const { return next; }
  // The node's own access list, or null. May be an empty list.
  const List<String>* Access() const { return access; }

  // The node at key, or null. "!" is this node; a key with an empty
  // component ("!a", "a!!b", "a!") finds nothing.
  Node* Find(const StringBase& key);

  // The child with that name, or null (always null for a value).
  Node* GetChild(const StringBase& name);

  // Creates a node at key with an empty value, links it in front of its
  // siblings and stores its record. Missing intermediate branches are not
  // created. Answers 1; 2 when the parent does not exist; 3 when the parent
  // is a value, or the new name is empty or holds a byte at or below the
  // blank; 4 when the name is taken, whatever the kinds.
  int Add(const StringBase& key, kinds kind, types type);

  // Replaces the value at key after checking it against the node's own type
  // ("integer": an optional "-" and digits; "boolean": y, n, yes or no in any
  // case, stored as "yes" or "no"; the rest take anything) and stores the
  // record. Answers 1; 2 absent; 3 a branch; 5 the value does not suit.
  int Set(const StringBase& key, const StringBase& data);

  // Hands the value at key to `data` (through its Set) and its type to
  // `type`. Answers 1; 2 absent; 3 a branch (also the root).
  int Get(const StringBase& key, StringBase& data, types& type);

  // Replaces the access list at key by the words of `names` (quotes
  // honoured; one trailing comma of a word dropped; empty words skipped;
  // each word put in front) and stores the record. Empty `names` removes the
  // list. Branches and values alike. Answers 1, or 2 when absent.
  int SetAccess(const StringBase& key, const StringBase& names);

  // Sets `names` to the node's own access list (no inherited grants), the
  // names joined by single blanks in list order, or empty. Answers 1 or 2.
  int GetAccess(const StringBase& key, String& names);

  // Whether `user` may change key: "admin" everywhere, anybody below
  // "dynamic!", otherwise whoever is named on the list of this node or of
  // any existing node along the key (the key's own node included). For a
  // key whose parent does not exist yet, the existing prefix decides.
  // Answers 0 when allowed, -1 when denied.
  int CheckAccess(const StringBase& key, const StringBase& user);

  // Gives the node at key a new last component, moving the records of its
  // subtree to the new keys. Answers 1; 2 absent; 3 when the new name is
  // empty, holds "!" or a byte at or below the blank, or the key is the
  // root; 4 when a sibling bears the name already. Renaming a node to its
  // own name answers 1 and changes nothing.
  int Rename(const StringBase& key, const StringBase& newname);

  // Moves the stored records of this subtree from the keys below `from` to
  // the same keys below `to`, this node's first, then each child's.
  void RenameDisk(const StringBase& from, const StringBase& to);

  // Removes this node and its subtree from the tree and their records from
  // the store (children before their parent), then destroys the node.
  // Requires: not the root (ASSERT "node").
  void Delete();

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
  // of their bytes. Returns the number of lines.
  int Display(String& out, int depth, const Node* hidden = nullptr,
              Boolean hide_encrypted = 0);

  // Stores this node's record under its full key.
  // Requires: pdata is set (ASSERT "node"), as for every change above.
  void SaveNode();

  // Sets `out` to this node's full key: the non-empty names from the root's
  // child down to this node joined with "!" (empty for the root).
  void FullKey(String& out) const;

  // Appends the names of the access list joined by single blanks.
  void AccessNames(String& out) const;

  // The replication dump (server/slaveproto.h). Save2 appends the lines of
  // every node below this one, each child's key being `prefix` followed by
  // its name: "add" for a value, "branch" for a branch, each followed by an
  // "access" line when the node has names on its list, and a branch's
  // children right after it. SaveSelf appends the lines of this node under
  // the key `path`, then those of its subtree. The root's own access list
  // is not part of a dump.
  void Save2(String& out, String prefix) const;
  void SaveSelf(String& out, const StringBase& path) const;

  // An older line dump that nothing calls: per node "- " or "+ ", the
  // base64 of its key, for a value a blank, the type number, a blank and
  // the base64 value; "* ", the base64 key, a blank and the base64 names
  // when it has an access list; a top-level "dynamic" is left out.
  void Save(String& out, String prefix) const;

  // Whether `ancestor` is this node or one of its ancestors.
  Boolean IsBelow(const Node* ancestor) const;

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
  // Drops the name index of this node and every node below it.
  void BulkAddEnd2();
  // Whether a bulk load is in progress (its pool exists).
  static Boolean BulkLoading();

 private:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  struct IndexEntry;

  void LinkChild(Node* c);
  void UnlinkChild(Node* c);
  Node* ScanChild(const StringBase& name) const;
  void HashInsert(Node* c);
  void HashRemove(Node* c);
  void BuildTable(unsigned bits);
  Node* NewChild(const StringBase& name, kinds kind, types type);
  void IndexInsert(Node* c);
  void IndexPlace(Node* c);
  void DeleteTree(String& key);
  void RenameTree(String& from, String& to);
  int DisplayTree(String& out, int depth, const Node* hidden,
                  Boolean hide_encrypted, Boolean masked);

  kinds kind;
  types type;  // meaningful for values only
  String name;
  String val;
  Node* child;           // first child; null for values and empty branches
  Node* parent;          // null for the root only
  List<String>* access;  // null when the node has none
  Node* next;            // next sibling
  Node* prev;            // previous sibling
  IndexEntry* index;     // root of the name index, during a bulk load only

  // Hash table of the children, built once a branch has enough of them:
  // 1 << tablebits chains linked through the children's hashnext.
  Node** table;
  unsigned tablebits;
  unsigned nchildren;
  Node* hashnext;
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
