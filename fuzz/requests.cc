// Request lines against a small tree kept in a real GDBM file.

#include <ctype.h>

#include <map>
#include <string>

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "ntypes/dbm.h"
#include "server/store/snapshot.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"

namespace {

const char target[] = "requests";

// The tree every input starts from: users with known password words, a
// branch that "ops" may change, values of every type and the open "dynamic"
// branch.
struct FixtureNode {
  const char* key;
  Node::kinds kind;
  Node::types type;
  const char* value;
  const char* access;
};
const FixtureNode fixture[] = {
    {"conf", Node::branch, Node::text, nullptr, nullptr},
    {"conf!reg", Node::branch, Node::text, nullptr, nullptr},
    {"conf!reg!users", Node::branch, Node::text, nullptr, nullptr},
    {"conf!reg!users!admin", Node::value, Node::encrypted, "adminpw", nullptr},
    {"conf!reg!users!ops", Node::value, Node::encrypted, "opspw", nullptr},
    {"conf!reg!allow", Node::branch, Node::text, nullptr, nullptr},
    {"conf!reg!allow!IP", Node::value, Node::text, "127.0.0.", nullptr},
    {"conf!apps", Node::branch, Node::text, nullptr, "ops"},
    {"conf!apps!port", Node::value, Node::integer, "80", nullptr},
    {"conf!apps!name", Node::value, Node::text, "web", nullptr},
    {"conf!apps!flag", Node::value, Node::boolean, "yes", nullptr},
    {"conf!apps!blob", Node::value, Node::binary, "\x01\x02", "joe"},
    {"conf!apps!secret", Node::value, Node::encrypted, "s3cr3t", nullptr},
    {"dynamic", Node::branch, Node::text, nullptr, nullptr},
    {"dynamic!n", Node::value, Node::integer, "1", nullptr},
};

RegData* store = nullptr;

void Plant(const RegTree& tree) {
  for (const FixtureNode& f : fixture) {
    ConstString key(f.key);
    tree.Add(key, f.kind, f.type);
    if (f.value) tree.Set(key, ConstString(f.value));
    if (f.access) tree.SetAccess(key, ConstString(f.access));
  }
}

// The store is opened once per process; the file keeps the fixture's
// records between inputs.
void Open() {
  if (store != nullptr) return;
  store = new RegData;
  store->registry.SetRoot(new Node(ConstString(""), Node::branch, Node::text));
  String path((FuzzScratchDir() + "/reg.data").c_str());
  String error;
  if (store->Load(path, error) < 0) FuzzFail(target, "cannot make " + Str(path));
  RegConnection::SetTree(&store->registry);
  RegConnection::SetStatsDatabase(path);
  Plant(store->registry);
}

// Back to the fixture: dropping the top-level branches removes every record
// below them, and planting writes the fixture's again.
void Reset() {
  Node* root = store->registry.Root();
  while (root->FirstChild() != nullptr)
    root->FirstChild()->Delete(store->registry);
  store->registry.SetAccess(ConstString("!"), ConstString(""));
  Plant(store->registry);
  no_access_control = 0;
}

// The records of the database a snapshot put in place, as a store that
// the tree checks against; the mark is no node's.
class FileRecords : public NodeStore {
 public:
  explicit FileRecords(const String& path) {
    DBM db;
    if (db.Open(path, DBM::ReadOnly, 0) < 0)
      FuzzFail(target, "cannot read " + Str(path));
    String key, record;
    for (int more = db.FirstKey(key); more == 0; more = db.NextKey(key)) {
      if (key == ConstString(database_mark_key)) continue;
      db.Lookup(key, record);
      records[Str(key)] = record;
    }
  }
  String GetNode(const StringBase& key) override {
    auto found = records.find(Str(String(key)));
    return found == records.end() ? String() : found->second;
  }
  void DeleteNode(const StringBase&) override {}
  void SaveNode(const StringBase&, const StringBase&) override {}
  std::map<std::string, String> records;
};

void CheckResponse(const StringBase& request, const String& out) {
  if (out.Len() < 2 || !isdigit(out.uChar(0)) ||
      out.Char(out.Len() - 1) != '\n')
    FuzzFail(target,
             "response \"" + Str(out) + "\" to \"" + Str(request) + "\"");
}

}  // namespace

// A first byte 0x01 switches access control off for the input, as the
// daemon's -p does. Every line is one request; a request that ends its
// connection makes the next line come on a new one.
int FuzzRequests(const unsigned char* data, size_t size) {
  Open();
  ConstString rest(data, static_cast<unsigned>(size)), line;
  if (size > 0 && data[0] == 0x01) {
    no_access_control = 1;
    rest.Skip(1);
  }
  RegConnection* conn = new RegConnection;
  while (rest.ChopLine(line, '\n') == 0) {
    if (conn->Do(line) < 0) {
      delete conn;
      conn = new RegConnection;
    } else {
      CheckResponse(line, conn->Output());
    }
  }
  delete conn;

  // Every change through the journal into a snapshot, which replaces the
  // database.
  store->Checkpoint();
  Node* root = store->registry.Root();
  unsigned nodes = CheckTree(target, root);
  FileRecords file(store->dbpath);
  CheckRecords(target, root, file);
  unsigned records = static_cast<unsigned>(file.records.size());
  if (records != nodes)
    FuzzFail(target, std::to_string(records) + " records for " +
                         std::to_string(nodes) + " nodes");
  Reset();
  return 0;
}
