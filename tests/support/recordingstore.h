#ifndef TESTS_SUPPORT_RECORDINGSTORE_H
#define TESTS_SUPPORT_RECORDINGSTORE_H

// A node store for tests of the tree: it keeps the records it is given, in
// memory, and a transcript of every store call, so a test can check which
// records a change wrote, removed or read, and in what order.

#include <map>
#include <string>

#include "ntypes/string.h"
#include "server/tree/nodestore.h"
#include "tests/support/text.h"

class RecordingStore : public NodeStore {
 public:
  String GetNode(const StringBase& key) override {
    Note("get " + norvtest::Text(key));
    auto it = records.find(norvtest::Text(key));
    if (it == records.end()) return String();
    return String(it->second.data(), static_cast<unsigned>(it->second.size()));
  }
  void DeleteNode(const StringBase& key) override {
    Note("del " + norvtest::Text(key));
    records.erase(norvtest::Text(key));
  }
  void SaveNode(const StringBase& key, const StringBase& record) override {
    Note("save " + norvtest::Text(key) + "=" + norvtest::Text(record));
    records[norvtest::Text(key)] = norvtest::Text(record);
  }

  // The calls since the last Take, one per line ("save key=record",
  // "del key", "get key"), and forgets them.
  std::string Take() {
    std::string out;
    out.swap(calls);
    return out;
  }

  // The record stored under key, or "(none)".
  std::string Record(const std::string& key) const {
    auto it = records.find(key);
    return it == records.end() ? "(none)" : it->second;
  }

  std::map<std::string, std::string> records;

 private:
  void Note(const std::string& call) { calls += call + "\n"; }

  std::string calls;
};

#endif
