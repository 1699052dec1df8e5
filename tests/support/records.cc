/*
 * Rebuilds a registry's records as text in a map: a walk over the GDBM file first, then the
 * journals replayed on top, oldest first, so that a later write or delete wins. The mark met
 * during the walk is kept out of the result and decides where the segment replay begins. Failures
 * show up as entries of the map.
 */
#include "tests/support/records.h"

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "server/store/journaledstore.h"
#include "tests/support/text.h"

namespace norvtest {
namespace {

// The revision record of a batch is no record of the tree.
int Overlay(void* context, const StringBase& key, const StringBase* record) {
  auto& out = *static_cast<std::map<std::string, std::string>*>(context);
  if (key == ConstString(journal_revision_key)) return 0;
  // A null record stands for a deletion, so the key must leave the map.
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
  String key;
  DatabaseMark mark;
  for (int more = db.FirstKey(key); more == 0; more = db.NextKey(key)) {
    String record;
    db.Lookup(key, record);
    if (key == ConstString(database_mark_key))
      ParseDatabaseMark(record, mark);
    else
      out[Text(key)] = Text(record);
  }
  // The older single journal, then every segment the database does not
  // cover, in order.
  String dbpath(path.c_str());
  Journal::Contents found;
  String journal = JournaledStore::JournalPath(dbpath);
  if (Journal::Replay(journal, Overlay, &out, found) < 0)
    out["<unreadable journal>"] = Text(journal);
  uint64_t last = JournaledStore::LastSegment(dbpath);
  // With covered 3 and last 5, segments 4 and 5 are replayed; when last is not above covered, none
  // is.
  for (uint64_t n = mark.covered + 1; n <= last; n++) {
    String segment = JournaledStore::SegmentPath(dbpath, n);
    if (Journal::Replay(segment, Overlay, &out, found) < 0)
      out["<unreadable journal>"] = Text(segment);
  }
  return out;
}

}  // namespace norvtest
