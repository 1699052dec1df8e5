// Arbitrary records in a GDBM file, then the daemon's bulk load of it.

#include <unistd.h>

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "ntypes/dbm.h"
#include "server/store/regdata.h"

namespace {

const char target[] = "load";

// Each line is a key, a tab and the record; a line without a tab is a key
// with an empty record.
void WriteRecords(const String& path, const unsigned char* data, size_t size) {
  unlink(path.Chars());
  DBM db;
  if (db.Open(path, DBM::ReadWriteCreate, 1 /* fast */) < 0)
    FuzzFail(target, "cannot make " + Str(path));
  ConstString rest(data, static_cast<unsigned>(size)), line;
  while (rest.ChopLine(line, '\n') == 0) {
    ConstString key, record;
    unsigned tab = line.Find('\t');
    line.SubString(key, 0, tab == StringBase::NOT_FOUND ? line.Len() : tab - 1);
    if (tab != StringBase::NOT_FOUND)
      line.SubString(record, tab + 1, line.Len());
    db.Insert(key, record, 1 /* replace */);
  }
}

}  // namespace

int FuzzLoad(const unsigned char* data, size_t size) {
  String path((FuzzScratchDir() + "/load.data").c_str());
  WriteRecords(path, data, size);

  RegData* store = new RegData;
  store->registry.SetRoot(new Node(ConstString(""), Node::branch, Node::text));
  String error;
  if (store->Load(path, error) < 0)
    FuzzFail(target, "the file made here does not load: " + Str(error));
  Node* root = store->registry.Root();
  CheckTree(target, root);

  // The loaded tree must take ordinary changes: a new child in every
  // top-level branch, then every top-level node deleted with its subtree.
  String out;
  root->Display(store->registry.Limits(), out, 0);
  for (Node* c = root->FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->Kind() != Node::branch) continue;
    String key;
    c->FullKey(key);
    key += "!fuzz";
    if (root->Find(key) == nullptr &&
        store->registry.Add(key, Node::value, Node::text) != 1)
      FuzzFail(target, "cannot add " + Str(key));
  }
  CheckTree(target, root);
  while (root->FirstChild() != nullptr)
    root->FirstChild()->Delete(store->registry);

  delete store;
  root->FreeSubtree();
  delete root;
  return 0;
}
