#include "server/node.h"

#include <stdlib.h>

#include "ntypes/fatal.h"
#include "server/mempool.h"
#include "server/nodestore.h"
#include "server/noderecord.h"
#include "server/regproto.h"

// A branch looks its children up in a list until it has this many; from
// then on in its hash table.
static const unsigned SMALL_BRANCH = 8;
static const unsigned FIRST_TABLE_BITS = 4;

static const char* const type_names[] = {"integer", "text", "binary",
                                         "boolean", "encrypted"};

const char* type2str(Node::types type) {
  unsigned n = static_cast<unsigned>(type);
  if (n >= sizeof(type_names) / sizeof(type_names[0])) {
    FATAL("Invalid type", nullptr, 0);
    return "";
  }
  return type_names[n];
}

Node::types str2type(const StringBase& word) {
  for (unsigned n = 0; n < sizeof(type_names) / sizeof(type_names[0]); n++)
    if (word == type_names[n]) return static_cast<Node::types>(n);
  FATAL("Invalid type", nullptr, 0);
  return Node::text;
}

Boolean isvalidtype(const StringBase& word) {
  for (const char* name : type_names)
    if (word == name) return 1;
  return 0;
}

// A name that a new or renamed node may bear: not empty, and nothing that
// would split it in a key or in a protocol line.
static Boolean AcceptableName(const StringBase& name) {
  if (name.Len() == 0) return 0;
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

Node::Node(const StringBase& n, kinds k, types t)
    : kind(k),
      type(t),
      name(n),
      child(nullptr),
      parent(nullptr),
      access(nullptr),
      next(nullptr),
      prev(nullptr),
      index(nullptr),
      table(nullptr),
      tablebits(0),
      nchildren(0),
      hashnext(nullptr) {}

Node::~Node() {
  delete access;
  free(table);
}

// --- Children -------------------------------------------------------------

// The pool of the bulk load's index entries; it exists only during a load.
static MemPool* bulkpool = nullptr;
static const unsigned BULK_POOL_BLOCK = 16384;

static unsigned Bucket(unsigned hash, unsigned bits) {
  return (hash * 2654435769u) >> (32 - bits);
}

void Node::BuildTable(unsigned bits) {
  free(table);
  table = static_cast<Node**>(calloc(1u << bits, sizeof(Node*)));
  if (table == nullptr) FATAL("Out of memory", nullptr, 0);
  tablebits = bits;
  for (Node* c = child; c != nullptr; c = c->next) {
    unsigned b = Bucket(c->name.Hash(), bits);
    c->hashnext = table[b];
    table[b] = c;
  }
}

// Requires: a table, and c linked among the children already.
void Node::HashInsert(Node* c) {
  if (nchildren > (1u << tablebits)) {
    BuildTable(tablebits + 1);  // takes every child, c included
    return;
  }
  unsigned b = Bucket(c->name.Hash(), tablebits);
  c->hashnext = table[b];
  table[b] = c;
}

void Node::HashRemove(Node* c) {
  if (table == nullptr) return;
  Node** link = &table[Bucket(c->name.Hash(), tablebits)];
  while (*link != c) link = &(*link)->hashnext;
  *link = c->hashnext;
  c->hashnext = nullptr;
}

void Node::LinkChild(Node* c) {
  c->parent = this;
  c->prev = nullptr;
  c->next = child;
  if (child != nullptr) child->prev = c;
  child = c;
  nchildren++;
  if (bulkpool != nullptr) {
    // The load has its own index; the table is built once at its end.
    free(table);
    table = nullptr;
  } else if (table != nullptr) {
    HashInsert(c);
  } else if (nchildren >= SMALL_BRANCH) {
    BuildTable(FIRST_TABLE_BITS);
  }
}

void Node::UnlinkChild(Node* c) {
  HashRemove(c);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (child == c) child = c->next;
  c->next = c->prev = nullptr;
  nchildren--;
}

Node* Node::ScanChild(const StringBase& want) const {
  unsigned h = want.Hash();
  if (table != nullptr) {
    for (Node* c = table[Bucket(h, tablebits)]; c != nullptr; c = c->hashnext)
      if (c->name.Hash() == h && c->name == want) return c;
    return nullptr;
  }
  for (Node* c = child; c != nullptr; c = c->next)
    if (c->name.Hash() == h && c->name == want) return c;
  return nullptr;
}

Node* Node::NewChild(const StringBase& n, kinds k, types t) {
  Node* c = new Node(n, k, t);
  LinkChild(c);
  return c;
}

// --- Lookups --------------------------------------------------------------

// One entry of a bulk load's name index: the children of one branch in a
// binary search tree. The order is by the names' hashes first and by
// StringBase::Compare among equal hashes (ties to the right): records come
// in hash order, so the tree stays shallow, and a search compares numbers
// held in the entries instead of chasing every name's bytes.
struct Node::IndexEntry {
  IndexEntry* left;
  IndexEntry* right;
  Node* node;
  unsigned hash;  // of node's name
};

// Where name (with hash h) sorts against entry e: negative, 0 or positive.
static int IndexOrder(const StringBase& name, unsigned h, unsigned eh,
                      const StringBase& ename) {
  if (h != eh) return h < eh ? -1 : 1;
  return name.Compare(ename);
}


Node* Node::GetChild(const StringBase& want) {
  if (index != nullptr) {
    unsigned h = want.Hash();
    IndexEntry* e = index;
    while (e != nullptr) {
      int order = IndexOrder(want, h, e->hash, e->node->name);
      if (order == 0) return e->node;
      e = order < 0 ? e->left : e->right;
    }
    return nullptr;
  }
  if (kind == value) return nullptr;
  return ScanChild(want);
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

void Node::FullKey(String& out) const {
  out.Left(0);
  for (const Node* n = this; n != nullptr; n = n->parent) {
    if (n->name.Len() == 0) continue;
    if (n != this) out.Push(reg_key_separator);
    out.PrependData(n->name);
  }
}

void Node::AccessNames(String& out) const {
  if (access == nullptr) return;
  for (ListItem* item = access->head; item != nullptr; item = item->next) {
    if (item != access->head) out += ' ';
    out += item->value;
  }
}

// --- Changes --------------------------------------------------------------

int Node::Add(const StringBase& key, kinds k, types t) {
  Node* n = this;
  ConstString rest(key), first;
  for (;;) {
    if (n->kind == value) return result_invalid_key;
    if (SplitKey(rest, first, rest) != 0) break;
    n = n->GetChild(first);
    if (n == nullptr) return result_not_found;
  }
  if (!AcceptableName(rest)) return result_invalid_key;
  if (n->GetChild(rest) != nullptr) return result_exists;
  n->NewChild(rest, k, t)->SaveNode();
  return result_ok;
}

int Node::Set(const StringBase& key, const StringBase& data) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->kind == branch) return result_invalid_key;
  if (n->type == integer) {
    if (!data.ValidInteger()) return result_type_check;
    n->val = data;
  } else if (n->type == boolean) {
    if (!data.ValidBoolean()) return result_type_check;
    n->val = data.ToBoolean() ? "yes" : "no";
  } else {
    n->val = data;
  }
  n->SaveNode();
  return result_ok;
}

int Node::Get(const StringBase& key, StringBase& data, types& t) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->kind == branch) return result_invalid_key;
  data.Set(n->val.TouChars(), n->val.Len(), n->val.HashHint());
  t = n->type;
  return result_ok;
}

int Node::SetAccess(const StringBase& key, const StringBase& names) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (names.Len() == 0) {
    delete n->access;
    n->access = nullptr;
  } else {
    if (n->access == nullptr)
      n->access = new List<String>;
    else
      n->access->Empty();
    ConstString rest(names), word;
    while (rest.ChopWord(word, 1 /* quotes */) == 0) {
      if (word.EndsWith(',')) word.Set(word.TouChars(), word.Len() - 1, 0);
      if (word.Len() > 0) n->access->Insert(String(word));
    }
  }
  n->SaveNode();
  return result_ok;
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
    if (Listed(n->access, user)) return 0;
    if (rest.Len() == 0) break;
    rest.ChopLine(component, reg_key_separator);
    n = n->GetChild(component);
  }
  return -1;
}

int Node::Rename(const StringBase& key, const StringBase& newname) {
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
  String from;
  n->FullKey(from);
  n->RenameDisk(from, to);
  n->parent->HashRemove(n);
  n->name = newname;
  if (n->parent->table != nullptr) n->parent->HashInsert(n);
  return result_ok;
}

void Node::RenameDisk(const StringBase& from, const StringBase& to) {
  String f(from), t(to);
  RenameTree(f, t);
}

// The records of this subtree move one by one; `from` and `to` are this
// node's old and new keys, extended and cut back again for every child.
void Node::RenameTree(String& from, String& to) {
  ASSERT(pdata != nullptr, "node");
  String record = pdata->GetNode(from);
  if (record.Len() == 0) MakeNodeRecord(*this, record);
  pdata->DeleteNode(from);
  pdata->SaveNode(to, record);
  for (Node* c = child; c != nullptr; c = c->next) {
    unsigned flen = from.Len(), tlen = to.Len();
    from += reg_key_separator;
    from += c->name;
    to += reg_key_separator;
    to += c->name;
    c->RenameTree(from, to);
    from.Drop(from.Len() - flen);
    to.Drop(to.Len() - tlen);
  }
}

void Node::Delete() {
  ASSERT(parent != nullptr, "node");
  String key;
  FullKey(key);
  parent->UnlinkChild(this);
  parent = nullptr;
  DeleteTree(key);
}

// Removes the records of this detached subtree, children first, and frees
// it; `key` is this node's full key, extended and cut back for each child.
void Node::DeleteTree(String& key) {
  ASSERT(pdata != nullptr, "node");
  while (child != nullptr) {
    Node* c = child;
    child = c->next;
    unsigned klen = key.Len();
    key += reg_key_separator;
    key += c->name;
    c->DeleteTree(key);
    key.Drop(key.Len() - klen);
  }
  pdata->DeleteNode(key);
  delete this;
}

void Node::FreeSubtree() {
  while (child != nullptr) {
    Node* c = child;
    child = c->next;
    c->FreeSubtree();
    delete c;
  }
  nchildren = 0;
  free(table);
  table = nullptr;
  tablebits = 0;
}

void Node::SaveNode() {
  ASSERT(pdata != nullptr, "node");
  String key, record;
  FullKey(key);
  MakeNodeRecord(*this, record);
  pdata->SaveNode(key, record);
}

// --- Renderings -----------------------------------------------------------

int Node::Listit(String& out) {
  int lines = 0;
  for (Node* c = child; c != nullptr; c = c->next, lines++)
    out.Append3(ConstString(c->kind == value ? "N " : "B "), c->name,
                ConstString("\n"));
  return lines;
}

int Node::Display(String& out, int depth, const Node* hidden,
                  Boolean hide_encrypted) {
  return DisplayTree(out, depth, hidden, hide_encrypted,
                     hidden != nullptr && IsBelow(hidden));
}

int Node::DisplayTree(String& out, int depth, const Node* hidden,
                      Boolean hide_encrypted, Boolean masked) {
  int lines = 0;
  for (Node* c = child; c != nullptr; c = c->next) {
    Boolean inside = masked || c == hidden;
    unsigned indent = 3 * static_cast<unsigned>(depth);
    for (unsigned i = 0; i < indent; i++) out += ' ';
    out += c->kind == value ? "- " : "+ ";
    out += c->name;
    if (c->kind == value) {
      out += ' ';
      if (inside || (hide_encrypted && c->type == encrypted))
        out += reg_secret_mask;
      else
        out += c->val;
    }
    out += '\n';
    lines++;
    if (c->access != nullptr && c->access->count > 0) {
      for (unsigned i = 0; i < indent; i++) out += ' ';
      out.Append2(ConstString("* "), c->name);
      out += ' ';
      c->AccessNames(out);
      out += '\n';
      lines++;
    }
    if (c->kind == branch)
      lines += c->DisplayTree(out, depth + 1, hidden, hide_encrypted, inside);
  }
  return lines;
}

// --- Bulk load ------------------------------------------------------------

Boolean Node::BulkLoading() { return bulkpool != nullptr; }

void Node::BulkAddStart() {
  ASSERT(bulkpool == nullptr, "node");
  bulkpool = new MemPool(BULK_POOL_BLOCK);
}

void Node::BulkAddEnd() {
  ASSERT(bulkpool != nullptr, "node");
  BulkAddEnd2();
  delete bulkpool;
  bulkpool = nullptr;
}

void Node::BulkAddEnd2() {
  index = nullptr;
  if (nchildren >= SMALL_BRANCH && table == nullptr) {
    unsigned bits = FIRST_TABLE_BITS;
    while ((1u << bits) < nchildren) bits++;
    BuildTable(bits);
  }
  for (Node* c = child; c != nullptr; c = c->next)
    if (c->kind == branch) c->BulkAddEnd2();
}

// Whether some component of key is empty: no node may bear such a name.
static Boolean HasEmptyComponent(const StringBase& key) {
  if (key.Len() == 0 || key.StartsWith(reg_key_separator) ||
      key.EndsWith(reg_key_separator))
    return 1;
  for (unsigned i = 1; i < key.Len(); i++)
    if (key.Char(i) == reg_key_separator && key.Char(i - 1) == reg_key_separator)
      return 1;
  return 0;
}

void Node::BulkAdd(const StringBase& key, kinds k, types t,
                   const StringBase* data) {
  ASSERT(bulkpool != nullptr, "node");
  if (HasEmptyComponent(key)) return;
  Node* n = this;
  ConstString rest(key), first;
  while (SplitKey(rest, first, rest) == 0) {
    if (n->kind == value) return;
    Node* c = n->GetChild(first);
    if (c == nullptr) {
      c = n->NewChild(first, branch, text);
      n->IndexInsert(c);
    }
    n = c;
  }
  if (n->kind == value || n->GetChild(rest) != nullptr) return;
  Node* c = n->NewChild(rest, k, t);
  if (data != nullptr) c->val = *data;
  n->IndexInsert(c);
}

// Hangs c into this node's index. The first entry brings along the children
// that were there before the load, so the index never misses one.
void Node::IndexInsert(Node* c) {
  if (index == nullptr)
    for (Node* o = child; o != nullptr; o = o->next)
      if (o != c) IndexPlace(o);
  IndexPlace(c);
}

void Node::IndexPlace(Node* c) {
  IndexEntry* entry =
      static_cast<IndexEntry*>(bulkpool->Allocate(sizeof(IndexEntry)));
  entry->left = entry->right = nullptr;
  entry->node = c;
  entry->hash = c->name.Hash();
  IndexEntry** link = &index;
  while (*link != nullptr)
    link = IndexOrder(c->name, entry->hash, (*link)->hash,
                      (*link)->node->name) < 0
               ? &(*link)->left
               : &(*link)->right;
  *link = entry;
}
