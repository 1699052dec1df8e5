#ifndef SERVER_JOURNALEDSTORE_H
#define SERVER_JOURNALEDSTORE_H

#include <time.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "ntypes/table.h"
#include "server/journal.h"
#include "server/nodestore.h"

class DBM;

// A node store over a GDBM database that keeps every acknowledged change
// through any kill, by way of the change journal beside the database (see
// server/journal.h). The master's registry store and a replica's store are
// both one.
//
// A change goes three ways: into the batch of the journal, into a table of
// the changes not yet in the database (so that GetNode sees them), and, once
// the journal holds it on disk, into the database. The owner's loop drives
// the steps once per pass:
//
//   CommitChanges()   one append and one fdatasync of the journal; only
//                     after it may an answer that reports the change leave
//   WriteChanges()    a checkpoint when one is due
//
// A checkpoint writes the changes of the table into the database, flushes
// the database and only then empties the journal. It runs when the journal
// passes CHECKPOINT_BYTES, when its oldest change is CHECKPOINT_SECONDS old,
// before compaction and at a clean stop, so that after a clean stop the
// database alone is the registry, as older daemons and GDBM's own tools
// expect. Between checkpoints the database lags behind the journal; a key
// changed many times in that while is written into it once.
//
// Until StartJournal, and again after StopJournal, changes go straight into
// the database: that is how a replica writes the download it throws away
// when it fails, and how a new database takes its seed.
//
// A write that fails (a full disk, the file size limit, an I/O error), into
// the journal or into the database, stops the program through FATAL after a
// "fatal:" line in the request log; the message names the file, the reason
// and what to do. What the journal holds is applied again at the next start.
class JournaledStore : public NodeStore {
 public:
  // Journal size and age at which a pass ends with a checkpoint.
  static const unsigned long CHECKPOINT_BYTES = 8ul << 20;
  static const int CHECKPOINT_SECONDS = 30;

  // No database; changes would go nowhere until db is set and opened.
  JournaledStore();
  // Folds the journal into the database when one is open (see StopJournal)
  // and closes the database.
  ~JournaledStore() override;

  // Opens the journal beside the open database (its path with the last
  // four characters, "data", replaced by "journal"), applies what it holds
  // to the database, flushes the database and empties the journal. A torn
  // tail of the journal is dropped. Says on standard error what it applied
  // or dropped, if anything. Returns 0, or -1 with the reason in `error`.
  // Requires: db is open for writing.
  int StartJournal(String& error);

  // A checkpoint, then the journal is closed; changes go straight into the
  // database again. No-op without a journal.
  void StopJournal();

  // The record of key: a change not yet in the database first.
  String GetNode(const StringBase& key) override;
  // Removes key's record; a missing record is no error.
  void DeleteNode(const StringBase& key) override;
  // Stores record under key; nothing for the empty key, which is never
  // stored.
  void SaveNode(const StringBase& key, const StringBase& record) override;

  // Appends the changes made since the last commit to the journal and
  // flushes it. No-op without changes or without a journal.
  void CommitChanges();
  // Commits, then a checkpoint when one is due. Without a journal, writes
  // the changes into the database.
  void WriteChanges();
  // Commits, writes the changes into the database, flushes it and empties
  // the journal.
  void Checkpoint();

  // Whether changes wait for CommitChanges.
  Boolean Uncommitted() const { return journal.Pending(); }
  // Records written or removed since the store was made.
  unsigned Changes() const { return changes; }

  // The path of the journal file for a database at path.
  static String JournalPath(const String& dbpath);

  // The database; owned.
  DBM* db;
  // The change journal; closed while changes go straight to the database.
  Journal journal;

 private:
  JournaledStore(const JournaledStore&) = delete;
  JournaledStore& operator=(const JournaledStore&) = delete;

  static int ApplyReplayed(void* store, const StringBase& key,
                           const StringBase* record);
  void Remember(const StringBase& key, char mark, const StringBase* record);
  // Writes the changes of `unwritten` into the database and forgets them.
  void WriteUnwritten();
  void StopOnJournalFailure();

  // The changes committed or not that the database does not hold yet: key
  // to 'S' and the record, or 'D'. Null when there are none.
  Table<String, String>* unwritten;
  unsigned changes;
  time_t oldest;  // when the journal's first change since a checkpoint came
  Boolean replay_failed;  // the database refused a replayed change
};

// Stops the program because the database could not be written (a failed
// store, delete or flush): a "fatal:" line in the request log, then FATAL
// with a message naming the file, GDBM's and the system's reasons, and what
// to do. Also GDBM's fatal-error handler for a store's database.
void StopOnWriteFailure(DBM& db);

#endif
