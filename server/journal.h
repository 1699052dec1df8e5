#ifndef SERVER_JOURNAL_H
#define SERVER_JOURNAL_H

#include <stdint.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The change journal beside a registry database (<home>/etc/reg.journal).
// GDBM replaces a record by freeing its space and allocating again, and a
// process killed between writing the new record and the bucket that points
// at it leaves neither the old value nor the new one. So every change is
// first appended here, whole, and flushed; only then is it written into the
// database, which a later start can always mend by applying the journal
// again.
//
// The changes of one pass of the daemon's loop form one batch, appended with
// one write and flushed with one fdatasync before any answer of the pass
// leaves. A batch is applied whole or not at all: a rename is a delete and
// several stores, and half of one would lose the subtree.
//
// File format: batches one after another, each
//   4 bytes  "NRJ1"
//   4 bytes  the length L of the changes, little-endian
//   8 bytes  the batch's sequence number, little-endian: one more than the
//            batch before it in the file
//   4 bytes  CRC-32C of the length, the sequence number and the changes
//   L bytes  the changes, each a byte 'S' (store) or 'D' (delete), the key's
//            length (4 bytes, little-endian) and the key, and for a store
//            the record's length and the record
// Changes carry whole node records and deletions by key, so applying a batch
// a second time leaves what the first time left: replaying is idempotent.
//
// A batch that is cut short, fails its checksum or breaks the sequence ends
// the journal: it and everything after it are dropped. Such a tail can only
// be a write that never completed, whose changes were never acknowledged,
// or the stale bytes of a journal emptied just before the machine lost
// power.
//
// Files are readable and writable by the owner only: they hold every user's
// password digest. Every operation returns 0 or -1; on -1, Error() holds the
// errno of the system call that failed. Nothing is printed here.
class Journal {
 public:
  // How a replay went.
  struct ReplayReport {
    unsigned long batches = 0;  // applied whole
    unsigned long changes = 0;  // stores and deletes in them
    unsigned long dropped = 0;  // bytes of a torn or damaged tail
  };

  // Receives each change of a replayed batch, in order: record is null for a
  // delete. Returns 0, or -1 to stop the replay (which then fails).
  typedef int (*ApplyChange)(void* context, const StringBase& key,
                             const StringBase* record);

  // Closed, with an empty batch.
  Journal();
  // Closes the file. Changes not committed are lost, as intended: nobody was
  // told they were made.
  ~Journal();

  // Opens the journal at path for appending, creating it empty when it is
  // missing. Returns 0 or -1.
  int Open(const String& path);
  void Close();
  Boolean IsOpen() const { return fd >= 0; }

  // Reads the journal at path and hands every change of every whole batch
  // to apply, in the order written; a missing file holds no batches.
  // Returns 0 with the report, or -1 when the file cannot be read or apply
  // stopped. Reads only: the file is left as it is.
  static int Replay(const String& path, ApplyChange apply, void* context,
                    ReplayReport& report);

  // Adds a change to the batch being built.
  void Store(const StringBase& key, const StringBase& record);
  void Delete(const StringBase& key);
  // Whether the batch being built holds changes.
  Boolean Pending() const { return changes > 0; }

  // Appends the batch being built and flushes it to the disk. The batch is
  // emptied whether this succeeds or not. Returns 0, or -1 when the write or
  // the flush failed: then the batch may or may not be in the file, and a
  // later replay takes it whole or not at all.
  // Requires: the journal is open.
  int Commit();

  // Empties the file, once the database holds everything in it, and flushes
  // that. Returns 0 or -1. Requires: the journal is open.
  int Reset();

  // Bytes in the file.
  uint64_t Size() const { return size; }
  // Batches committed since the object was made.
  unsigned long Commits() const { return commits; }
  // The errno of the last failure.
  int Error() const { return error; }
  // The path of the last Open.
  const String& Path() const { return path; }

  // The fixed part in front of every batch.
  static const unsigned HEADER = 20;

 private:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  int Fail();

  int fd;
  String path;
  String batch;  // the changes of the batch being built
  unsigned changes;
  uint64_t sequence;  // of the next batch
  uint64_t size;
  unsigned long commits;
  int error;
};

#endif
