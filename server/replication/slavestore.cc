// The replica's own database: the store a download writes, and the load
// of the database a replica kept from its last run (server/replication/slave.h).

#include "server/replication/slave.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/durablefile.h"
#include "ntypes/dbm.h"
#include "ntypes/fatal.h"
#include "ntypes/installdir.h"
#include "ntypes/ntime.h"
#include "ntypes/sysutil.h"
#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/daemon/mainloop.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodestore.h"
#include "server/tree/regtree.h"
#include "server/daemon/regstats.h"

// ---------------------------------------------------------------------------
// PersistentSlaveData

PersistentSlaveData::PersistentSlaveData() {}

PersistentSlaveData::~PersistentSlaveData() {}

void PersistentSlaveData::StartLoad() {
  FindPaths();
  unlink(tmppath.Chars());
  db = new DBM;
  // No journal and no flushes: a download that fails halfway is thrown
  // away, and FinishLoad flushes the whole of one that succeeds.
  if (db->Open(tmppath, DBM::ReadWriteCreate, 1) < 0) {
    FATAL("Unable to create temporary registry", nullptr, 0);
  }
  db->MemoryMap(0);
  db->SetFatalHandler(StopOnWriteFailure);
}

void PersistentSlaveData::FindPaths() {
  InstallDir dir = InstallDir::Required();
  home = dir.dir();
  tmppath = dir.DataTmp();
  path = dir.Data();
  dbpath = path;
}

// The mark of the database at path, if it is there and has one.
static DatabaseMark KeptMark(const String& path) {
  DatabaseMark mark;
  DBM kept;
  String value;
  if (kept.Open(path, DBM::ReadOnly, 0, 1 /* tolerant */) == 0 &&
      kept.Lookup(ConstString(database_mark_key), value) == 0)
    ParseDatabaseMark(value, mark);
  return mark;
}

namespace {

// The store of a tree that is loaded from its own records: they are there
// already, and the load writes nothing back.
class KeptRecords : public NodeStore {
 public:
  String GetNode(const StringBase&) override { return String(); }
  void DeleteNode(const StringBase&) override {}
  void SaveNode(const StringBase&, const StringBase&) override {}
};

}  // namespace

long PersistentSlaveData::LoadKept(Node* root, String& error) {
  FindPaths();
  struct stat info;
  if (stat(path.Chars(), &info) != 0) return 0;
  DBM kept;
  if (kept.Open(path, DBM::ReadOnly, 0, 1 /* tolerant */) < 0) {
    error = kept.GetError();
    return -1;
  }
  DatabaseMark on_disk;
  String value;
  if (kept.Lookup(ConstString(database_mark_key), value) == 0)
    ParseDatabaseMark(value, on_disk);
  Pending pending;
  String notes;
  if (ReadJournal(1, on_disk, 0, pending, notes, error) < 0) return -1;
  fputs(notes.Chars(), stderr);
  long count = 0;
  NodeRecord parts;
  String key, record;
  KeptRecords nowhere;
  RegTree kept_tree(root, &nowhere);
  root->BulkAddStart();
  for (int more = kept.FirstKey(key); more == 0; more = kept.NextKey(key)) {
    if (key == ConstString(database_mark_key)) continue;
    if (pending.count(std::string(key.Chars(), key.Len())) > 0) continue;
    if (kept.Lookup(key, record) != 0 || ParseNodeRecord(record, parts) != 0) {
      error = "the record of " + key + " cannot be read";
      count = -1;
      break;
    }
    root->BulkAdd(key, parts.kind, parts.type,
                  parts.kind == Node::value ? &parts.value : nullptr);
    if (parts.access.Len() > 0) kept_tree.RestoreAccess(key, parts.access);
    count++;
  }
  for (const auto& entry : pending) {
    if (count < 0) break;
    if (entry.second.empty() || entry.second[0] != 'S') continue;
    ConstString k(entry.first.data(), static_cast<unsigned>(entry.first.size()));
    ConstString r(entry.second.data() + 1,
                  static_cast<unsigned>(entry.second.size() - 1));
    if (ParseNodeRecord(r, parts) != 0) continue;
    root->BulkAdd(k, parts.kind, parts.type,
                  parts.kind == Node::value ? &parts.value : nullptr);
    if (parts.access.Len() > 0) kept_tree.RestoreAccess(k, parts.access);
    count++;
  }
  root->BulkAddEnd();
  if (count >= 0 && kept.NeedsRecovery()) {
    error = kept.GetError();
    count = -1;
  }
  return count;
}

void PersistentSlaveData::FinishLoad() {
  // The registry keeps its identity across downloads, and the download
  // covers every segment that an earlier one left.
  DatabaseMark written = KeptMark(path);
  if (!written.id.Known()) written.id = RegistryId::Make();
  uint64_t last = LastSegment(path);
  if (last > written.covered) written.covered = last;
  // The master's revision that the download reached (SlaveStream).
  written.revision = revision;
  if (db->Insert(ConstString(database_mark_key), DatabaseMarkRecord(written),
                 1) < 0 ||
      db->Sync() < 0)
    StopOnWriteFailure(*db);
  delete db;
  db = nullptr;
  if (DurableRename(tmppath, path) < 0) {
    String message("Unable to put the downloaded registry in place as ");
    message += path;
    message += ": ";
    message += nerror(errno);
    FATAL(message.Chars(), nullptr, 0);
  }
  String error;
  if (StartJournalAfter(written, error) < 0) FATAL(error.Chars(), nullptr, 0);
}

int PersistentSlaveData::Reopen(Node* root, uint64_t at, String& error) {
  FindPaths();
  DatabaseMark on_disk = KeptMark(path);
  Pending pending;
  String notes;
  if (ReadJournal(1, on_disk, 0, pending, notes, error) < 0) return -1;
  tree = root;
  if (StartJournal(0, error) < 0) {
    tree = nullptr;
    return -1;
  }
  // The journal holds every revision the tree was given; the tree's word
  // is the one that counts.
  if (at > revision) SetRevision(at);
  return 0;
}

void PersistentSlaveData::Discard() {
  delete db;
  db = nullptr;
  unlink(tmppath.Chars());
}

String PersistentSlaveData::GetNode(const StringBase& key) {
  ASSERT(db != nullptr || journal.IsOpen(), "slave");
  return JournaledStore::GetNode(key);
}

void PersistentSlaveData::DeleteNode(const StringBase& key) {
  ASSERT(db != nullptr || journal.IsOpen(), "slave");
  JournaledStore::DeleteNode(key);
}

void PersistentSlaveData::SaveNode(const StringBase& key,
                                   const StringBase& record) {
  ASSERT(db != nullptr || journal.IsOpen(), "slave");
  JournaledStore::SaveNode(key, record);
}
