#include "ntypes/dbm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ntypes/fatal.h"

static const int BLOCK_SIZE = 8192;

// The registry's users and their password digests live in the database:
// nobody but the owner (the daemon's user) has any business reading it.
static const int CREATE_MODE = 0600;

DBM* DBM::in_call = nullptr;

// Marks the object as the one inside GDBM for the length of a call.
class DBM::Call {
 public:
  explicit Call(DBM* db) : outer(in_call) {
    in_call = db;
    db->own_errno = 0;
    db->own_failure = nullptr;
  }
  ~Call() { in_call = outer; }

 private:
  DBM* outer;
};

// GDBM calls this on errors it cannot recover from, such as a failed write
// to the file, and exits by itself should it return: the owner of the file
// gets to say why the program stops, since only it knows what was lost.
void DBM::GdbmFatal(const char* message) {
  if (in_call != nullptr && in_call->on_fatal != nullptr)
    in_call->on_fatal(*in_call);
  FATAL(message != nullptr ? message : "gdbm: no message", nullptr, 0);
}

// GDBM wants a non-null pointer also for zero bytes, and a view of length 0
// need not point anywhere.
static datum ToDatum(const StringBase& s) {
  static char empty[1] = {0};
  datum d;
  d.dptr = s.Len() > 0 ? const_cast<char*>(s.ToChars()) : empty;
  d.dsize = static_cast<int>(s.Len());
  return d;
}

DBM::DBM()
    : handle(nullptr),
      syncs(0),
      own_errno(0),
      own_failure(nullptr),
      on_fatal(nullptr) {}

DBM::~DBM() {
  if (handle != nullptr) Close();
}

int DBM::Open(const String& path, Mode mode, Boolean fast, Boolean tolerant) {
  // A second Open would otherwise leak the first handle together with its
  // lock on the file.
  if (handle != nullptr) Close();
  int flags;
  switch (mode) {
    case ReadWrite:
      flags = GDBM_WRITER;
      break;
    case ReadWriteCreate:
      flags = GDBM_WRCREAT;
      break;
    default:
      flags = GDBM_READER;
      break;
  }
  if (flags != GDBM_READER && fast != 1) flags |= GDBM_SYNC;
  // A daemon that re-executes itself opens the file afresh; an inherited
  // descriptor would keep the old lock alive.
  flags |= GDBM_CLOEXEC;
  this->path = path;
  Call call(this);
  handle = gdbm_open(path.Chars(), BLOCK_SIZE, flags, CREATE_MODE,
                     tolerant ? nullptr : GdbmFatal);
  if (handle == nullptr) return -1;
  if (KeepFromExec() < 0) {
    gdbm_close(handle);
    handle = nullptr;
    return -1;
  }
  return 0;
}

// GDBM's reorganize and recover build the file anew under a temporary name
// and carry on with that file's descriptor, which GDBM 1.23 opens without
// close-on-exec whatever the database was opened with. A program that then
// executes itself again (the daemon's restart after a fault) would hand the
// new program a descriptor holding GDBM's lock on the file, and the new
// start would find its own database locked. So after every call that may
// reopen the file, the descriptor is marked again.
int DBM::KeepFromExec() {
  int fd = gdbm_fdesc(handle);
  int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
  if (flags < 0 ||
      ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)) {
    own_errno = fd >= 0 ? errno : EBADF;
    own_failure = "cannot mark the file's descriptor close-on-exec";
    return -1;
  }
  return 0;
}

void DBM::Close() {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  gdbm_close(handle);
  handle = nullptr;
}

int DBM::Insert(const StringBase& key, const StringBase& value,
                Boolean replace) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  if (key.Len() == 0) return -1;
  int flag = replace == 1 ? GDBM_REPLACE : GDBM_INSERT;
  return gdbm_store(handle, ToDatum(key), ToDatum(value), flag) == 0 ? 0 : -1;
}

int DBM::Lookup(const StringBase& key, String& value) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  datum d = gdbm_fetch(handle, ToDatum(key));
  if (d.dptr == nullptr) return -1;
  value.Set(reinterpret_cast<const unsigned char*>(d.dptr),
            static_cast<unsigned>(d.dsize), 0);
  free(d.dptr);
  return 0;
}

int DBM::Lookup(const StringBase& key) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  return gdbm_exists(handle, ToDatum(key)) ? 0 : -1;
}

int DBM::Delete(const StringBase& key) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  return gdbm_delete(handle, ToDatum(key)) == 0 ? 0 : -1;
}

// GDBM answers a key of no bytes with a pointer, and the end with none.
static int TakeKey(datum d, String& key) {
  if (d.dptr == nullptr) return -1;
  key.Set(reinterpret_cast<const unsigned char*>(d.dptr),
          static_cast<unsigned>(d.dsize), 0);
  free(d.dptr);
  return 0;
}

int DBM::FirstKey(String& key) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  return TakeKey(gdbm_firstkey(handle), key);
}

int DBM::NextKey(String& key) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  return TakeKey(gdbm_nextkey(handle, ToDatum(key)), key);
}

int DBM::Compact() {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  // Marked whether or not the rewrite succeeded: a failure may come after
  // GDBM took the new file.
  int rc = gdbm_reorganize(handle);
  int marked = KeepFromExec();
  return rc == 0 && marked == 0 ? 0 : -1;
}

// Unmapped, GDBM has written a change to the file by the time the store or
// delete returns, so what is left is the system's flush, and fdatasync does
// it without writing the inode's times, which nobody reads back: one disk
// write fewer per sync. Mapped, only GDBM knows what the map holds.
int DBM::Sync() {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  int mapped = 1;
  if (gdbm_setopt(handle, GDBM_GETMMAP, &mapped, sizeof mapped) != 0)
    mapped = 1;
  if (mapped) {
    if (gdbm_sync(handle) != 0) return -1;
  } else {
    int rc;
    do {
      rc = fdatasync(gdbm_fdesc(handle));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      own_errno = errno;
      own_failure = gdbm_strerror(GDBM_FILE_SYNC_ERROR);
      return -1;
    }
  }
  syncs++;
  return 0;
}

unsigned DBM::SyncCount() const { return syncs; }

Boolean DBM::NeedsRecovery() {
  ASSERT(handle != nullptr, "dbm");
  return gdbm_needs_recovery(handle) != 0;
}

int DBM::Recover(String& backup, unsigned long& kept, unsigned long& lost,
                 Boolean force) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  gdbm_recovery report;
  memset(&report, 0, sizeof report);
  int flags = GDBM_RCVR_BACKUP | (force ? GDBM_RCVR_FORCE : 0);
  int rc = gdbm_recover(handle, &report, flags);
  if (KeepFromExec() < 0) rc = -1;
  if (report.backup_name != nullptr) {
    backup = report.backup_name;
    free(report.backup_name);
  }
  if (rc != 0) return -1;
  kept = report.recovered_keys;
  lost = report.failed_keys;
  return 0;
}

int DBM::SetCacheSize(int entries) {
  ASSERT(handle != nullptr, "dbm");
  Call call(this);
  return gdbm_setopt(handle, GDBM_CACHESIZE, &entries, sizeof entries) == 0
             ? 0
             : -1;
}

int DBM::FastMode(Boolean on) {
  if (handle == nullptr) return -1;
  int value = on;
  Call call(this);
  return gdbm_setopt(handle, GDBM_FASTMODE, &value, sizeof value) == 0 ? 0
                                                                      : -1;
}

int DBM::MemoryMap(Boolean on) {
  if (handle == nullptr) return -1;
  int value = on;
  Call call(this);
  return gdbm_setopt(handle, GDBM_SETMMAP, &value, sizeof value) == 0 ? 0
                                                                     : -1;
}

String DBM::GetError() {
  // GDBM keeps the last error of each file besides the process-wide one,
  // and a few refusals set only the latter.
  if (own_failure != nullptr) return String(own_failure);
  int code = handle != nullptr ? gdbm_last_errno(handle) : GDBM_NO_ERROR;
  if (code == GDBM_NO_ERROR) code = gdbm_errno;
  const char* text = gdbm_strerror(code);
  return String(text != nullptr ? text : "(unknown)");
}

int DBM::SystemError() const {
  if (own_failure != nullptr) return own_errno;
  return handle != nullptr ? gdbm_last_syserr(handle) : 0;
}

Boolean DBM::NotFound() const {
  return handle != nullptr && gdbm_last_errno(handle) == GDBM_ITEM_NOT_FOUND;
}
