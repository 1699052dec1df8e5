#ifndef NTYPES_DBM_H
#define NTYPES_DBM_H

#include <gdbm.h>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// One GDBM database file, owned while open. Keys and values are byte strings
// of any content: they go in as views (bytes and length, no terminator) and
// come back as Strings holding copies. Insert never stores the empty key, but
// a file rebuilt from damage (GDBM's recovery copies zeroed slots) can hold
// one, so a scan tells its end apart from a key.
//
// Every outcome is 0 or -1; nothing
// is printed here. A fatal error inside GDBM (a failed read, write or seek on
// the file, a corrupt file) ends the program: through the owner's handler
// when it set one, else through FATAL with GDBM's message. Using a closed
// database is a fatal assertion naming "dbm".
//
// Scanning: String key;
//           for (int more = db.FirstKey(key); more == 0;
//                more = db.NextKey(key)) ...
// The order is GDBM's hash order. A scan must not insert or delete records
// of the same database, since GDBM's order changes under updates.
//
// GDBM locks the open file: while one process has it open for writing,
// another Open of it fails, and a writer cannot open a file a reader holds.
// The file's descriptor is close-on-exec after every call that opens it
// (Open, Compact, Recover): a program that executes itself again must not
// find its own lock on the file. A descriptor that cannot be marked fails
// the call.
class DBM {
 public:
  // Called when GDBM meets an error it cannot recover from inside a call on
  // db. GDBM does not go on with the file after it, so the handler must end
  // the process; it may ask db for Path(), GetError() and SystemError().
  typedef void (*FatalHandler)(DBM& db);

  enum Mode {
    ReadOnly = 0,         // the file must exist; also any unknown value
    ReadWrite = 1,        // the file must exist
    ReadWriteCreate = 2,  // created, with the bits 0600 less the umask
  };

  // A closed database.
  DBM();

  // Closes the database if it is open.
  ~DBM();

  // Opens the GDBM file at path, closing first a database that this object
  // still holds. Files are created readable and writable by the owner only:
  // the registry keeps its users' password digests in them. With fast set
  // (1) a writer updates without GDBM's synchronised mode; ReadOnly ignores
  // it. Returns 0, or -1 when GDBM refused (missing file, no permission,
  // locked by another process, not a GDBM file), leaving the object closed.
  //
  // With tolerant set (1), errors inside GDBM do not end the program: the
  // call that met one fails (a read misses, a scan ends early), and a file
  // found damaged answers NeedsRecovery. For a whole read of a file that
  // may be damaged, which is then rebuilt (Recover) and opened again
  // without it: a miss that is really a damaged record must not pass for
  // an absent one in ordinary use.
  int Open(const String& path, Mode mode, Boolean fast, Boolean tolerant = 0);

  // Closes the database.
  // Requires: the database is open.
  void Close();

  // Stores value under key; with replace set (1) it overwrites a stored
  // value, otherwise an existing key is left as it was and the result is -1.
  // The empty key is refused with -1 without touching the file. An empty
  // value is stored as a record of length 0. Returns 0 when stored.
  // Requires: the database is open.
  int Insert(const StringBase& key, const StringBase& value, Boolean replace);

  // Sets value to a copy of the record stored under key and returns 0; on a
  // miss returns -1 and leaves value as it was.
  // Requires: the database is open.
  int Lookup(const StringBase& key, String& value);

  // 0 if key is present, -1 if not.
  // Requires: the database is open.
  int Lookup(const StringBase& key);

  // Removes key's record. Returns 0, or -1 when the key was absent or GDBM
  // failed.
  // Requires: the database is open.
  int Delete(const StringBase& key);

  // Sets key to the first key in GDBM's order and returns 0, or returns -1
  // when the database holds no record (or the read failed: NeedsRecovery
  // then says so on a tolerant database). The key may be empty.
  // Requires: the database is open.
  int FirstKey(String& key);

  // Replaces key by the key after it in GDBM's order and returns 0, or
  // returns -1 after the last (or on a failed read, as FirstKey).
  // Requires: the database is open.
  int NextKey(String& key);

  // Rewrites the file without the space of deleted and replaced records;
  // GDBM writes it under a temporary name and takes that file's place.
  // Returns 0, or -1 on failure (a reader cannot compact).
  // Requires: the database is open.
  int Compact();

  // Forces all pending updates to disk. Synchronised mode alone does not
  // flush every store, so a writer that must not lose a change calls this
  // after making it. Returns 0, or -1 when GDBM or the system could not
  // (then the changes since the last good sync may not be on disk, and
  // GetError and SystemError say why).
  // Requires: the database is open.
  int Sync();

  // How many Sync calls GDBM carried out on this object, across reopens.
  unsigned SyncCount() const;

  // Whether GDBM found the file inconsistent, as a write that failed half
  // way leaves it (the last records of the file beyond what its header
  // accounts for). Until Recover, every call on it fails.
  // Requires: the database is open.
  Boolean NeedsRecovery();

  // Rebuilds the file from every record GDBM can still reach, keeping the
  // file as it was under a new name beside it. Returns 0 with that name and
  // the counts of records kept and of records that could not be read, or -1
  // when GDBM could not rebuild it (the file is then as it was). GDBM
  // rebuilds only a file whose structure it finds broken; with force (1) it
  // rebuilds in any case, as for records found unreadable.
  // Requires: the database is open for writing.
  int Recover(String& backup, unsigned long& kept, unsigned long& lost,
              Boolean force = 0);

  // Sets the number of buckets GDBM caches. Returns 0, or -1 when GDBM
  // refused (older GDBM releases accept it only before the first access).
  // Requires: the database is open.
  int SetCacheSize(int entries);

  // Switches fast mode on (1) or off. Returns 0, or -1 when GDBM refused
  // or no database is open.
  int FastMode(Boolean on);

  // Switches GDBM's memory map of the file on (1, the default) or off.
  // Mapped, reads of the whole file are cheapest; unmapped, each store is a
  // plain write and a Sync a plain flush of the file's data (fdatasync),
  // without the page faults and the write-protection of mapped pages that a
  // sync of a mapped file costs.
  // Returns 0, or -1 when GDBM refused or no database is open.
  int MemoryMap(Boolean on);

  // What failed in the last call: a system call of our own (the flush of
  // an unmapped file, the marking of the descriptor) when one did, else
  // GDBM's text for its last error on this file (else its last error of
  // all), or "(unknown)" when it has none.
  String GetError();

  // The errno of the system call behind the last error on this file, or 0
  // when that error had no such cause (or no database is open).
  int SystemError() const;

  // Whether the last failed call on this file failed only because its key
  // was not there: a Delete of a missing record, a Lookup that missed.
  Boolean NotFound() const;

  // The path of the last Open; empty before the first.
  const String& Path() const { return path; }

  // Sets the handler for GDBM's fatal errors on this object, replacing the
  // default report; null restores the default.
  void SetFatalHandler(FatalHandler handler) { on_fatal = handler; }

 private:
  DBM(const DBM&) = delete;
  DBM& operator=(const DBM&) = delete;

  class Call;
  static void GdbmFatal(const char* message);

  GDBM_FILE handle;  // null while closed
  unsigned syncs;
  // Marks the open file's descriptor close-on-exec. Returns 0, or -1 with
  // own_errno and own_failure set.
  int KeepFromExec();

  // A system call of our own that failed in the last call (a flush, the
  // marking of the descriptor): its errno and what it was; null when none.
  int own_errno;
  const char* own_failure;
  String path;
  FatalHandler on_fatal;
  // The object whose call into GDBM is under way: the one GDBM's fatal
  // callback, which names no file, is about.
  static DBM* in_call;
};

#endif
