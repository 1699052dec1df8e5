#ifndef SERVER_JOURNALEDSTORE_H
#define SERVER_JOURNALEDSTORE_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "server/store/journal.h"
#include "server/tree/nodestore.h"
#include "server/store/snapshot.h"

class DBM;
class Node;

// The key of the record that a journal batch ends with when it advanced the
// registry's revision: its value is the revision in decimal digits. Keys of
// the tree never begin with the separator.
extern const char journal_revision_key[];

// A node store that keeps every acknowledged change through any kill and
// any power loss, with a change journal (server/store/journal.h) and a registry
// database that is only ever replaced whole (server/store/snapshot.h). The
// master's registry store and a replica's store are both one.
//
// A change goes into the batch of the journal; the owner's loop commits the
// batch once per pass (one append and one fdatasync) before any answer of
// the pass leaves. The tree in memory is the registry; the files are how it
// comes back.
//
// A snapshot writes the tree as a complete new database beside reg.data,
// (reg.data.new), flushes it, renames it over reg.data, flushes the
// directory, and only
// then removes the journal segments it covers. In the background (the
// loop's checkpoint) a forked child writes it from the copy-on-write image
// of the tree, while the daemon goes on serving and journals new changes
// into the next segment, which the snapshot does not cover; the daemon puts
// the file in place when the child has ended well. Nothing ever writes the
// database in use, so every moment leaves a whole database and the
// segments it does not cover.
//
// When: a snapshot starts when the segments the database does not cover
// hold CHECKPOINT_MIN_BYTES and at least half the database's size (so that
// a start replays at most that much, and the cost of each whole rewrite is
// spread over as many changes), at a clean stop when anything was journalled
// since the last one, and when asked (Checkpoint, the daily compaction).
//
// Until StartJournal, and again after CloseJournal, changes go straight into
// `db`: that is how a replica writes a download into a new file.
//
// A write that fails (a full disk, the file size limit, an I/O error), into
// the journal or into a database, stops the program through FATAL after a
// "fatal:" line in the request log; the message names the file, the reason
// and what to do. A snapshot that fails is said and counted; the journal
// still holds everything, and the next one is tried after as many changes
// again.
class JournaledStore : public NodeStore {
 public:
  static const uint64_t CHECKPOINT_MIN_BYTES = 8ull << 20;

  JournaledStore();
  // A clean stop (StopJournal), then closes the database. An owner that
  // must leave the journal as it is calls CloseJournal first.
  ~JournaledStore() override;

  // --- Start-up ----------------------------------------------------------

  // What a start found in the registry's files: the changes that the
  // database does not hold yet, by key ('S' and the record, or 'D'), and
  // what was said about them.
  typedef std::unordered_map<std::string, std::string> Pending;

  // Reads the journal beside the database at dbpath: the older single file
  // and every segment. `present` tells whether the database exists, `mark`
  // what it covers. Fills `pending` with what the database does not hold
  // and appends to `notes` a line for each thing worth saying (changes
  // replayed, a torn tail dropped). Refuses (-1 with the message in
  // `error`, naming the files and what to do; every file left as it is):
  //   - a journal with changes whose database is not there;
  //   - a segment of another registry than the database's;
  //   - damage followed by valid batches (unless accept_loss: then the
  //     changes before the damage are taken, the file is copied aside and a
  //     line of notes says so).
  // Segments and the older file that the database covers, or that hold
  // nothing, are removed once StartJournal has a new segment in place.
  int ReadJournal(Boolean present, const DatabaseMark& mark,
                  Boolean accept_loss, Pending& pending, String& notes,
                  String& error);

  // Cuts a torn last write off its segment, opens a new journal segment
  // after every one that exists and removes the files that ReadJournal
  // found covered or empty. With snapshot_now
  // (a database without identity, the older journal applied, a rebuilt or
  // damaged start) it first takes a snapshot, so that from here on the
  // database carries the identity and covers every change read. Returns 0,
  // or -1 with the reason in `error`.
  // Requires: dbpath, mark and tree are set; db is closed.
  int StartJournal(Boolean snapshot_now, String& error);

  // The database at dbpath was just replaced whole by one with `written`
  // as its mark (a replica's download): drops every segment it covers and
  // opens the next. Returns 0, or -1 with the reason in `error`.
  int StartJournalAfter(const DatabaseMark& written, String& error);

  // The highest segment number beside the database at dbpath, 0 for none.
  static uint64_t LastSegment(const String& dbpath);

  // Takes the lock of the registry at dbpath (<home>/etc/reg.lock), so
  // that two daemons never serve one registry: `fd` holds it for the life
  // of the process. Returns 0, or -1 with the message (naming the pid that
  // serves it) in `error`.
  static int LockRegistry(const String& dbpath, int& fd, String& error);

  // A clean stop: a snapshot if anything was journalled since the last one
  // (a snapshot under way is ended first), then the journal is closed. After
  // it the database alone is the registry. No-op without a journal.
  void StopJournal();

  // Closes the journal without a snapshot (a snapshot under way is ended):
  // the segments stay for the next start. Changes go to db again.
  void CloseJournal();

  // --- NodeStore -----------------------------------------------------------

  // Always empty: the tree holds every record (a rename makes its records
  // from the nodes).
  String GetNode(const StringBase& key) override;
  // Removes key's record; a missing record is no error.
  void DeleteNode(const StringBase& key) override;
  // The revision, from the database's mark and the journal's batches at a
  // start (ReadJournal), kept in the journal's next batch and in every
  // snapshot's mark.
  uint64_t Revision() const override { return revision; }
  void SetRevision(uint64_t n) override;
  // Stores record under key; nothing for the empty key, which is never
  // stored.
  void SaveNode(const StringBase& key, const StringBase& record) override;

  // --- The loop ------------------------------------------------------------

  // Appends the changes made since the last commit to the journal and
  // flushes it. No-op without changes or without a journal.
  void CommitChanges();
  // Commits; puts a finished snapshot in place; starts one when due.
  void WriteChanges();
  // Commits, then takes a snapshot now and waits for it (a snapshot under
  // way is waited for first); the journal segments it covers are removed.
  // Stops the program when it cannot be written.
  void Checkpoint();
  // Starts a snapshot in the background, unless one is under way or the
  // journal holds nothing the database lacks. Returns 0, or -1 when no
  // child could be started (said; the journal keeps everything).
  int StartSnapshot();
  // Whether a background snapshot is under way.
  Boolean SnapshotRunning() const { return child > 0; }
  // The descriptor that becomes readable when the snapshot under way ends,
  // or -1: the loop waits on it so that it puts the file in place at once.
  int SnapshotDescriptor() const { return child_pipe; }
  // Puts the snapshot in place if its child has ended; with wait, first
  // waits for it. Returns 1 when one ended (well or not), else 0.
  int FinishSnapshot(Boolean wait);

  // Whether changes wait for CommitChanges.
  Boolean Uncommitted() const { return journal.Pending(); }
  // Records written or removed since the store was made.
  unsigned Changes() const { return changes; }
  // Bytes of journal the database does not cover.
  uint64_t JournalBytes() const;

  // The older single journal file beside a database at path, and the
  // segment numbered n.
  static String JournalPath(const String& dbpath);
  static String SegmentPath(const String& dbpath, uint64_t n);

  // <home>/etc/reg.data; set by the owner before anything else.
  String dbpath;
  // What snapshots write; set by the owner before StartJournal.
  const Node* tree;
  // Open while a start loads it or a download writes it; owned.
  DBM* db;
  // The open journal segment; closed while changes go straight to db.
  Journal journal;
  // The identity, and the segments that the database on disk covers.
  DatabaseMark mark;
  // Records the load could not show, written into every snapshot.
  CarriedRecords carried;
  // The registry's revision (NodeStore::Revision).
  uint64_t revision = 0;

 private:
  JournaledStore(const JournaledStore&) = delete;
  JournaledStore& operator=(const JournaledStore&) = delete;

  void StopOnJournalFailure();
  // Opens segment `number` of this registry, replacing a file of that name.
  int OpenSegment(uint64_t number, String& error);
  // Removes every segment up to and including `upto`, and the older file.
  void DropCovered(uint64_t upto);
  // Where a snapshot is written before it is put in place: one at a time,
  // always the same name, so that a start knows what a kill left.
  String SnapshotPath() const;
  // Puts the flushed snapshot at path, which covers segments up to covered,
  // in place and drops what it covers. Returns 0 or -1 (errno).
  int PutInPlace(const String& path, uint64_t covered);
  // Ends a snapshot under way without using it.
  void AbandonSnapshot();
  // Ends the open segment and opens the next; answers the number of the
  // one that ended.
  uint64_t Rotate();
  static String DamageMessage(const String& path,
                              const Journal::Contents& contents);

  unsigned changes;
  uint64_t oldest;         // the first segment the database does not cover
  uint64_t closed_bytes;   // bytes in segments before the open one
  uint64_t database_bytes; // the size of the database last put in place
  std::string legacy;      // the older file to remove, if any
  std::vector<uint64_t> removable;  // segments StartJournal removes
  // Segments with a torn last write, and where their good batches end.
  std::vector<std::pair<std::string, uint64_t>> trim;
  uint64_t next_segment;   // the number of the next segment to open
  Boolean must_snapshot;   // the start read what only a snapshot settles
  // The revision changed since the last commit put it into the journal.
  Boolean revision_unjournalled = 0;
  uint64_t retry_bytes;    // after a failed snapshot, the journal's size
                           // at which the next is tried
  // The background snapshot: its child, the read end of a pipe whose write
  // end only the child holds, what it covers, when it began.
  pid_t child;
  int child_pipe;
  uint64_t child_covers;
  double child_began;
};

// The pid of the process writing a snapshot in the background, 0 when
// none: the restart after a fault, which executes the program again in the
// same process, ends it first from its signal handler, since the new start
// would write its own snapshot under the same name.
extern volatile sig_atomic_t snapshot_child;

// Stops the program because the database could not be written (a failed
// store, delete or flush): a "fatal:" line in the request log, then FATAL
// with a message naming the file, GDBM's and the system's reasons, and what
// to do. Also GDBM's fatal-error handler for a store's database.
void StopOnWriteFailure(DBM& db);

#endif
