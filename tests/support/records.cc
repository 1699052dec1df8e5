#include "tests/support/records.h"

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "server/journaledstore.h"
#include "tests/support/text.h"

namespace norvtest {
namespace {

int Overlay(void* context, const StringBase& key, const StringBase* record) {
  auto& out = *static_cast<std::map<std::string, std::string>*>(context);
  if (record)
    out[Text(key)] = Text(*record);
  else
    out.erase(Text(key));
  return 0;
}

}  // namespace

std::map<std::string, std::string> Records(const std::string& path) {
  std::map<std::string, std::string> out;
  DBM db;
  if (db.Open(String(path.c_str()), DBM::ReadOnly, 0) < 0) {
    out["<unreadable>"] = path;
    return out;
  }
  for (String key = db.FirstKey(); key.Len() > 0; key = db.NextKey(key)) {
    String record;
    db.Lookup(key, record);
    out[Text(key)] = Text(record);
  }
  Journal::ReplayReport report;
  String journal = JournaledStore::JournalPath(String(path.c_str()));
  if (Journal::Replay(journal, Overlay, &out, report) < 0)
    out["<unreadable journal>"] = Text(journal);
  return out;
}

}  // namespace norvtest
