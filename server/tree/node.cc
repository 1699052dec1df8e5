#include "server/tree/node.h"

#include <vector>

#include "ntypes/fatal.h"
#include "proto/regproto.h"
#include "server/tree/nodestore.h"
#include "server/tree/noderecord.h"
#include "server/tree/regtree.h"
#include "server/tree/nodewalk.h"

unsigned long Node::changes = 0;

// --- Names ----------------------------------------------------------------

// The tree's type numbers are the protocol's, so a type's name is found by
// its number alone.
static_assert(int{Node::integer} == reg_type_integer &&
                  int{Node::text} == reg_type_text &&
                  int{Node::binary} == reg_type_binary &&
                  int{Node::boolean} == reg_type_boolean &&
                  int{Node::encrypted} == reg_type_encrypted,
              "Node::types must number the types as proto/regproto.h does");

const char* type2str(Node::types type) {
  unsigned n = static_cast<unsigned>(type);
  if (n >= static_cast<unsigned>(reg_type_count)) {
    FATAL("Invalid type", nullptr, 0);
    return "";
  }
  return reg_type_names[n];
}

Node::types str2type(const StringBase& word) {
  int n = RegTypeOfName(word);
  if (n >= 0) return static_cast<Node::types>(n);
  FATAL("Invalid type", nullptr, 0);
  return Node::text;
}

Boolean isvalidtype(const StringBase& word) { return RegTypeOfName(word) >= 0; }

// A name that a new or renamed node may bear: not empty, and nothing that
// would split it in a key or in a protocol line.
static Boolean AcceptableName(const StringBase& name) {
  if (name.Len() == 0 || name.Len() > Node::MAX_NAME) return 0;
  for (unsigned i = 0; i < name.Len(); i++) {
    unsigned char c = name.uChar(i);
    if (c <= ' ' || c == reg_key_separator) return 0;
  }
  return 1;
}

// Splits key at its first "!": `first` is the part before it, `rest` the
// part after. Returns 0, or -1 (views untouched) when the key holds none.
// `rest` may be the key itself: the key is read before either view is set.
static int SplitKey(const StringBase& key, ConstString& first,
                    ConstString& rest) {
  unsigned pos = key.Find(reg_key_separator);
  if (pos == StringBase::NOT_FOUND) return -1;
  first.Set(key.TouChars(), pos, 0);
  rest.Set(key.TouChars() + pos + 1, key.Len() - pos - 1, 0);
  return 0;
}

// --- Counts ---------------------------------------------------------------

// The counts of one root's tree. A process holds one or two trees at a time
// (a replica builds its next download beside the tree it serves), so a
// short list searched by the root's address costs less than a field in
// every node would.
struct Node::Census {
  const Node* root;
  unsigned long long values;
  unsigned long long branches;
};

std::vector<Node::Census>& Node::Censuses() {
  static std::vector<Census> all;
  return all;
}

Node::Census* Node::TreeCensus() {
  const Node* root = this;
  while (root->parent != nullptr) root = root->parent;
  for (Census& c : Censuses())
    if (c.root == root) return &c;
  Censuses().push_back(Census{root, 0, 0});
  return &Censuses().back();
}

void Node::Counted(int values, int branches) {
  Census* c = TreeCensus();
  c->values += values;
  c->branches += branches;
}

void Node::ForgetCensus() const {
  std::vector<Census>& all = Censuses();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].root == this) {
      all.erase(all.begin() + static_cast<long>(i));
      return;
    }
}

void Node::CountBelow(unsigned long long& values,
                      unsigned long long& branches) const {
  values = branches = 0;
  if (parent == nullptr) {
    for (const Census& c : Censuses())
      if (c.root == this) {
        values = c.values;
        branches = c.branches;
      }
    return;
  }
  WalkBelow(
      const_cast<Node*>(this),
      [&](const Node* c, int) {
        if (c->IsBranch())
          branches++;
        else
          values++;
        return walk_on;
      },
      [](const Node*, int) {});
}

// --- Children -------------------------------------------------------------

void Node::LinkChild(Node* c) {
  c->parent = this;
  c->prev = nullptr;
  c->next = br.child;
  if (br.child != nullptr) br.child->prev = c;
  br.child = c;
  br.index.Added(c);
}

void Node::UnlinkChild(Node* c) {
  br.index.Removed(c);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (br.child == c) br.child = c->next;
  c->next = c->prev = nullptr;
}

Node* Node::ChildNamed(const unsigned char* p, unsigned n) const {
  if (!IsBranch()) return nullptr;
  if (br.index.Indexed()) return br.index.Find(p, n);
  for (Node* c = br.child; c != nullptr; c = c->next)
    if (c->NameIs(p, n)) return c;
  return nullptr;
}

Node* Node::NewChild(const StringBase& n, kinds k, types t,
                     const StringBase* data) {
  Node* c = Make(n, k, t, data, 0);
  LinkChild(c);
  Counted(k == value ? 1 : 0, k == branch ? 1 : 0);
  return c;
}

// --- Lookups --------------------------------------------------------------

Node* Node::GetChild(const StringBase& want) {
  return ChildNamed(want.TouChars(), want.Len());
}

Node* Node::Find(const StringBase& key) {
  if (key == reg_root_key) return this;
  Node* n = this;
  ConstString rest(key), first;
  while (n != nullptr && SplitKey(rest, first, rest) == 0)
    n = n->GetChild(first);
  return n != nullptr ? n->GetChild(rest) : nullptr;
}

Boolean Node::IsBelow(const Node* ancestor) const {
  for (const Node* n = this; n != nullptr; n = n->parent)
    if (n == ancestor) return 1;
  return 0;
}

// Measured first and then filled from the back: prepending name by name
// would move the key once per level, which a deep node pays squared.
void Node::FullKey(String& out) const {
  unsigned len = 0;
  for (const Node* n = this; n != nullptr; n = n->parent)
    if (n->NameLen() > 0) len += n->NameLen() + (len > 0 ? 1 : 0);
  out.Fill(len, reg_key_separator);
  unsigned char* end = out.TailRoom();
  for (const Node* n = this; n != nullptr; n = n->parent) {
    if (n->NameLen() == 0) continue;
    if (end != out.TailRoom()) end--;  // the separator Fill left there
    end -= n->NameLen();
    memcpy(end, n->NameBytes(), n->NameLen());
  }
}

void Node::AccessNames(String& out) const {
  const List<String>* access = AccessList();
  if (access == nullptr) return;
  for (ListItem* item = access->head; item != nullptr; item = item->next) {
    if (item != access->head) out += ' ';
    out += item->value;
  }
}

// --- Changes --------------------------------------------------------------

// What a value of type t holds for data: a view of data itself, or of
// "yes" or "no" for a boolean. Answers result_ok, or result_type_check when
// data does not suit.
static int StoredValue(Node::types t, const StringBase& data,
                       ConstString& stored) {
  if (t == Node::integer && !data.ValidInteger()) return result_type_check;
  if (t == Node::boolean) {
    if (!data.ValidBoolean()) return result_type_check;
    stored = data.ToBoolean() ? "yes" : "no";
  } else {
    stored = data;
  }
  return result_ok;
}

// Whether a key is within max_key bytes and max_depth components.
static Boolean KeyWithinBounds(const TreeLimits& limits,
                               const StringBase& key) {
  return key.Len() <= limits.max_key &&
         key.Count(reg_key_separator) < limits.max_depth;
}

// The store a change of `tree` writes through; a tree without one takes no
// changes.
static NodeStore& StoreOf(const RegTree& tree) {
  ASSERT(tree.Store() != nullptr, "node");
  return *tree.Store();
}

int Node::Add(const RegTree& tree, const StringBase& key, kinds k, types t,
              const StringBase* data) {
  NodeStore& store = StoreOf(tree);
  if (!KeyWithinBounds(tree.Limits(), key)) return result_invalid_key;
  Node* n = this;
  ConstString rest(key), first;
  for (;;) {
    if (n->Kind() == value) return result_invalid_key;
    if (SplitKey(rest, first, rest) != 0) break;
    n = n->GetChild(first);
    if (n == nullptr) return result_not_found;
  }
  if (!AcceptableName(rest)) return result_invalid_key;
  if (n->GetChild(rest) != nullptr) return result_exists;
  // A value is written once, holding its data: a first record with an
  // empty value would outlive a crash before the second as a value that no
  // request made, and that an integer or boolean type does not even allow.
  ConstString stored;
  if (k == value && data != nullptr) {
    int rc = StoredValue(t, *data, stored);
    if (rc != result_ok) return rc;
  }
  n->NewChild(rest, k, t, data != nullptr ? &stored : nullptr)
      ->SaveNode(store);
  changes++;
  return result_ok;
}

int Node::Set(const RegTree& tree, const StringBase& key,
              const StringBase& data) {
  NodeStore& store = StoreOf(tree);
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->Kind() == branch) return result_invalid_key;
  ConstString stored;
  int rc = StoredValue(n->Type(), data, stored);
  if (rc != result_ok) return rc;
  n = n->SetValue(stored);
  n->SaveNode(store);
  changes++;
  return result_ok;
}

int Node::Get(const StringBase& key, StringBase& data, types& t) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->Kind() == branch) return result_invalid_key;
  data.Set(n->NameBytes() + n->NameLen(), n->vlen, 0);
  t = n->Type();
  return result_ok;
}

int Node::SetAccess(const RegTree& tree, const StringBase& key,
                    const StringBase& names) {
  NodeStore& store = StoreOf(tree);
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  List<String>* access = n->AccessList();
  if (names.Len() == 0) {
    delete access;
    if (access != nullptr) n->SetAccessList(nullptr);
  } else {
    if (access == nullptr) {
      // A value makes room for a list only once it gets one: most never do.
      n = n->WithAccessSlot();
      access = new List<String>;
      n->SetAccessList(access);
    } else {
      access->Empty();
    }
    // Names are separated by blanks and never quoted (requests refuse a
    // double quote in a list), as the change stream carries them. Every
    // comma that ends a word goes: a name kept with one at its end ("x,"
    // from "x,,") would lose it when its record, a dump or the stream is
    // read back, and a replica or the next start would hold "x".
    ConstString rest(names), word;
    while (rest.ChopWord(word, 0 /* quotes */) == 0) {
      while (word.EndsWith(','))
        word.Set(word.TouChars(), word.Len() - 1, 0);
      if (word.Len() > 0) access->Insert(String(word));
    }
  }
  n->SaveNode(store);
  changes++;
  return result_ok;
}

int Node::RestoreAccess(const RegTree& tree, const StringBase& key,
                        const StringBase& listed) {
  // SetAccess puts each name in front of those before it: handed the names
  // last first, it builds the list in the order they were stored.
  String reversed;
  ConstString rest(listed), word;
  while (rest.ChopWord(word, 0 /* quotes */) == 0) {
    String front(word);
    if (reversed.Len() > 0) front += ' ';
    front += reversed;
    reversed = front;
  }
  return SetAccess(tree, key, reversed);
}

int Node::GetAccess(const StringBase& key, String& names) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  names.Left(0);
  n->AccessNames(names);
  return result_ok;
}

static Boolean Listed(const List<String>* access, const StringBase& user) {
  if (access == nullptr) return 0;
  for (ListItem* item = access->head; item != nullptr; item = item->next)
    if (item->value == user) return 1;
  return 0;
}

int Node::CheckAccess(const StringBase& key, const StringBase& user) {
  if (user == reg_admin_user) return 0;
  if (key.StartsWith(ConstString(reg_open_prefix))) return 0;
  Node* n = this;
  ConstString rest(key), component;
  while (n != nullptr) {
    if (Listed(n->AccessList(), user)) return 0;
    if (rest.Len() == 0) break;
    rest.ChopLine(component, reg_key_separator);
    n = n->GetChild(component);
  }
  return -1;
}

int Node::Rename(const RegTree& tree, const StringBase& key,
                 const StringBase& newname) {
  NodeStore& store = StoreOf(tree);
  const unsigned max_key = tree.Limits().max_key;
  if (!AcceptableName(newname)) return result_invalid_key;
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->parent == nullptr) return result_invalid_key;
  Node* holder = n->parent->GetChild(newname);
  if (holder == n) return result_ok;
  if (holder != nullptr) return result_exists;
  String to;
  n->parent->FullKey(to);
  if (to.Len() > 0) to += reg_key_separator;
  to += newname;
  if (to.Len() > max_key || n->LongestKeyBelow() > max_key - to.Len())
    return result_invalid_key;
  String from;
  n->FullKey(from);
  n->RenameDisk(store, from, to);
  Node* p = n->parent;
  p->br.index.Renaming(n);
  n = n->SetName(newname);
  p->br.index.Renamed(n);
  changes++;
  return result_ok;
}

// The longest of the keys below this node, counted from this node's own
// key on: "!" and the names down to the node below that is farthest.
unsigned Node::LongestKeyBelow() const {
  unsigned len = 0, longest = 0;
  WalkBelow(
      this,
      [&](const Node* c, int) {
        len += 1 + c->NameLen();
        if (len > longest) longest = len;
        return walk_on;
      },
      [&](const Node* c, int) { len -= 1 + c->NameLen(); });
  return longest;
}

void Node::RenameDisk(NodeStore& store, const StringBase& from,
                      const StringBase& to) {
  CopyTree(store, from, to);
  DropTree(store, from);
}

// Extends `key` by a child's name on the way down, and cuts it back on the
// way up: the key of the node being visited, at the cost of its name.
static void EnterKey(String& key, const Node* c) {
  key += reg_key_separator;
  key += c->Name();
}

static void LeaveKey(String& key, const Node* c) {
  key.Drop(c->Name().Len() + 1);
}

// `from` and `to` are this node's old and new keys. Each record goes
// before its children's.
void Node::CopyTree(NodeStore& store, const StringBase& from,
                    const StringBase& to) {
  String f(from), t(to), record;
  auto copy = [&](const Node* n) {
    record = store.GetNode(f);
    if (record.Len() == 0) MakeNodeRecord(*n, record);
    store.SaveNode(t, record);
  };
  copy(this);
  WalkBelow(
      this,
      [&](const Node* c, int) {
        EnterKey(f, c);
        EnterKey(t, c);
        copy(c);
        return walk_on;
      },
      [&](const Node* c, int) {
        LeaveKey(f, c);
        LeaveKey(t, c);
      });
}

// Children before their parent.
void Node::DropTree(NodeStore& store, const StringBase& from) {
  String f(from);
  WalkBelow(
      this,
      [&](const Node* c, int) {
        EnterKey(f, c);
        return walk_on;
      },
      [&](const Node* c, int) {
        store.DeleteNode(f);
        LeaveKey(f, c);
      });
  store.DeleteNode(f);
}

void Node::Delete(const RegTree& tree) {
  ASSERT(parent != nullptr, "node");
  NodeStore& store = StoreOf(tree);
  String key;
  FullKey(key);
  unsigned long long values, branches;
  CountBelow(values, branches);
  (IsBranch() ? branches : values)++;
  Census* census = TreeCensus();
  census->values -= values;
  census->branches -= branches;
  parent->UnlinkChild(this);
  parent = nullptr;
  DeleteTree(store, key);
  changes++;
}

// Removes the records of this detached subtree, children first, and frees
// it; `key` is this node's full key.
void Node::DeleteTree(NodeStore& store, const StringBase& key) {
  String k(key);
  WalkBelow(
      this,
      [&](Node* c, int) {
        EnterKey(k, c);
        return walk_on;
      },
      [&](Node* c, int) {
        store.DeleteNode(k);
        LeaveKey(k, c);
        c->Destroy();
      });
  store.DeleteNode(k);
  Destroy();
}

void Node::FreeSubtree() {
  if (!IsBranch()) return;
  unsigned long long values, branches;
  CountBelow(values, branches);
  Census* census = TreeCensus();
  census->values -= values;
  census->branches -= branches;
  WalkBelow(
      this, [](Node*, int) { return walk_on; },
      [](Node* c, int) { c->Destroy(); });
  br.child = nullptr;
  br.index.Free();
  changes++;
}

void Node::SaveNode(NodeStore& store) {
  String key, record;
  FullKey(key);
  MakeNodeRecord(*this, record);
  store.SaveNode(key, record);
}

// --- Bulk load ------------------------------------------------------------

// The indexes stay up to date through the load as at any other time: they
// grow by doubling, so filling a branch costs a constant per child.
static Boolean bulk_loading = 0;

Boolean Node::BulkLoading() { return bulk_loading; }

void Node::BulkAddStart() {
  ASSERT(!bulk_loading, "node");
  bulk_loading = 1;
}

void Node::BulkAddEnd() {
  ASSERT(bulk_loading, "node");
  bulk_loading = 0;
}

// Whether some component of key is empty: no node may bear such a name.
static Boolean HasEmptyComponent(const StringBase& key) {
  const unsigned char* p = key.TouChars();
  unsigned n = key.Len();
  if (n == 0 || p[0] == reg_key_separator || p[n - 1] == reg_key_separator)
    return 1;
  for (unsigned i = 1; i < n; i++)
    if (p[i] == reg_key_separator && p[i - 1] == reg_key_separator) return 1;
  return 0;
}

// Records come in the database's hash order, so the index a record lands
// in is rarely in the cache; asking for it a few records early hides most
// of the wait.
void Node::BulkPrefetch(const StringBase& key) const {
  const Node* n = this;
  ConstString rest(key), first;
  while (SplitKey(rest, first, rest) == 0) {
    n = n->ChildNamed(first.TouChars(), first.Len());
    if (n == nullptr) return;
  }
  if (n->IsBranch()) n->br.index.Prefetch(rest.TouChars(), rest.Len());
}

void Node::BulkAdd(const StringBase& key, kinds k, types t,
                   const StringBase* data) {
  ASSERT(bulk_loading, "node");
  changes++;
  if (HasEmptyComponent(key)) return;
  Node* n = this;
  ConstString rest(key), first;
  while (SplitKey(rest, first, rest) == 0) {
    if (n->Kind() == value) return;
    Node* c = n->GetChild(first);
    if (c == nullptr) {
      if (first.Len() > MAX_NAME) return;
      c = n->NewChild(first, branch, text, nullptr);
    }
    n = c;
  }
  if (n->Kind() == value || rest.Len() > MAX_NAME ||
      n->GetChild(rest) != nullptr)
    return;
  n->NewChild(rest, k, t, data);
}
