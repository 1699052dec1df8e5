#include "server/regdata.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "client/registry.h"
#include "ntypes/dbm.h"
#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"
#include "ntypes/sysutil.h"
#include "server/node.h"
#include "server/reglog.h"

RegData* regdata = nullptr;

namespace {

// The keys of the admission lists.
const ConstString allow_dns_key("conf!reg!allow!DNS");
const ConstString allow_ip_key("conf!reg!allow!IP");
const ConstString allowweb_dns_key("conf!reg!allowweb!DNS");
const ConstString allowweb_ip_key("conf!reg!allowweb!IP");

const char admin_key[] = "conf!reg!users!admin";

// A password digest as the registry stores it: the base64 text of 16 bytes,
// 22 significant characters and "==".
Boolean IsDigestText(const StringBase& text) {
  if (text.Len() != 24 || text.Char(22) != '=' || text.Char(23) != '=')
    return 0;
  for (unsigned i = 0; i < 22; i++) {
    char c = text.Char(i);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return 0;
  }
  return 1;
}

// Every tree ever built stays reachable from here: the store never frees its
// tree (the process ends or re-executes right after the store goes), and a
// leak checker should not count it.
Node* kept_trees[8];
unsigned kept_count;

void KeepTree(Node* root) {
  if (kept_count < sizeof kept_trees / sizeof kept_trees[0])
    kept_trees[kept_count++] = root;
}

// A "1" promises that the change is on disk, and a write that failed breaks
// that promise for this change and perhaps for others of the same moment
// (GDBM will not go on with the file after some failures). Stopping before
// the pass ends keeps every answer of the pass unsent, and the file holds
// what was acknowledged before.
void StopOnWriteFailure(DBM& db) {
  String message("registryd: cannot write the registry database ");
  message += db.Path();
  message += ": ";
  message += db.GetError();
  int reason = db.SystemError();
  if (reason != 0) {
    message += " (";
    message += nerror(reason);
    message += ")";
  }
  message +=
      ". It stops rather than acknowledge a change that is not on disk. "
      "Free space on its disk, raise the file size limit or fix the disk, "
      "then start registryd again";
  REG_LOG("fatal: " + message + "\n");
  FATAL(message.Chars(), nullptr, 0);
}

}  // namespace

RegData::RegData()
    : loading(0), root(nullptr), hostcache(100, 0), db(nullptr), changes(0),
      synced(0), lists_read(0) {}

RegData::~RegData() {
  delete db;
  db = nullptr;
  allowIP.Empty();
  allowDNS.Empty();
  allowwebIP.Empty();
  allowwebDNS.Empty();
}

void RegData::Init(int port) {
  root = new Node(ConstString(""), Node::branch, Node::text);
  KeepTree(root);
  String home = Registry::GetHome(1);
  if (home.Len() == 0)
    FATAL("Cannot locate the directory where Norv applications are "
          "installed.  Try setting $NORVHOME",
          nullptr, 0);
  dbpath = home + "/etc/reg.data";

  fputs("Loading registry database ", stdout);
  fflush(stdout);
  if (Load(dbpath) < 0) {
    String message("Unable to load registry database file '");
    message.Append2(dbpath, ConstString("'"));
    FATAL(message.Chars(), nullptr, 0);
  }
  fputs(" - done\n", stdout);
  fflush(stdout);

  root->Add(ConstString("dynamic"), Node::branch, Node::text);
  GetAccessControl();

  String info = home + "/etc/reg.info";
  if (CreateConfigFile(info, port) < 0) {
    String message("Unable to create ");
    message.Append1(info);
    FATAL(message.Chars(), nullptr, 0);
  }
  Registry::SetRegistry(LOCALHOST, port);
}

int RegData::Load(const String& path) {
  db = new DBM;
  if (db->Open(path, DBM::ReadWrite, 0) < 0) {
    // The first open may also fail on a file that exists (a lock that was
    // let go in between); only a file made here is seeded, so that the seed
    // never overwrites records of a registry in use.
    struct stat info;
    Boolean existed = stat(path.Chars(), &info) == 0;
    if (db->Open(path, DBM::ReadWriteCreate, 0) < 0) return -1;
    if (!existed) Seed(path);
  }
  if (db->NeedsRecovery() && Recover() < 0) return -1;
  db->SetCacheSize(2);

  loading = 1;
  fputc(' ', stdout);
  root->BulkAddStart();
  Progress progress;
  DecodedRecord scratch;
  if (LoadInParallel(*db, progress) < 0) {
    // The same in one thread: the records as the scan lists them.
    String key = db->FirstKey(), record;
    while (key.Len() > 0) {
      progress.Tick();
      // A key that the scan lists but that cannot be fetched is skipped.
      if (db->Lookup(key, record) == 0) LoadRecord(key, record, scratch);
      key = db->NextKey(key);
    }
  }
  fputs("\b\b", stdout);
  root->BulkAddEnd();
  loading = 0;
  db->SetFatalHandler(StopOnWriteFailure);
  return 0;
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
  pthread_mutex_t lock;
  pthread_cond_t changed;
  // Each record as its key, three bytes (kind, type, whether it has an
  // access list), its decoded access names and its decoded value; each of
  // the three texts preceded by its length as a raw unsigned.
  String batch[BATCHES];
  unsigned long filled;  // batches handed over by the reader
  unsigned long taken;   // batches given back by the loader
  Boolean finished;      // the reader has handed over its last batch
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
  const unsigned char* marks;  // kind, type, whether it has an access list

  // Takes the next record off rest. Requires: rest begins with one.
  void Take(ConstString& rest) {
    TakePiece(rest, key);
    marks = rest.TouChars();
    rest.Skip(3);
    TakePiece(rest, access);
    TakePiece(rest, value);
  }
};

void* ReadRecords(void* arg) {
  RecordScan& scan = *static_cast<RecordScan*>(arg);
  String key = scan.db->FirstKey(), record;
  RegData::DecodedRecord decoded;
  while (key.Len() > 0) {
    pthread_mutex_lock(&scan.lock);
    while (scan.filled - scan.taken == BATCHES)
      pthread_cond_wait(&scan.changed, &scan.lock);
    pthread_mutex_unlock(&scan.lock);
    String& batch = scan.batch[scan.filled % BATCHES];
    batch.Left(0);
    while (key.Len() > 0 && batch.Len() < BATCH_BYTES) {
      // A key that the scan lists but that cannot be fetched is skipped.
      if (scan.db->Lookup(key, record) == 0) {
        RegData::DecodeRecord(record, decoded);
        PutPiece(batch, key);
        unsigned char marks[3] = {static_cast<unsigned char>(decoded.kind),
                                  static_cast<unsigned char>(decoded.type),
                                  static_cast<unsigned char>(decoded.has_access)};
        batch.AppendData(marks, sizeof marks);
        PutPiece(batch, decoded.access);
        PutPiece(batch, decoded.value);
      }
      key = scan.db->NextKey(key);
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

int RegData::LoadInParallel(DBM& database, Progress& progress) {
  RecordScan scan;
  scan.db = &database;
  scan.filled = scan.taken = 0;
  scan.finished = 0;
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
      root->BulkPrefetch(later.key);
    }
    while (rest.Len() > 0) {
      if (ahead.Len() > 0) {
        later.Take(ahead);
        root->BulkPrefetch(later.key);
      }
      r.Take(rest);
      progress.Tick();
      AddRecord(r.key, r.marks[0], r.marks[1], r.marks[2], r.access, r.value);
    }
    pthread_mutex_lock(&scan.lock);
    scan.taken++;
    pthread_cond_signal(&scan.changed);
    pthread_mutex_unlock(&scan.lock);
  }
  pthread_join(reader, nullptr);
  pthread_cond_destroy(&scan.changed);
  pthread_mutex_destroy(&scan.lock);
  return 0;
}

// A write that failed half way, on which the daemon stopped, leaves the file
// longer than its header accounts for, and GDBM refuses every call on it
// until it is rebuilt. The rebuilt file holds every record that was written
// whole, which includes every change ever acknowledged; the file as it was
// stays beside it for whoever wants to look.
int RegData::Recover() {
  String backup;
  unsigned long kept = 0, lost = 0;
  if (db->Recover(backup, kept, lost) < 0) return -1;
  fprintf(stderr,
          "registryd: %s was inconsistent, as a write that failed half way "
          "leaves it, and has been rebuilt: %lu records kept, %lu "
          "unreadable; the file as it was is %s\n",
          db->Path().Chars(), kept, lost, backup.Chars());
  return 0;
}

// A new database starts from the seed file when the installation has one: a
// plain-text image, one "key record" line per node, its path the database's
// with "data" replaced by "dist". Without one the database stays empty.
void RegData::Seed(const String& path) {
  String seedpath(path);
  if (seedpath.Len() >= 4) seedpath.Drop(4);
  seedpath += "dist";
  String seed;
  DiskFile file;
  if (file.OpenReadString(seedpath, seed) < 0) return;
  ConstString rest(seed), line;
  while (rest.ChopLine(line, '\n') == 0) {
    ConstString record(line), key;
    if (record.ChopWord(key, 1 /* quotes */) < 0) continue;
    db->Insert(key, record, 1 /* replace */);
  }
}

// One node record: kind mark, access word, and for a value the type number
// and the base64 value.
void RegData::DecodeRecord(const StringBase& record, DecodedRecord& out) {
  ConstString rest(record), kind, access;
  rest.ChopWord(kind, 1 /* quotes */);
  rest.ChopWord(access, 1 /* quotes */);
  out.value.Left(0);
  if (kind == "+") {
    out.kind = DecodedRecord::branch_record;
    out.type = Node::text;
  } else {
    ConstString typeword, encoded;
    rest.ChopWord(typeword, 1 /* quotes */);
    rest.ChopWord(encoded, 1 /* quotes */);
    int type = typeword.ToInt();
    // A value of a type this registry does not know could be neither shown
    // nor sent; it stays on disk but out of the tree.
    if (type < Node::integer || type > Node::encrypted) {
      out.kind = DecodedRecord::left_out;
      return;
    }
    out.kind = DecodedRecord::value_record;
    out.type = type;
    out.value = encoded;
    out.value.PemDecode();
  }
  out.has_access = access != "=";
  out.access.Left(0);
  if (out.has_access) {
    out.access = access;
    out.access.PemDecode();
  }
}

void RegData::AddRecord(const StringBase& key, int kind, int type,
                        Boolean has_access, const StringBase& access,
                        const StringBase& value) {
  if (kind == DecodedRecord::left_out) return;
  if (kind == DecodedRecord::branch_record)
    root->BulkAdd(key, Node::branch, Node::text, nullptr);
  else
    root->BulkAdd(key, Node::value, static_cast<Node::types>(type), &value);
  if (has_access) root->SetAccess(key, access);
}

void RegData::LoadRecord(const StringBase& key, const StringBase& record,
                         DecodedRecord& scratch) {
  DecodeRecord(record, scratch);
  AddRecord(key, scratch.kind, scratch.type, scratch.has_access,
            scratch.access, scratch.value);
}

int RegData::PostInit(String& error) {
  String home = Registry::GetHome(1);
  root->Add(ConstString("conf"), Node::branch, Node::text);
  root->Add(ConstString("conf!reg"), Node::branch, Node::text);
  root->Add(ConstString("conf!paths"), Node::branch, Node::text);
  root->Add(ConstString("conf!paths!norvhome"), Node::value, Node::text);
  root->Set(ConstString("conf!paths!norvhome"), home);
  if (root->Find(ConstString(admin_key))) return 0;
  return AddInitialAdmin(home, error);
}

// The installation supplies the first administrator as the digest of its
// password in <home>/etc/reg.admin, a file for the owner's eyes only.
int RegData::AddInitialAdmin(const String& home, String& error) {
  String path = home + "/etc/reg.admin";
  struct stat info;
  if (stat(path.Chars(), &info) != 0) {
    int reason = errno;
    if (reason == ENOENT) return 0;
    error = "Unable to read " + path + ": " + nerror(reason);
    return -1;
  }
  if (info.st_mode & (S_IRGRP | S_IROTH)) {
    error = path + " may be read by others than its owner; make it private "
                   "with chmod 0600 " + path;
    return -1;
  }
  String contents;
  DiskFile file;
  if (file.OpenReadString(path, contents) < 0) {
    int reason = errno;
    error = "Unable to read " + path + ": " + nerror(reason);
    return -1;
  }
  ConstString rest(contents), line;
  rest.ChopLine(line, '\n');
  String digest(line);
  digest.Trim();
  if (!IsDigestText(digest)) {
    error = "The first line of " + path +
            " must be the administrator's password digest: the base64 text "
            "of its 16 bytes, 24 characters";
    return -1;
  }
  root->Add(ConstString("conf!reg!users"), Node::branch, Node::text);
  root->Add(ConstString(admin_key), Node::value, Node::encrypted);
  root->Set(ConstString(admin_key), digest);
  return 0;
}

void RegData::GetAccessControl() {
  allowIP.Empty();
  allowDNS.Empty();
  allowwebIP.Empty();
  allowwebDNS.Empty();
  struct {
    const ConstString* key;
    List<String>* list;
  } lists[] = {
      {&allow_dns_key, &allowDNS},
      {&allow_ip_key, &allowIP},
      {&allowweb_dns_key, &allowwebDNS},
      {&allowweb_ip_key, &allowwebIP},
  };
  for (const auto& l : lists) {
    String value;
    Node::types type;
    if (root->Get(*l.key, value, type) == 1) SetList(*l.list, value);
  }
  if (!Time::initialised) Time::Init();
  if (Time::autoupdate) Time::Update();
  lists_read = *Time::gtime;
}

void RegData::SetList(List<String>& list, const StringBase& value) {
  list.Empty();
  String copy(value);
  copy.SwapChars(',', ' ');
  ConstString rest(copy);
  String word;
  while (rest.ChopWord(word, 1 /* quotes */) == 0) list.Insert(word);
}

int RegData::CreateConfigFile(const String& path, int port) {
  DiskFile file;
  if (file.Open(path, DiskFile::mode_write) < 0) return -1;
  String text("host=127.0.0.1\nport=");
  text.AppendInt(port, 0, ' ');
  text += "\n";
  return file.Write(text) < 0 ? -1 : 0;
}

String RegData::GetNode(const StringBase& key) {
  String record;
  db->Lookup(key, record);
  return record;
}

// A delete of a record that is not there is no failure: the tree has nodes
// without records of their own (ancestors that a load made up).
void RegData::DeleteNode(const StringBase& key) {
  changes++;
  if (db->Delete(key) < 0 && !db->NotFound()) StopOnWriteFailure(*db);
}

// The empty key is refused without touching the file; only a store that
// GDBM tried and failed is a failed write.
void RegData::SaveNode(const StringBase& key, const StringBase& record) {
  if (loading) return;
  changes++;
  if (db->Insert(key, record, 1 /* replace */) < 0 && key.Len() > 0)
    StopOnWriteFailure(*db);
}

void RegData::Compact() {
  db->Sync();
  db->Compact();
  db->Sync();
  synced = changes;
}

void RegData::SyncIfChanged() {
  if (changes == synced || !db) return;
  if (db->Sync() < 0) StopOnWriteFailure(*db);
  synced = changes;
}
