/*
 * Builds a tree of nodes from export lines and looks keys up in it. The snapshot read by GetData
 * and the later changes read by Drain both go through Apply, which places each line by its path
 * relative to the cached branch. When a line does not fit, either caller drops tree and watch
 * together. Get reads the tree without draining, so Answers has to run first for the result to be
 * current.
 */
#include "client/clientcache.h"

#include "proto/changeline.h"
#include "client/registry.h"
#include "client/regwatch.h"
#include "ntypes/ntime.h"
#include "proto/regproto.h"

namespace {

// The process-wide cache; the library owns it.
ClientCache* current_cache = nullptr;

std::string Name(const StringBase& name) {
  return std::string(name.ToChars(), name.Len());
}

// Splits a relative path into the path of its parent (empty for a child
// of the cached branch itself) and its last component.
void SplitLast(const StringBase& path, ConstString& parent,
               ConstString& last) {
  unsigned at = path.Findr(reg_key_separator);
  if (at == StringBase::NOT_FOUND) {
    parent = ConstString("");
    last = path;
    return;
  }
  // For "b!c" the last separator is at 1, giving parent "b" and last "c".
  parent = ConstString(path.TouChars(), at);
  last = ConstString(path.TouChars() + at + 1, path.Len() - at - 1);
}

}  // namespace

CacheNode::CacheNode(const StringBase& node_name)
    : name(node_name), isbranch(0) {}

CacheNode::~CacheNode() {
  for (auto& child : children) delete child.second;
}

CacheNode* CacheNode::Find(const StringBase& path) {
  CacheNode* node = this;
  ConstString rest(path), first;
  while (node != nullptr && rest.ChopLine(first, reg_key_separator) == 0) {
    auto found = node->children.find(Name(first));
    // A missing component ends the walk with null. So does a path that goes on below a value,
    // since Apply gives children to branches alone.
    node = found == node->children.end() ? nullptr : found->second;
  }
  return node;
}

void CacheNode::Print(String& out, int indent) {
  for (int i = 0; i < indent; i++) out += ' ';
  out += isbranch ? reg_display_branch : reg_display_value;
  out += ' ';
  out.Append3(name, ConstString(" "), value);
  out += '\n';
  for (auto& child : children)
    child.second->Print(out, indent + reg_display_indent);
}

ClientCache::ClientCache(const StringBase& cache_key)
    : key(cache_key), root(nullptr), watch(nullptr), last_fill(0) {}

ClientCache::~ClientCache() {
  delete root;
  delete watch;
}

ClientCache* ClientCache::Current() { return current_cache; }

void ClientCache::Install(ClientCache* cache) {
  if (cache == current_cache) return;
  delete current_cache;
  current_cache = cache;
}

void ClientCache::Drop() {
  delete watch;
  watch = nullptr;
  delete root;
  root = nullptr;
}

int ClientCache::GetData() {
  Drop();
  // Stamped before the attempt, so a failed one also starts the pause.
  last_fill = Time::MonotonicMs();
  Registry reg;
  RegWatch* opened = nullptr;
  if (reg.Watch(key, ConstString(""), ConstString(""), &opened) < 0)
    return -1;
  // Stored before the snapshot is applied, so that Drop closes it if a line is refused.
  watch = opened;
  // The root always exists, whether or not the snapshot names it.
  if (key == reg_root_key) {
    // Relative refuses the root key itself, so no line could create this node, and without it
    // Apply would find no parent for top-level keys.
    root = new CacheNode(ConstString(""));
    root->isbranch = 1;
  }
  ConstString rest(watch->Snapshot()), text;
  ChangeLine line;
  while (rest.ChopLine(text, '\n') == 0) {
    if (line.Parse(text) == 0 && Apply(line) == 0) continue;
    Drop();
    return -1;
  }
  return 0;
}

int ClientCache::Relative(const StringBase& full, String& path) const {
  if (key == reg_root_key) {
    if (full == reg_root_key) return -1;
    path = full;
    return 0;
  }
  if (full == key) {
    path.Left(0);
    return 0;
  }
  if (!Covers(full)) return -1;
  // With key "cc", "cc!b!c" is cut from index 3, leaving "b!c".
  full.SubString(path, key.Len() + 1, StringBase::NOT_FOUND);
  return 0;
}

int ClientCache::Apply(const ChangeLine& line) {
  String path;
  if (Relative(line.key, path) < 0) return -1;
  CacheNode* node = path.Len() == 0 ? root : root ? root->Find(path) : nullptr;
  switch (line.kind) {
    case ChangeLine::set:
      if (node == nullptr || node->isbranch) return -1;
      node->value = line.value;
      return 0;
    case ChangeLine::access:
      // Access names are not kept; the line only has to name a node the copy holds.
      return node != nullptr ? 0 : -1;
    case ChangeLine::branch:
    case ChangeLine::add:
    case ChangeLine::del:
      break;
  }
  // The rest make or remove a node, which its parent holds.
  CacheNode** slot = &root;
  CacheNode* parent = nullptr;
  ConstString parent_path, name;
  if (path.Len() > 0) {
    SplitLast(path, parent_path, name);
    parent = parent_path.Len() == 0 ? root : root ? root->Find(parent_path)
                                                  : nullptr;
    if (parent == nullptr || !parent->isbranch) return -1;
    if (line.kind == ChangeLine::del) {
      auto found = parent->children.find(Name(name));
      if (found == parent->children.end()) return -1;
      delete found->second;
      parent->children.erase(found);
      return 0;
    }
    // Inserts a null entry when the name is new; the code below then fills it, so no null child
    // stays in the map.
    slot = &parent->children[Name(name)];
  } else if (line.kind == ChangeLine::del) {
    if (root == nullptr) return -1;
    delete root;
    // The watch stays open, so reads now get "Not Found" from the cache, and a later line for the
    // branch itself can create the root again.
    root = nullptr;
    return 0;
  }
  Boolean branch = line.kind == ChangeLine::branch;
  // A repeated branch line keeps the children. In the other cases an existing node is replaced
  // along with everything below it.
  if (*slot != nullptr && (*slot)->isbranch && branch) return 0;
  delete *slot;
  *slot = new CacheNode(name);
  (*slot)->isbranch = branch;
  if (!branch) (*slot)->value = line.value;
  return 0;
}

void ClientCache::Drain() {
  ChangeLine line;
  while (watch != nullptr) {
    int got = watch->Next(line, 0);
    if (got == 0) return;
    // Drop sets watch to null, which ends the loop.
    if (got < 0 || Apply(line) < 0) Drop();
  }
}

Boolean ClientCache::Answers(const StringBase& read_key) {
  if (!Covers(read_key) || read_key.StartsWith(ConstString(reg_users_prefix)))
    return 0;
  if (watch != nullptr) Drain();
  // Drain may just have dropped the copy, so this same read can refill it. After an attempt at
  // 5000 ms, a read at 5999 goes to the daemon and one at 6000 tries again.
  if (watch == nullptr && Time::MonotonicMs() - last_fill >= refill_pause_ms) GetData();
  return watch != nullptr;
}

Boolean ClientCache::Covers(const StringBase& read_key) const {
  if (key == reg_root_key) return read_key != reg_root_key;
  // The length test keeps Char in range. The separator test keeps "ccx!a" out of a cache of "cc".
  return read_key.Len() > key.Len() && read_key.StartsWith(key, 0) &&
         read_key.Char(key.Len()) == reg_key_separator;
}

CacheNode* ClientCache::Lookup(const StringBase& read_key) {
  String path;
  if (root == nullptr || Relative(read_key, path) < 0) return nullptr;
  return path.Len() == 0 ? root : root->Find(path);
}

int ClientCache::Get(const StringBase& read_key, String& value,
                     Registry& reg) {
  CacheNode* node = Covers(read_key) ? Lookup(read_key) : nullptr;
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
  // Covers is not asked here, because the cached branch itself may be listed.
  CacheNode* node = Lookup(list_key);
  if (node == nullptr) {
    reg.result_code = result_not_found;
    reg.SetError();
    return -1;
  }
  if (index < 0 || static_cast<size_t>(index) >= node->children.size())
    return -1;
  auto child = node->children.begin();
  for (int i = 0; i < index; i++) ++child;
  name = child->second->name;
  if (isbranch != nullptr && child->second->isbranch) *isbranch = 1;
  return 0;
}

void Registry::SetCache(const StringBase& key) {
  ClientCache* cache = new ClientCache(key);
  // Installed before filling: if GetData fails, the empty cache stays in place and a later read
  // retries.
  ClientCache::Install(cache);
  cache->GetData();
}

void Registry::ClearCache() { ClientCache::Install(nullptr); }
