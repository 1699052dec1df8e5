/*
 * Walks a configuration tree recursively, once for its structure and once against its stored
 * records, and aborts at the first mismatch. Both walks build a node's full key from the node and
 * look it up again, in the tree or in the store. The scratch path is shared state, filled by the
 * first request and read again at exit.
 */
#include "fuzz/fuzzcheck.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "server/tree/noderecord.h"

void FuzzFail(const char* target, const std::string& what) {
  fprintf(stderr, "fuzz target %s: %s\n", target, what.c_str());
  abort();
}

// Copies by length, so 0 bytes inside the view survive and no terminator is needed.
std::string Str(const StringBase& s) {
  return std::string(s.ToChars(), s.Len());
}

static std::string KeyOf(const Node* n) {
  String key;
  n->FullKey(key);
  return Str(key);
}

static unsigned CheckBelow(const char* target, Node* root, Node* branch) {
  unsigned count = 0;
  // Fresh for each branch: the same name may recur under different parents.
  std::set<std::string> names;
  for (Node* c = branch->FirstChild(); c != nullptr; c = c->NextSibling()) {
    std::string key = KeyOf(c);
    if (c->Parent() != branch) FuzzFail(target, "parent link of " + key);
    if (c->Name().Len() == 0)
      FuzzFail(target, "empty name below " + KeyOf(branch));
    if (c->Name().Contains('!')) FuzzFail(target, "name with ! at " + key);
    if (!names.insert(Str(c->Name())).second)
      FuzzFail(target, "two siblings named " + key);
    // Keys are full, so the search starts at the root, and the pointer comparison demands this
    // very node.
    if (root->Find(ConstString(key.data(), key.size())) != c)
      FuzzFail(target, "not found by its key: " + key);
    if (c->Kind() == Node::value && c->FirstChild() != nullptr)
      FuzzFail(target, "value with children: " + key);
    // A branch holding one value adds 1 here and 1 for itself below, 2 in all.
    if (c->Kind() == Node::branch) count += CheckBelow(target, root, c);
    count++;
  }
  if (branch->Kind() == Node::branch && branch->GetChild(ConstString("")))
    FuzzFail(target, "empty name found below " + KeyOf(branch));
  return count;
}

unsigned CheckTree(const char* target, Node* root) {
  if (root->Parent() != nullptr || root->Name().Len() != 0)
    FuzzFail(target, "the root is not a root");
  return CheckBelow(target, root, root);
}

// Goes from tree to store only, so a leftover record goes unnoticed here; callers compare the
// counts for that.
static void RecordsBelow(const char* target, Node* branch, NodeStore& store) {
  for (Node* c = branch->FirstChild(); c != nullptr; c = c->NextSibling()) {
    String key, want;
    c->FullKey(key);
    MakeNodeRecord(*c, want);
    String have = store.GetNode(key);
    if (have != want)
      FuzzFail(target, "record of " + Str(key) + " is \"" + Str(have) +
                           "\", the tree says \"" + Str(want) + "\"");
    RecordsBelow(target, c, store);
  }
}

void CheckRecords(const char* target, Node* root, NodeStore& store) {
  RecordsBelow(target, root, store);
}

static std::string scratch;

static void RemoveScratch() {
  DIR* dir = opendir(scratch.c_str());
  if (dir != nullptr) {
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") unlink((scratch + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(scratch.c_str());
}

const std::string& FuzzScratchDir() {
  if (scratch.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/norvfuzzXXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
    if (mkdtemp(&pattern[0]) == nullptr)
      FuzzFail("setup", "no scratch directory");
    scratch = pattern;
    atexit(RemoveScratch);
  }
  return scratch;
}
