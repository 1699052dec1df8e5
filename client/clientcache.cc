#include "client/clientcache.h"

#include "client/registry.h"
#include "proto/regproto.h"

namespace {

// The process-wide snapshot; the library owns it.
ClientCache* current_cache = nullptr;

// Whether the front of `text` is a line of the level indented by `indent`
// blanks: the text goes on past the indentation, begins with it, and has no
// blank where the line's mark belongs (such a line belongs deeper).
Boolean AtLevel(const StringBase& text, int indent) {
  unsigned depth = indent;
  if (text.Len() <= depth) return 0;
  for (unsigned i = 0; i < depth; i++)
    if (text.Char(i) != ' ') return 0;
  return text.Char(depth) != ' ';
}

// Steps over the access lines at the front of `text` that sit at the level
// of `indent`: the rendering puts a branch's access line right after the
// branch's own line, before its children.
void SkipAccessLines(StringBase& text, int indent) {
  ConstString line;
  while (AtLevel(text, indent) && text.Char(indent) == reg_display_access)
    text.ChopLine(line, '\n');
}

}  // namespace

CacheNode::CacheNode(const StringBase& node_name)
    : name(node_name), children(11, 3), isbranch(0) {}

CacheNode::~CacheNode() {
  TableIterator<String, CacheNode*> it(children);
  while (TableItem<String, CacheNode*>* item = it.Next()) delete item->value;
}

CacheNode* CacheNode::Find(const StringBase& path) {
  ConstString rest(path), first;
  CacheNode* child = nullptr;
  if (path.Find(reg_key_separator) == StringBase::NOT_FOUND) {
    if (children.Lookup(path, child) < 0) return nullptr;
    return child;
  }
  rest.ChopLine(first, reg_key_separator);
  if (children.Lookup(first, child) < 0) return nullptr;
  return child->Find(rest);
}

void CacheNode::Print(String& out, int indent) {
  for (int i = 0; i < indent; i++) out += ' ';
  out += isbranch ? reg_display_branch : reg_display_value;
  out += ' ';
  out.Append3(name, ConstString(" "), value);
  out += '\n';
  TableIterator<String, CacheNode*> it(children);
  while (TableItem<String, CacheNode*>* item = it.Next())
    item->value->Print(out, indent + reg_display_indent);
}

ClientCache::ClientCache(const StringBase& cache_key)
    : key(cache_key), root(nullptr) {}

ClientCache::~ClientCache() { delete root; }

ClientCache* ClientCache::Current() { return current_cache; }

void ClientCache::Install(ClientCache* cache) {
  if (cache == current_cache) return;
  delete current_cache;
  current_cache = cache;
}

int ClientCache::GetData() {
  Registry reg;
  if (reg.Connect() < 0) return -1;
  String text;
  reg.Display(key, text);
  delete root;
  root = new CacheNode(ConstString(""));
  root->isbranch = 1;
  ConstString rest(text);
  InsertData(root, rest, 0);
  return 0;
}

void ClientCache::InsertData(CacheNode* parent, StringBase& text, int indent) {
  if (!AtLevel(text, indent)) return;
  do {
    String line;
    if (text.ChopLine(line, '\n') < 0) return;
    if (line.Len() > 0 && line.Char(line.Len() - 1) == '\r')
      line.Drop(1);
    line.Trim();
    if (line.Len() == 0 || (line.Char(0) != reg_display_value &&
                            line.Char(0) != reg_display_branch))
      continue;  // an access line of a value, or no node line at all

    Boolean branch = line.Char(0) == reg_display_branch;
    ConstString rest(line), name;
    rest.Skip(2);
    rest.ChopWord(name, 1 /* quotes */);
    CacheNode* node = new CacheNode(name);
    CacheNode* previous = nullptr;
    if (parent->children.Lookup(node->name, previous) == 0) delete previous;
    parent->children.Insert(node->name, node);
    if (branch) {
      node->isbranch = 1;
      SkipAccessLines(text, indent);
      InsertData(node, text, indent + reg_display_indent);
    } else {
      node->value = rest;
    }
  } while (AtLevel(text, indent));
}

Boolean ClientCache::Covers(const StringBase& read_key) const {
  return read_key.Len() > key.Len() && read_key.StartsWith(key, 0) &&
         read_key.Char(key.Len()) == reg_key_separator;
}

CacheNode* ClientCache::Lookup(const StringBase& read_key) {
  if (root == nullptr || !Covers(read_key)) return nullptr;
  ConstString relative(read_key);
  relative.Skip(key.Len() + 1);
  return root->Find(relative);
}

int ClientCache::Get(const StringBase& read_key, String& value,
                     Registry& reg) {
  CacheNode* node = Lookup(read_key);
  if (node == nullptr) {
    reg.result_code = result_not_found;
    reg.SetError();
    return -1;
  }
  value = node->value;
  return 0;
}

int ClientCache::List(const StringBase& list_key, int index, String& name,
                      int* isbranch, Registry& reg) {
  CacheNode* node = Lookup(list_key);
  if (node == nullptr) {
    reg.result_code = result_not_found;
    reg.SetError();
    return -1;
  }
  TableIterator<String, CacheNode*> it(node->children);
  TableItem<String, CacheNode*>* item = it.Next();
  for (int i = 0; item != nullptr && i < index; i++) item = it.Next();
  if (index < 0 || item == nullptr) return -1;
  name = item->key;
  if (isbranch != nullptr && item->value->isbranch) *isbranch = 1;
  return 0;
}

void Registry::SetCache(const StringBase& key) {
  ClientCache* cache = new ClientCache(key);
  ClientCache::Install(cache);
  cache->GetData();
}

void Registry::ClearCache() { ClientCache::Install(nullptr); }
