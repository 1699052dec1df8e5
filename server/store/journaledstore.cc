#include "server/store/journaledstore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ntypes/dbm.h"
#include "ntypes/durablefile.h"
#include "ntypes/fatal.h"
#include "ntypes/filelock.h"
#include "ntypes/process.h"
#include "ntypes/sysutil.h"
#include "ntypes/ioworker.h"
#include "server/daemon/daemonlog.h"
#include "server/daemon/mainloop.h"
#include "server/daemon/reglog.h"
#include "server/daemon/regstats.h"

// What the journal's files share with its snapshots
// (journaledstore_snapshot.cc).
const char journal_revision_key[] = "!revision";

namespace journalfiles {

// The number as decimal text.
String Number(uint64_t n) {
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  return String(text);
}

// The directory part of path, and the rest.
String DirectoryOf(const String& path) {
  unsigned slash = path.Findr('/');
  if (slash == StringBase::NOT_FOUND) return String(".");
  String dir(path);
  dir.Left(slash == 0 ? 1 : slash);
  return dir;
}

String BaseOf(const String& path) {
  unsigned slash = path.Findr('/');
  if (slash == StringBase::NOT_FOUND) return path;
  return String(path.TouChars() + slash + 1, path.Len() - slash - 1);
}

// The numbers of the segments beside the database, in order.
std::vector<uint64_t> ListSegments(const String& dbpath) {
  std::vector<uint64_t> found;
  String prefix = BaseOf(JournaledStore::JournalPath(dbpath)) + ".";
  DIR* dir = opendir(DirectoryOf(dbpath).Chars());
  if (dir == nullptr) return found;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, prefix.Chars(), prefix.Len()) != 0) continue;
    const char* digits = name + prefix.Len();
    if (*digits == 0 || strlen(digits) > 19) continue;
    uint64_t n = 0;
    const char* c = digits;
    for (; *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
    if (*c == 0 && n > 0) found.push_back(n);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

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

}  // namespace journalfiles

using journalfiles::ListSegments;
using journalfiles::Number;
using journalfiles::Stop;

namespace {

const char STORED = 'S';
const char DELETED = 'D';


// What the replay of the journal gathers: the pending records, and the
// highest revision its batches carry (the revision record, which is no
// record of the tree).
struct Collected {
  JournaledStore::Pending* pending;
  uint64_t revision;
  unsigned long revision_records;  // of the file being applied
};

int Collect(void* context, const StringBase& key, const StringBase* record) {
  Collected& collected = *static_cast<Collected*>(context);
  if (key == ConstString(journal_revision_key)) {
    uint64_t n = 0;
    if (record != nullptr) {
      for (unsigned i = 0; i < record->Len(); i++) {
        char c = record->Char(i);
        if (c < '0' || c > '9' || n > UINT64_MAX / 10) return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
    }
    if (n > collected.revision) collected.revision = n;
    collected.revision_records++;
    return 0;
  }
  JournaledStore::Pending& pending = *collected.pending;
  std::string entry(1, record != nullptr ? STORED : DELETED);
  if (record != nullptr)
    entry.append(reinterpret_cast<const char*>(record->TouChars()),
                 record->Len());
  pending[std::string(reinterpret_cast<const char*>(key.TouChars()),
                      key.Len())] = entry;
  return 0;
}

// Keeps a copy of a damaged journal for whoever looks into it.
String KeepDamaged(const String& path) {
  String copy = path + ".damaged-" + Number(static_cast<uint64_t>(time(nullptr)));
  String bytes;
  Journal::Contents contents;
  if (Journal::Read(path, contents) == 0)
    WriteFileDurably(copy, contents.bytes, 0600);
  return copy;
}

// What a start says of the end of a journal file it applied: damage it was
// asked to accept (a copy of the file kept), or a torn last write dropped.
void NoteTail(const String& path, const Journal::Contents& contents,
              String& notes) {
  if (contents.damaged)
    notes += "registryd: " + path + ": damaged at byte " +
             Number(contents.good_end) + "; started from the changes before "
             "it, as asked; the file as it was is " + KeepDamaged(path) + "\n";
  else if (contents.dropped > 0)
    notes += "registryd: " + path + ": dropped a torn last write of " +
             Number(contents.dropped) + " bytes, whose changes were never "
             "acknowledged\n";
}

}  // namespace

volatile sig_atomic_t snapshot_child = 0;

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
    : tree(nullptr), db(nullptr), changes(0), oldest(0), closed_bytes(0),
      database_bytes(0), next_segment(1), must_snapshot(0), retry_bytes(0),
      child(-1), child_pipe(-1), child_covers(0), child_began(0) {}

JournaledStore::~JournaledStore() {
  StopJournal();
  delete db;
}

String JournaledStore::JournalPath(const String& dbpath) {
  String path(dbpath);
  if (path.Len() >= 4) path.Drop(4);
  path += "journal";
  return path;
}

String JournaledStore::SegmentPath(const String& dbpath, uint64_t n) {
  return JournalPath(dbpath) + "." + Number(n);
}

String JournaledStore::SnapshotPath() const { return dbpath + ".new"; }

uint64_t JournaledStore::JournalBytes() const {
  uint64_t open = journal.IsOpen() ? journal.Size() : 0;
  return closed_bytes + open;
}

// ---------------------------------------------------------------------------
// Start-up

int JournaledStore::ReadJournal(Boolean present, const DatabaseMark& on_disk,
                                Boolean accept_loss, Pending& pending,
                                String& notes, String& error) {
  mark = on_disk;
  legacy.clear();
  removable.clear();
  trim.clear();
  oldest = 0;
  closed_bytes = 0;
  must_snapshot = 0;
  Collected collected{&pending, 0, 0};
  uint64_t newest = mark.covered;
  String what_to_do_missing =
      " Put the registry database back (from a backup or a replica) and "
      "start registryd again; or, to start afresh without those changes, "
      "move the journal files aside";

  // The older single file first: it is older than any segment.
  String older = JournalPath(dbpath);
  Journal::Contents contents;
  Boolean stopped = 0;  // the changes before damage were taken
  if (Journal::Read(older, contents) == 0) {
    if (!present && (contents.batches > 0 || contents.damaged)) {
      error = "The change journal " + older + " holds changes of the registry "
              "database " + dbpath + ", which is not there: registryd will "
              "not start on a journal alone." + what_to_do_missing;
      return -1;
    }
    if (contents.damaged && !accept_loss) {
      error = DamageMessage(older, contents);
      return -1;
    }
    collected.revision_records = 0;
    Journal::Apply(contents, Collect, &collected);
    if (contents.batches > 0) {
      notes += "registryd: " + older + ": " +
               Number(contents.changes - collected.revision_records) +
               " changes left by a daemon that did not stop cleanly "
               "are applied\n";
      must_snapshot = 1;
    }
    NoteTail(older, contents, notes);
    if (contents.damaged) {
      must_snapshot = 1;
      stopped = 1;
    }
    legacy = std::string(older.Chars(), older.Len());
  } else if (errno != ENOENT) {
    error = "Unable to read the change journal " + older + ": " +
            nerror(errno) + ". Fix the disk or the file's permissions, then "
            "start registryd again";
    return -1;
  }

  std::vector<uint64_t> numbers = ListSegments(dbpath);
  String torn;  // a segment with a torn tail, which must be the last
  for (uint64_t n : numbers) {
    String path = SegmentPath(dbpath, n);
    if (n > newest) newest = n;
    if (Journal::Read(path, contents) < 0) {
      error = "Unable to read the change journal " + path + ": " +
              nerror(errno) + ". Fix the disk or the file's permissions, "
              "then start registryd again";
      return -1;
    }
    Boolean holds = contents.batches > 0 || contents.damaged;
    if (holds && !present) {
      error = "The change journal " + path + " holds changes of the "
              "registry database " + dbpath + ", which is not there: "
              "registryd will not start on a journal alone." +
              what_to_do_missing;
      return -1;
    }
    if (contents.segment && holds &&
        (!mark.id.Known() || contents.id != mark.id)) {
      error = "The change journal " + path + " belongs to another registry (" +
              contents.id.Hex() + ") than the registry database " + dbpath +
              " (" + (mark.id.Known() ? mark.id.Hex() : String("none")) +
              "): registryd will not apply it. If it was copied here by "
              "mistake, move it aside and start registryd again";
      return -1;
    }
    if (contents.segment && contents.number != n) {
      // Renamed by hand: where it belongs in the order is not known.
      error = "The change journal " + path + " holds segment " +
              Number(contents.number) + " under the name of segment " +
              Number(n) + ": registryd will not guess its place. Give it its "
              "own name (" + SegmentPath(dbpath, contents.number) +
              ") or move it aside, then start registryd again";
      return -1;
    }
    if ((contents.segment && n <= mark.covered) || !holds) {
      // Covered by the database, or holding nothing (nor anything
      // damaged): removed once a new segment is in place.
      removable.push_back(n);
      continue;
    }
    if (stopped) {
      notes += "registryd: " + path + ": not applied, since it follows "
               "damage that the start was asked to accept; the file is "
               "kept as " + KeepDamaged(path) + "\n";
      removable.push_back(n);
      continue;
    }
    if (torn.Len() > 0 || contents.damaged) {
      if (!accept_loss) {
        error = torn.Len() > 0
                    ? "The change journal " + torn + " ends in bad bytes, "
                      "and a later segment " + path + " holds valid changes: "
                      "registryd will not start, since dropping them would "
                      "lose acknowledged changes. Every byte is kept. To "
                      "start from the changes before the damage and accept "
                      "the loss of the rest, start registryd once with "
                      "--accept-journal-loss"
                    : DamageMessage(path, contents);
        return -1;
      }
      if (torn.Len() > 0) {
        notes += "registryd: " + path + ": not applied, since it follows "
                 "damage that the start was asked to accept; the file is "
                 "kept as " + KeepDamaged(path) + "\n";
        removable.push_back(n);
        stopped = 1;
        must_snapshot = 1;
        continue;
      }
    }
    collected.revision_records = 0;
    Journal::Apply(contents, Collect, &collected);
    if (oldest == 0) oldest = n;
    closed_bytes += contents.bytes.Len();
    if (contents.batches > 0)
      notes += "registryd: " + path + ": " +
               Number(contents.changes - collected.revision_records) +
               " changes not yet in the registry database are applied\n";
    NoteTail(path, contents, notes);
    if (contents.damaged) {
      stopped = 1;
      must_snapshot = 1;
    } else if (contents.dropped > 0) {
      torn = path;
      trim.emplace_back(std::string(path.Chars(), path.Len()),
                        contents.good_end);
    }
  }
  if (!present && (legacy.size() > 0 || !numbers.empty()))
    notes += "registryd: journal files without changes, of a registry "
             "database that is not there, are removed\n";
  next_segment = newest + 1;
  revision = collected.revision > on_disk.revision ? collected.revision
                                                   : on_disk.revision;
  return 0;
}

String JournaledStore::DamageMessage(const String& path,
                                     const Journal::Contents& contents) {
  return "The change journal " + path + " is damaged at byte " +
         Number(contents.good_end) + ", and valid changes follow at byte " +
         Number(contents.valid_at) + ": registryd will not start, since "
         "dropping them would lose acknowledged changes. Every byte is kept. "
         "Put the file back from a backup if there is one; to start from the "
         "changes before the damage and accept the loss of the rest, start "
         "registryd once with --accept-journal-loss (a copy of the journal "
         "is kept)";
}

int JournaledStore::StartJournal(Boolean snapshot_now, String& error) {
  if (!mark.id.Known()) {
    mark.id = RegistryId::Make();
    snapshot_now = 1;
  }
  if (next_segment <= mark.covered) next_segment = mark.covered + 1;
  // A torn last write is cut off its segment, whole file for whole file,
  // before a later segment holds anything: from then on bad bytes in front
  // of valid changes can only be damage.
  for (const auto& t : trim) {
    String path(t.first.c_str());
    Journal::Contents contents;
    if (Journal::Read(path, contents) < 0 ||
        WriteFileDurably(path, ConstString(contents.bytes.TouChars(),
                                           static_cast<unsigned>(t.second)),
                         0600) < 0) {
      error = "Unable to cut the torn last write off the change journal " +
              path + ": " + nerror(errno) + ". Free space on its disk, then "
              "start registryd again";
      return -1;
    }
  }
  trim.clear();
  if (OpenSegment(next_segment++, error) < 0) return -1;
  if (oldest == 0) oldest = journal.Number();
  regstats.journal_bytes = JournalBytes();
  struct stat info;
  if (stat(dbpath.Chars(), &info) == 0)
    database_bytes = static_cast<uint64_t>(info.st_size);
  if (snapshot_now || must_snapshot) {
    Checkpoint();
  } else {
    // What the database covers, and what held nothing: removed only now
    // that a segment after them is in place. An older file reaching here
    // held nothing (one with changes asks for a snapshot).
    for (uint64_t n : removable) unlink(SegmentPath(dbpath, n).Chars());
    removable.clear();
    if (legacy.size() > 0) unlink(legacy.c_str());
    legacy.clear();
  }
  return 0;
}

int JournaledStore::OpenSegment(uint64_t number, String& error) {
  String path = SegmentPath(dbpath, number);
  if (journal.Create(path, mark.id, number) < 0) {
    error = "Unable to create the change journal " + path + ": " +
            nerror(journal.Error()) + ". Free space on its disk or fix its "
            "permissions, then start registryd again";
    return -1;
  }
  return 0;
}

int JournaledStore::StartJournalAfter(const DatabaseMark& written,
                                      String& error) {
  mark = written;
  next_segment = written.covered + 1;
  unlink(JournalPath(dbpath).Chars());
  DropCovered(written.covered);
  return StartJournal(0, error);
}

uint64_t JournaledStore::LastSegment(const String& dbpath) {
  std::vector<uint64_t> numbers = ListSegments(dbpath);
  return numbers.empty() ? 0 : numbers.back();
}

int JournaledStore::LockRegistry(const String& dbpath, int& fd,
                                 String& error) {
  String lockpath(dbpath);
  if (lockpath.Len() >= 4) lockpath.Drop(4);
  lockpath += "lock";
  pid_t owner = 0;
  fd = LockFile(lockpath, owner);
  if (fd >= 0) return 0;
  if (owner > 0) {
    error = "The registry " + dbpath + " is served by another registryd, "
            "pid " + Number(static_cast<uint64_t>(owner)) + " (it holds " +
            lockpath + "): stop that one first, or start this one on another "
            "installation directory";
  } else {
    error = "Unable to lock the registry " + dbpath + " with " + lockpath +
            ": " + nerror(errno) + ". Check the permissions of its directory";
  }
  return -1;
}

void JournaledStore::StopJournal() {
  if (!journal.IsOpen()) return;
  AbandonSnapshot();
  CommitChanges();
  if (JournalBytes() > journal.Size() ||
      journal.Size() > Journal::SEGMENT_HEADER || legacy.size() > 0)
    Checkpoint();
  journal.Close();
  // The open segment held nothing; the database alone is the registry.
  DropCovered(UINT64_MAX);
}

void JournaledStore::CloseJournal() {
  AbandonSnapshot();
  CommitChanges();
  journal.Close();
}

// ---------------------------------------------------------------------------
// NodeStore

String JournaledStore::GetNode(const StringBase&) { return String(); }

// The revision goes into the journal once per commit, as the last record
// of its batch (CommitChanges): a batch is applied whole, so the revision
// a start finds is that of the changes it applied.
void JournaledStore::SetRevision(uint64_t n) {
  revision = n;
  revision_unjournalled = 1;
}

void JournaledStore::StopOnJournalFailure() {
  Stop(journal.Path(), "change journal", nerror(journal.Error()));
}

// A delete of a record that is not there is no failure: the tree has nodes
// without records of their own (ancestors that a load made up).
void JournaledStore::DeleteNode(const StringBase& key) {
  changes++;
  if (!journal.IsOpen()) {
    if (db != nullptr && db->Delete(key) < 0 && !db->NotFound())
      StopOnWriteFailure(*db);
    return;
  }
  journal.Delete(key);
}

void JournaledStore::SaveNode(const StringBase& key, const StringBase& record) {
  if (key.Len() == 0) return;
  changes++;
  if (!journal.IsOpen()) {
    if (db != nullptr && db->Insert(key, record, 1 /* replace */) < 0)
      StopOnWriteFailure(*db);
    return;
  }
  journal.Store(key, record);
}
