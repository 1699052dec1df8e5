#include "server/journaledstore.h"

#include <errno.h>
#include <stdio.h>

#include "ntypes/dbm.h"
#include "ntypes/fatal.h"
#include "ntypes/sysutil.h"
#include "server/daemonlog.h"
#include "server/reglog.h"
#include "server/regstats.h"

namespace {

const char STORED = 'S';
const char DELETED = 'D';

// A "1" promises that the change is on disk, and a write that failed breaks
// that promise for this change and perhaps for others of the same moment.
// Stopping before the pass ends keeps every answer of the pass unsent; what
// the journal holds is applied at the next start.
[[noreturn]] void Stop(const String& file, const char* what,
                       const String& reason) {
  String message("cannot write the ");
  message += what;
  message += " ";
  message += file;
  message += ": ";
  message += reason;
  message +=
      ". It stops rather than acknowledge a change that is not on disk. "
      "Free space on its disk, raise the file size limit or fix the disk, "
      "then start registryd again";
  REG_LOG("fatal: registryd: " + message + "\n");
  FATAL(DaemonLine(severity_error, message).Chars(), nullptr, 0);
  for (;;) {
  }
}

}  // namespace

void StopOnWriteFailure(DBM& db) {
  String reason = db.GetError();
  int cause = db.SystemError();
  if (cause != 0) {
    reason += " (";
    reason += nerror(cause);
    reason += ")";
  }
  Stop(db.Path(), "registry database", reason);
}

JournaledStore::JournaledStore()
    : db(nullptr), unwritten(nullptr), changes(0), oldest(0),
      replay_failed(0) {}

JournaledStore::~JournaledStore() {
  StopJournal();
  delete unwritten;
  delete db;
}

String JournaledStore::JournalPath(const String& dbpath) {
  String path(dbpath);
  if (path.Len() >= 4) path.Drop(4);
  path += "journal";
  return path;
}

int JournaledStore::ApplyReplayed(void* context, const StringBase& key,
                                  const StringBase* record) {
  JournaledStore& store = *static_cast<JournaledStore*>(context);
  DBM& db = *store.db;
  int rc = record != nullptr ? db.Insert(key, *record, 1 /* replace */)
           : db.Delete(key) == 0 || db.NotFound() ? 0
                                                  : -1;
  if (rc < 0) store.replay_failed = 1;
  return rc;
}

int JournaledStore::StartJournal(String& error) {
  String path = JournalPath(db->Path());
  Journal::ReplayReport report;
  replay_failed = 0;
  if (Journal::Replay(path, ApplyReplayed, this, report) < 0) {
    int reason = errno;
    error = "Unable to apply the change journal " + path + " to " +
            db->Path() + ": ";
    if (replay_failed)
      error += db->GetError();
    else
      error += nerror(reason);
    error += ". Both files are as they were; free space or fix the disk, "
             "then start registryd again";
    return -1;
  }
  if (report.batches > 0)
    fprintf(stderr,
            "registryd: %s: %lu changes left by a daemon that did not stop "
            "cleanly written into %s\n",
            path.Chars(), report.changes, db->Path().Chars());
  if (report.dropped > 0)
    fprintf(stderr,
            "registryd: %s: dropped a torn last write of %lu bytes, whose "
            "changes were never acknowledged\n",
            path.Chars(), report.dropped);
  if (journal.Open(path) < 0) {
    error = "Unable to open the change journal " + path + ": " +
            nerror(journal.Error());
    return -1;
  }
  if (report.batches > 0 || journal.Size() > 0) Checkpoint();
  return 0;
}

void JournaledStore::StopJournal() {
  if (!journal.IsOpen()) return;
  Checkpoint();
  journal.Close();
}

void JournaledStore::StopOnJournalFailure() {
  Stop(journal.Path(), "change journal", nerror(journal.Error()));
}

void JournaledStore::Remember(const StringBase& key, char mark,
                              const StringBase* record) {
  if (unwritten == nullptr) unwritten = new Table<String, String>;
  String entry;
  entry += mark;
  if (record != nullptr) entry += *record;
  unwritten->Insert(String(key), entry);
}

String JournaledStore::GetNode(const StringBase& key) {
  String record;
  if (unwritten != nullptr && unwritten->Lookup(key, record) == 0) {
    if (record.Char(0) == DELETED) return String();
    record.Skip(1);
    return record;
  }
  db->Lookup(key, record);
  return record;
}

// A delete of a record that is not there is no failure: the tree has nodes
// without records of their own (ancestors that a load made up).
void JournaledStore::DeleteNode(const StringBase& key) {
  changes++;
  if (!journal.IsOpen()) {
    if (db->Delete(key) < 0 && !db->NotFound()) StopOnWriteFailure(*db);
    return;
  }
  if (!journal.Pending() && journal.Size() == 0) oldest = time(nullptr);
  journal.Delete(key);
  Remember(key, DELETED, nullptr);
}

void JournaledStore::SaveNode(const StringBase& key, const StringBase& record) {
  if (key.Len() == 0) return;
  changes++;
  if (!journal.IsOpen()) {
    if (db->Insert(key, record, 1 /* replace */) < 0) StopOnWriteFailure(*db);
    return;
  }
  if (!journal.Pending() && journal.Size() == 0) oldest = time(nullptr);
  journal.Store(key, record);
  Remember(key, STORED, &record);
}

void JournaledStore::CommitChanges() {
  if (!journal.IsOpen() || !journal.Pending()) return;
  double since = RegStats::Now();
  if (journal.Commit() < 0) StopOnJournalFailure();
  regstats.Synced(since);
}

// The database is written at checkpoints only. Writing it every pass cost
// more than the journal saves: eight or nine file-system calls per record,
// and every flush of the journal then also forced out the database's new
// blocks. Held back, a key changed many times is written once.
void JournaledStore::WriteChanges() {
  CommitChanges();
  if (!journal.IsOpen()) WriteUnwritten();
  if (journal.IsOpen() && journal.Size() > 0 &&
      (journal.Size() >= CHECKPOINT_BYTES ||
       time(nullptr) - oldest >= CHECKPOINT_SECONDS))
    Checkpoint();
}

void JournaledStore::WriteUnwritten() {
  if (unwritten == nullptr) return;
  TableIterator<String, String> each(*unwritten);
  while (TableItem<String, String>* item = each.Next()) {
    const String& entry = item->value;
    if (entry.Char(0) == DELETED) {
      if (db->Delete(item->key) < 0 && !db->NotFound())
        StopOnWriteFailure(*db);
    } else {
      ConstString record(entry.TouChars() + 1, entry.Len() - 1);
      if (db->Insert(item->key, record, 1 /* replace */) < 0)
        StopOnWriteFailure(*db);
    }
  }
  delete unwritten;
  unwritten = nullptr;
}

void JournaledStore::Checkpoint() {
  CommitChanges();
  WriteUnwritten();
  double since = RegStats::Now();
  if (db->Sync() < 0) StopOnWriteFailure(*db);
  regstats.Synced(since);
  if (journal.IsOpen() && journal.Size() > 0 && journal.Reset() < 0)
    StopOnJournalFailure();
}
