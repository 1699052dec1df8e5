#ifndef SERVER_JOURNAL_H
#define SERVER_JOURNAL_H

#include <stdint.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "server/store/registryid.h"

// The change journal beside a registry database. Every acknowledged change
// is appended here, whole, and flushed before its answer leaves; the
// database (reg.data) is written only as a whole new file by a snapshot
// (see JournaledStore), so the journal holds every change the database
// does not.
//
// The journal is a run of segments, <home>/etc/reg.journal.N for N = 1, 2,
// ...: a snapshot covers every segment up to the one that was being
// written when it began, and new changes go to the next segment meanwhile.
// A daemon of an older release kept one file, <home>/etc/reg.journal, of
// batches without a segment header; it is still read.
//
// The changes of one pass of the daemon's loop form one batch, appended with
// one write and flushed with one fdatasync before any answer of the pass
// leaves. A batch is applied whole or not at all: a rename is a delete and
// several stores, and half of one would lose the subtree.
//
// File format of a segment: a header, then batches one after another.
//   header  32 bytes: "NRS1", the registry's identity (16 bytes), the
//           segment's number N (8 bytes, little-endian), CRC-32C of the
//           identity and the number (4 bytes, little-endian)
//   batch   4 bytes "NRJ1"; 4 bytes the length L of the changes; 8 bytes
//           the batch's sequence number, 1 for the first batch of a segment
//           and one more for each after it (in the older single file: any
//           first number); 4 bytes CRC-32C of the length, the sequence
//           number and the changes; L bytes the changes, each a byte 'S'
//           (store) or 'D' (delete), the key's length (4 bytes) and the
//           key, and for a store the record's length and the record
// Changes carry whole node records and deletions by key, so applying a batch
// a second time leaves what the first time left: replaying is idempotent.
//
// Reading tells a torn tail from damage. A batch that is cut short, fails
// its checksum or breaks the sequence, with no valid batch anywhere after
// it, is a write that never completed: its changes were never acknowledged
// and it is dropped. Bad bytes with a valid batch after them are damage to
// acknowledged changes; the reader reports where, and the caller refuses to
// start rather than drop what follows.
//
// Segments are put in place whole (header written, flushed, renamed and the
// directory flushed) and are readable and writable by the owner only: they
// hold every user's password digest. Every operation returns 0 or -1; on
// -1, Error() holds the errno of the system call that failed. Nothing is
// printed here.
class Journal {
 public:
  // What a read found in one journal file.
  struct Contents {
    String bytes;             // the whole file
    Boolean segment = 0;      // it has a valid segment header
    RegistryId id;            // a segment's registry
    uint64_t number = 0;      // a segment's number
    uint64_t good_end = 0;    // the end of the last good batch
    unsigned long batches = 0;  // good batches, before good_end
    unsigned long changes = 0;  // stores and deletes in them
    // Bytes after good_end: a torn tail when !damaged.
    uint64_t dropped = 0;
    // Bad bytes at good_end with a valid batch at valid_at after them.
    Boolean damaged = 0;
    uint64_t valid_at = 0;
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

  // Reads and checks the whole file at path, applying nothing. Returns 0,
  // or -1 with errno when it cannot be read (ENOENT when it is missing).
  static int Read(const String& path, Contents& out);

  // Hands every change of the good batches of `in` (those before good_end)
  // to apply, in the order written. Returns 0, or -1 when apply stopped.
  static int Apply(const Contents& in, ApplyChange apply, void* context);

  // Read, then Apply: every change of every good batch of the file at path;
  // a missing file holds none. Returns 0 with what was found in `found`
  // (its bytes emptied), or -1 when the file cannot be read or apply
  // stopped. Damage is not refused here: the caller looks at found.damaged.
  static int Replay(const String& path, ApplyChange apply, void* context,
                    Contents& found);

  // Puts a new segment numbered `number` of registry `id` in place at path,
  // durably (see above), and opens it for appending. A segment already at
  // path is replaced: the caller numbers segments past every one that
  // exists. Returns 0 or -1.
  int Create(const String& path, const RegistryId& id, uint64_t number);
  void Close();
  Boolean IsOpen() const { return fd >= 0; }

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

  // Bytes in the open segment, its header included.
  uint64_t Size() const { return size; }
  // The open segment's number.
  uint64_t Number() const { return number; }
  // Batches committed since the object was made.
  unsigned long Commits() const { return commits; }
  // The errno of the last failure.
  int Error() const { return error; }
  // The path of the last Create.
  const String& Path() const { return path; }

  // The fixed part in front of every batch, and of a segment.
  static const unsigned HEADER = 20;
  static const unsigned SEGMENT_HEADER = 32;

 private:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  int Fail();

  int fd;
  String path;
  String batch;  // the changes of the batch being built
  unsigned changes;
  uint64_t number;    // of the open segment
  uint64_t sequence;  // of the next batch
  uint64_t size;
  unsigned long commits;
  int error;
};

#endif
