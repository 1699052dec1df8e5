#include "server/store/regdata.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/dbm.h"
#include "ntypes/diskfile.h"
#include "ntypes/durablefile.h"
#include "ntypes/filelock.h"
#include "ntypes/fatal.h"
#include "ntypes/installdir.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "server/tree/node.h"
#include "server/tree/noderecord.h"


namespace {

// Every tree ever built stays reachable from here: the store never frees its
// tree (the process ends or re-executes right after the store goes), and a
// leak checker should not count it.
Node* kept_trees[8];
unsigned kept_count;

void KeepTree(Node* root) {
  if (kept_count < sizeof kept_trees / sizeof kept_trees[0])
    kept_trees[kept_count++] = root;
}

// What the load does with one record of the database.
enum record_kinds {
  record_usable = 0,      // added to the tree
  record_unusable = 1,    // no key of the tree, or a damaged type: counted
  record_mark = 2,        // the database's mark, read apart
  record_superseded = 3,  // the journal holds a later change of the key
  record_unreadable = 4,  // listed but not fetched: damage, rebuilt
};

}  // namespace

static void Carry(CarriedRecords& carried, const StringBase& key,
                  const StringBase& record) {
  carried.emplace_back(
      std::string(reinterpret_cast<const char*>(key.TouChars()), key.Len()),
      std::string(reinterpret_cast<const char*>(record.TouChars()),
                  record.Len()));
}

// Whether key can name a node: not empty, and no empty name in it.
static Boolean UsableKey(const StringBase& key) {
  if (key.Len() == 0 || key.Char(0) == reg_key_separator ||
      key.Char(key.Len() - 1) == reg_key_separator)
    return 0;
  for (unsigned i = 1; i < key.Len(); i++)
    if (key.Char(i) == reg_key_separator &&
        key.Char(i - 1) == reg_key_separator)
      return 0;
  return 1;
}

static int ClassifyRecord(DBM& db, const StringBase& key,
                   const JournaledStore::Pending& pending, String& record,
                   NodeRecord& parts) {
  if (key == ConstString(database_mark_key)) return record_mark;
  if (!pending.empty() &&
      pending.count(std::string(reinterpret_cast<const char*>(key.TouChars()),
                                key.Len())) > 0)
    return record_superseded;
  if (db.Lookup(key, record) < 0) return record_unreadable;
  if (!UsableKey(key) || ParseNodeRecord(record, parts) != 0)
    return record_unusable;
  return record_usable;
}

RegData::RegData()
    : loading(0), registry(nullptr, this), accept_journal_loss(0),
      lock_fd(-1) {}

RegData::~RegData() {
  if (lock_fd >= 0) close(lock_fd);
}

void RegData::Init(int port, IPAddr host) {
  Node* root = new Node(ConstString(""), Node::branch, Node::text);
  registry.SetRoot(root);
  KeepTree(root);
  InstallDir dir = InstallDir::Required();
  dbpath = dir.Data();

  fputs("Loading registry database ", stdout);
  fflush(stdout);
  String error;
  if (Load(dbpath, error) < 0) {
    fputc('\n', stdout);
    fflush(stdout);
    FATAL(error.Chars(), nullptr, 0);
  }
  fputs(" - done\n", stdout);
  fflush(stdout);

  registry.Add(ConstString(reg_open_branch), Node::branch, Node::text);
  admission.GetAccessControl(registry.Root());

  int written = CreateConfigFile(dir, host, port);
  if (written < 0) {
    String message("Unable to create ");
    message.Append1(dir.Info());
    FATAL(message.Chars(), nullptr, 0);
  }
  // The daemon serves on: its owner and root still find it through etc/.
  if (written == 1)
    fprintf(stderr,
            "registryd: warning: cannot write %s (%s): only the users who "
            "may read %s find the daemon\n",
            dir.PublicInfo().Chars(), strerror(errno), dir.Info().Chars());
}

// The files a start may find beside the database that no start needs: a
// snapshot or a seed that a kill cut short, the copy a rebuild read. None
// was ever the only copy of anything.
// The directory in which a rebuild works: GDBM's recovery writes files of
// its own beside the copy it rebuilds, none of which is ever the registry.
static String RebuildDirectory(const String& path) {
  String dir(path);
  unsigned slash = dir.Findr('/');
  dir.Left(slash == StringBase::NOT_FOUND ? 0 : slash + 1);
  return dir + "reg.rebuild";
}

static void RemoveRebuild(const String& path) {
  String dir = RebuildDirectory(path);
  if (DIR* listing = opendir(dir.Chars())) {
    while (struct dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).Chars());
    closedir(listing);
  }
  rmdir(dir.Chars());
}

static void RemoveLeftovers(const String& path) {
  unlink((path + ".seed").Chars());
  unlink((path + ".new").Chars());
  RemoveRebuild(path);
}

int RegData::Load(const String& path, String& error) {
  dbpath = path;
  tree = registry.Root();
  if (LockRegistry(path, lock_fd, error) < 0) return -1;
  RemoveLeftovers(path);
  // A file of no bytes is no registry, yet GDBM would take it for a new
  // one: the daemon would serve an empty registry, whose empty admission
  // lists admit every address, as if nothing had happened to the old one.
  struct stat info;
  if (stat(path.Chars(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size == 0) {
    error = "The registry database " + path +
            " is empty (0 bytes): it holds no registry, not even an empty "
            "one, so registryd will not start on it. If it was emptied by "
            "accident, put the registry back from a backup or a replica; to "
            "start afresh with an empty registry, remove the file";
    return -1;
  }
  String notes;
  if (stat(path.Chars(), &info) != 0) {
    // A new registry, unless a journal says there was one.
    Pending none;
    if (ReadJournal(0, DatabaseMark(), accept_journal_loss, none, notes,
                    error) < 0)
      return -1;
    fputs(notes.Chars(), stderr);
    notes = String();
    if (CreateSeeded(path, error) < 0) return -1;
  }
  // Read only, and tolerant, so that damage found on the way can be
  // rebuilt rather than end the start. The file is never written: a
  // snapshot replaces it whole.
  db = new DBM;
  if (db->Open(path, DBM::ReadOnly, 0, 1 /* tolerant */) < 0) {
    error = "Unable to load registry database file '" + path + "': " +
            db->GetError();
    int cause = db->SystemError();
    if (cause != 0) error += String(" (") + nerror(cause) + ")";
    error += ". The file is damaged beyond what a rebuild can read: put the "
             "registry back from a backup or a replica, or move the file "
             "aside to start afresh";
    return -1;
  }
  Boolean rebuilt = 0;
  DatabaseMark on_disk;
  if (db->NeedsRecovery()) {
    if (Rebuild(ConstString(""), error) < 0) return -1;
    rebuilt = 1;
  }
  ReadMark(on_disk);
  if (db->NeedsRecovery()) {
    // The read of the mark met damage, as a scan would.
    String found = db->GetError();
    if (Rebuild(found, error) < 0) return -1;
    rebuilt = 1;
    ReadMark(on_disk);
  }
  Pending pending;
  if (ReadJournal(1, on_disk, accept_journal_loss, pending, notes, error) < 0)
    return -1;
  fputs(notes.Chars(), stderr);
  fflush(stderr);

  loading = 1;
  carried.clear();
  fputc(' ', stdout);
  Progress progress;
  unsigned long skipped = Scan(progress, pending);
  if (db->NeedsRecovery()) {
    // A read that failed on the way: the rest of the file may hold records
    // that the scan never reached. The rebuilt file is read again into an
    // empty tree.
    String found = db->GetError();
    registry.Root()->FreeSubtree();
    carried.clear();
    if (Rebuild(found, error) < 0) return -1;
    rebuilt = 1;
    skipped = Scan(progress, pending);
    if (db->NeedsRecovery()) {
      error = "The registry database " + path +
              " is still damaged after it was rebuilt (" + db->GetError() +
              "): put the registry back from a backup or a replica, or move "
              "the file aside to start afresh";
      return -1;
    }
  }
  fputs("\b\b", stdout);
  loading = 0;
  delete db;
  db = nullptr;
  RemoveRebuild(path);
  if (skipped > 0)
    fprintf(stderr,
            "registryd: %s: %lu records cannot be keys of the tree and were "
            "left out: %lu of an unknown type, which stay in the database, "
            "and %lu under an empty or malformed key, which do not\n",
            path.Chars(), skipped, static_cast<unsigned long>(carried.size()),
            skipped - static_cast<unsigned long>(carried.size()));
  // A rebuilt database is replaced by a snapshot of what was read from it
  // before anything else happens, so that the damaged file is never read
  // again.
  return StartJournal(rebuilt, error);
}

void RegData::ReadMark(DatabaseMark& out) {
  String value;
  if (db->Lookup(ConstString(database_mark_key), value) == 0)
    ParseDatabaseMark(value, out);
}

unsigned long RegData::Scan(Progress& progress, const Pending& pending) {
  registry.Root()->BulkAddStart();
  unsigned long skipped = 0;
  if (LoadInParallel(*db, pending, progress, skipped) < 0) {
    // The same in one thread: the records as the scan lists them.
    String key, record;
    NodeRecord parts;
    for (int more = db->FirstKey(key); more == 0; more = db->NextKey(key)) {
      progress.Tick();
      // A key that the scan lists but that cannot be fetched is skipped
      // (a damaged file then needs recovery), as is a record the tree
      // could not show.
      switch (ClassifyRecord(*db, key, pending, record, parts)) {
        case record_usable:
          AddRecord(key, parts.kind, parts.type, parts.access, parts.value);
          break;
        case record_unusable:
          skipped++;
          if (UsableKey(key)) Carry(carried, key, record);
          break;
        default:
          break;
      }
    }
  }
  skipped += AddPending(pending);
  registry.Root()->BulkAddEnd();
  return skipped;
}

unsigned long RegData::AddPending(const Pending& pending) {
  unsigned long skipped = 0;
  NodeRecord parts;
  for (const auto& entry : pending) {
    if (entry.second.empty() || entry.second[0] != 'S') continue;
    ConstString key(entry.first.data(),
                    static_cast<unsigned>(entry.first.size()));
    ConstString record(entry.second.data() + 1,
                       static_cast<unsigned>(entry.second.size() - 1));
    if (!UsableKey(key) || ParseNodeRecord(record, parts) != 0) {
      skipped++;
      if (UsableKey(key)) Carry(carried, key, record);
      continue;
    }
    AddRecord(key, parts.kind, parts.type, parts.access, parts.value);
  }
  return skipped;
}

// The spinner of a load: the next mark every progress_records records.
static const unsigned progress_records = 501;
void RegData::Progress::Tick() {
  static const char spinner[] = "/-\\|";
  if (++count < progress_records) return;
  fputc('\b', stdout);
  fputc(spinner[turn++ % 4], stdout);
  fflush(stdout);
  count = 0;
}

namespace {

// Reading the file and building the tree take about as long as each other,
// so a load does them side by side: a reader thread scans the database,
// decodes its records and hands them over in batches, while this thread
// builds the tree. The
// reader is the only one to call GDBM until it ends, and the tree is this
// thread's alone; the two share nothing but the batches, each of which
// belongs to one side at a time. The daemon has one thread again before
// it serves anybody.
const unsigned BATCHES = 4;
const unsigned BATCH_BYTES = 1 << 16;
// How many records ahead of the one it adds the loader asks for memory.
const unsigned LOOKAHEAD = 8;

struct RecordScan {
  DBM* db;
  const JournaledStore::Pending* pending;
  CarriedRecords* carried;  // the reader's until it ends
  pthread_mutex_t lock;
  pthread_cond_t changed;
  // Each record as its key, two bytes (kind, type), its decoded access
  // names and its decoded value; each of the three texts preceded by its
  // length as a raw unsigned.
  String batch[BATCHES];
  unsigned long filled;  // batches handed over by the reader
  unsigned long taken;   // batches given back by the loader
  Boolean finished;      // the reader has handed over its last batch
  unsigned long skipped;  // records the tree could not show
};

void PutPiece(String& out, const StringBase& piece) {
  unsigned n = piece.Len();
  out.AppendData(reinterpret_cast<const unsigned char*>(&n), sizeof n);
  out.AppendData(piece.TouChars(), n);
}

// Takes the next piece off rest. Requires: rest begins with one.
void TakePiece(ConstString& rest, ConstString& piece) {
  unsigned n;
  memcpy(&n, rest.TouChars(), sizeof n);
  piece.Set(rest.TouChars() + sizeof n, n, 0);
  rest.Skip(sizeof n + n);
}

// One record of a batch, as the reader put it.
struct BatchRecord {
  ConstString key, access, value;
  const unsigned char* marks;  // kind, type

  // Takes the next record off rest. Requires: rest begins with one.
  void Take(ConstString& rest) {
    TakePiece(rest, key);
    marks = rest.TouChars();
    rest.Skip(2);
    TakePiece(rest, access);
    TakePiece(rest, value);
  }
};

void* ReadRecords(void* arg) {
  RecordScan& scan = *static_cast<RecordScan*>(arg);
  String key, record;
  NodeRecord parts;
  int more = scan.db->FirstKey(key);
  while (more == 0) {
    pthread_mutex_lock(&scan.lock);
    while (scan.filled - scan.taken == BATCHES)
      pthread_cond_wait(&scan.changed, &scan.lock);
    pthread_mutex_unlock(&scan.lock);
    String& batch = scan.batch[scan.filled % BATCHES];
    batch.Left(0);
    while (more == 0 && batch.Len() < BATCH_BYTES) {
      // A key that the scan lists but that cannot be fetched is skipped (a
      // damaged file then needs recovery), as is a record the tree could
      // not show.
      int kind = ClassifyRecord(*scan.db, key, *scan.pending, record, parts);
      if (kind == record_usable) {
        PutPiece(batch, key);
        unsigned char marks[2] = {static_cast<unsigned char>(parts.kind),
                                  static_cast<unsigned char>(parts.type)};
        batch.AppendData(marks, sizeof marks);
        PutPiece(batch, parts.access);
        PutPiece(batch, parts.value);
      } else if (kind == record_unusable) {
        scan.skipped++;
        if (UsableKey(key)) Carry(*scan.carried, key, record);
      }
      more = scan.db->NextKey(key);
    }
    pthread_mutex_lock(&scan.lock);
    scan.filled++;
    pthread_cond_signal(&scan.changed);
    pthread_mutex_unlock(&scan.lock);
  }
  pthread_mutex_lock(&scan.lock);
  scan.finished = 1;
  pthread_cond_signal(&scan.changed);
  pthread_mutex_unlock(&scan.lock);
  return nullptr;
}

}  // namespace

int RegData::LoadInParallel(DBM& database, const Pending& pending,
                            Progress& progress, unsigned long& skipped) {
  RecordScan scan;
  scan.db = &database;
  scan.pending = &pending;
  scan.carried = &carried;
  scan.filled = scan.taken = 0;
  scan.finished = 0;
  scan.skipped = 0;
  pthread_mutex_init(&scan.lock, nullptr);
  pthread_cond_init(&scan.changed, nullptr);
  pthread_t reader;
  if (pthread_create(&reader, nullptr, ReadRecords, &scan) != 0) {
    pthread_cond_destroy(&scan.changed);
    pthread_mutex_destroy(&scan.lock);
    return -1;
  }
  for (;;) {
    pthread_mutex_lock(&scan.lock);
    while (scan.taken == scan.filled && !scan.finished)
      pthread_cond_wait(&scan.changed, &scan.lock);
    Boolean done = scan.taken == scan.filled;
    pthread_mutex_unlock(&scan.lock);
    if (done) break;
    ConstString rest(scan.batch[scan.taken % BATCHES]), ahead(rest);
    BatchRecord r, later;
    for (unsigned i = 0; i <= LOOKAHEAD && ahead.Len() > 0; i++) {
      later.Take(ahead);
      registry.Root()->BulkPrefetch(later.key);
    }
    while (rest.Len() > 0) {
      if (ahead.Len() > 0) {
        later.Take(ahead);
        registry.Root()->BulkPrefetch(later.key);
      }
      r.Take(rest);
      progress.Tick();
      AddRecord(r.key, static_cast<Node::kinds>(r.marks[0]),
                static_cast<Node::types>(r.marks[1]), r.access, r.value);
    }
    pthread_mutex_lock(&scan.lock);
    scan.taken++;
    pthread_cond_signal(&scan.changed);
    pthread_mutex_unlock(&scan.lock);
  }
  pthread_join(reader, nullptr);
  pthread_cond_destroy(&scan.changed);
  pthread_mutex_destroy(&scan.lock);
  skipped = scan.skipped;
  return 0;
}

// A file that GDBM finds inconsistent at the open (`found` empty), or in
// which the load meets damage (`found` is what GDBM said then), is rebuilt
// from every record GDBM can still reach. The rebuild works on a copy
// (in reg.rebuild/), which is then read: the database itself is left as it
// was, and the start replaces it with a snapshot of what was read, so a
// kill at any moment leaves a database to start from. The file as it was is
// also kept under another name for whoever wants to look.
int RegData::Rebuild(const StringBase& found, String& error) {
  String workspace = RebuildDirectory(dbpath);
  mkdir(workspace.Chars(), 0700);
  String copy = workspace + "/reg.data";
  String kept = dbpath + ".damaged-" +
                int2String(static_cast<int>(time(nullptr)));
  db->Close();
  unsigned long records = 0, lost = 0;
  String backup;
  int rc = CopyFile(dbpath, copy);
  DBM fixing;
  if (rc == 0) rc = fixing.Open(copy, DBM::ReadWrite, 1, 1 /* tolerant */);
  if (rc == 0) fixing.MemoryMap(0);
  if (rc == 0) rc = fixing.Recover(backup, records, lost, found.Len() > 0);
  String why = rc == 0 ? String() : fixing.GetError();
  if (rc != 0 && errno != 0 && fixing.SystemError() == 0)
    why = nerror(errno);
  if (backup.Len() > 0) unlink(backup.Chars());
  if (rc == 0) fixing.Close();
  if (rc != 0 || db->Open(copy, DBM::ReadOnly, 0, 1 /* tolerant */) < 0) {
    error = "The registry database " + dbpath + " is damaged (";
    error += found.Len() > 0 ? String(found) : String("inconsistent");
    error += ") and could not be rebuilt: " + why +
             ". Free space on its disk if it is full; otherwise put the "
             "registry back from a backup or a replica, or move the file "
             "aside to start afresh";
    unlink(copy.Chars());
    return -1;
  }
  if (link(dbpath.Chars(), kept.Chars()) < 0) kept = dbpath;
  if (found.Len() == 0) {
    fprintf(stderr,
            "registryd: %s was inconsistent, as a write that failed half "
            "way leaves it, and has been rebuilt: %lu records kept, %lu "
            "unreadable; the file as it was is %s\n",
            dbpath.Chars(), records, lost, kept.Chars());
    return 0;
  }
  fprintf(stderr,
          "registryd: %s is damaged: reading its records failed (%s). It "
          "has been rebuilt from the records that could be read: %lu kept, "
          "%lu unreadable; the file as it was is %s. Keys in the unreadable "
          "records are gone from the registry: check it, and put them back "
          "from a replica or a backup\n",
          dbpath.Chars(), String(found).Chars(), records, lost,
          kept.Chars());
  return 0;
}

// A new database starts from the seed file when the installation has one: a
// plain-text image, one "key record" line per node, its path the database's
// with "data" replaced by "dist". Without one the database stays empty.
int RegData::CreateSeeded(const String& path, String& error) {
  String fresh = path + ".seed";
  unlink(fresh.Chars());
  DBM seeding;
  if (seeding.Open(fresh, DBM::ReadWriteCreate, 1 /* fast */) < 0) {
    error = "Unable to create the registry database file '" + fresh +
            "': " + seeding.GetError();
    return -1;
  }
  // Plain writes, which the flush before the link forces out.
  seeding.MemoryMap(0);
  String seedpath(path);
  if (seedpath.Len() >= 4) seedpath.Drop(4);
  seedpath += "dist";
  String seed;
  DiskFile file;
  int written = 0;
  if (file.OpenReadString(seedpath, seed) == 0) {
    ConstString rest(seed), line;
    while (written == 0 && rest.ChopLine(line, '\n') == 0) {
      ConstString record(line), key;
      if (record.ChopWord(key, 1 /* quotes */) < 0 || key.Len() == 0)
        continue;
      written = seeding.Insert(key, record, 1 /* replace */);
    }
  }
  // A new registry: a new identity, and no journal segment covered yet.
  DatabaseMark fresh_mark;
  fresh_mark.id = RegistryId::Make();
  if (written == 0)
    written = seeding.Insert(ConstString(database_mark_key),
                             DatabaseMarkRecord(fresh_mark), 1);
  if (written < 0 || seeding.Sync() < 0) {
    error = "Unable to write the registry database file '" + fresh +
            "': " + seeding.GetError();
    if (seeding.SystemError() != 0)
      error += String(" (") + nerror(seeding.SystemError()) + ")";
    error += ". Make room on the disk, then start registryd again";
    seeding.Close();
    unlink(fresh.Chars());
    return -1;
  }
  seeding.Close();
  // A link, not a rename: a registry that another start put there in the
  // meantime is kept, and this seeded copy thrown away. Flushed, linked and
  // the directory flushed: a power loss leaves the whole seeded registry
  // or none.
  if (DurableLink(fresh, path) == 0) return 0;
  if (errno == EEXIST) {
    unlink(fresh.Chars());
    return 0;
  }
  int cause = errno;
  unlink(fresh.Chars());
  error = "Unable to put the new registry database in place as '" + path +
          "': " + nerror(cause);
  return -1;
}

void RegData::AddRecord(const StringBase& key, Node::kinds kind,
                        Node::types type, const StringBase& access,
                        const StringBase& value) {
  registry.Root()->BulkAdd(key, kind, type,
                           kind == Node::value ? &value : nullptr);
  if (access.Len() > 0) registry.RestoreAccess(key, access);
}

void RegData::CheckParent(const StringBase& path) {
  // Every prefix that ends just before a "!" is an ancestor; Add leaves the
  // ones that exist as they are.
  for (unsigned i = 0; i < path.Len(); i++) {
    if (path.Char(i) != '!') continue;
    ConstString ancestor(path.TouChars(), i);
    registry.Add(ancestor, Node::branch, Node::text);
  }
}

// Put in place whole, so that a client starting as the daemon rewrites it
// never reads a file without the port. The service runs with umask 077, so
// the public file gets its mode before it takes its name: a client of
// another user must never find a reg.info that it may not read.
int RegData::CreateConfigFile(const InstallDir& dir, IPAddr host, int port) {
  String text("host=");
  text += host.GetLong();
  text += "\nport=";
  text.AppendInt(port, 0, ' ');
  text += "\n";
  if (WriteFileDurably(dir.Info(), text, 0644) < 0) return -1;
  String public_info = dir.PublicInfo();
  String staged = public_info + ".tmp";
  if (WriteFileDurably(staged, text, 0644) == 0 &&
      chmod(staged.Chars(), 0644) == 0 &&
      DurableRename(staged, public_info) == 0)
    return 0;
  int reason = errno;
  unlink(staged.Chars());
  // Clients read the public file first: one left by an earlier start would
  // send them to its port.
  unlink(public_info.Chars());
  errno = reason;
  return 1;
}

void RegData::SaveNode(const StringBase& key, const StringBase& record) {
  if (loading) return;
  JournaledStore::SaveNode(key, record);
}

// Every snapshot writes a file without the space of old records, so the
// daily compaction is a snapshot, if anything changed since the last. In
// the background, as any checkpoint of the loop: the daemon serves on while
// the file is written, and a snapshot that fails costs nothing but the
// space, since the journal keeps every change (FinishSnapshot says it).
int RegData::Compact() {
  CommitChanges();
  if (JournalBytes() <= Journal::SEGMENT_HEADER) return 0;
  return StartSnapshot();
}
