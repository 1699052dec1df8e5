// A replication stream through the replicator's line applier.

#include <map>

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "server/replication/slave.h"

namespace {

const char target[] = "slavelines";

// The records the applier writes, kept in memory; like the daemon's stores
// it never stores the empty key (the root's).
class MapStore : public NodeStore {
 public:
  String GetNode(const StringBase& key) override {
    auto it = records.find(Str(key));
    if (it == records.end()) return String();
    return String(it->second.data(), static_cast<unsigned>(it->second.size()));
  }
  void DeleteNode(const StringBase& key) override { records.erase(Str(key)); }
  void SaveNode(const StringBase& key, const StringBase& record) override {
    if (key.Len() > 0) records[Str(key)] = Str(record);
  }
  std::map<std::string, std::string> records;
};

}  // namespace

// The first byte sets how many bytes each read delivers (1 to 64), so that
// lines arrive split as a network splits them; the rest is the stream. The
// replicator stops at the first line that fails, and so does this.
int FuzzSlaveLines(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  MapStore store;
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &store);
  {
    SlaveStream stream(tree);
    String error;
    for (size_t at = 1; at < size; at += chunk) {
      size_t n = size - at < chunk ? size - at : chunk;
      stream.Input().AppendData(data + at, static_cast<unsigned>(n));
      if (stream.Apply(error) < 0) break;
      // The end of the dump leaves what came with it waiting.
      if (stream.DumpDone() && stream.Apply(error) < 0) break;
    }
  }
  unsigned nodes = CheckTree(target, &root);
  CheckRecords(target, &root, store);
  if (store.records.size() != nodes)
    FuzzFail(target, std::to_string(store.records.size()) + " records for " +
                         std::to_string(nodes) + " nodes");
  root.FreeSubtree();
  return 0;
}
