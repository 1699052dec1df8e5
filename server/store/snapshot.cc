#include "server/store/snapshot.h"

#include <errno.h>
#include <unistd.h>

#include "ntypes/dbm.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodewalk.h"

const char database_mark_key[] = "!registry";

// Buckets GDBM keeps in memory while a snapshot writes: a fresh file splits
// buckets all the time, and each split of an evicted bucket is a read.
static const int snapshot_cache = 4096;

String DatabaseMarkRecord(const DatabaseMark& mark) {
  String out("id=");
  out += mark.id.Hex();
  out += " journal=";
  char number[24];
  snprintf(number, sizeof number, "%llu",
           static_cast<unsigned long long>(mark.covered));
  out += number;
  snprintf(number, sizeof number, "%llu",
           static_cast<unsigned long long>(mark.revision));
  out += " revision=";
  out += number;
  return out;
}

// Decimal digits only, at most 19 of them: -1 for anything else.
static int ReadCount(const ConstString& digits, uint64_t& n) {
  if (digits.Len() == 0 || digits.Len() > 19) return -1;
  n = 0;
  for (unsigned i = 0; i < digits.Len(); i++) {
    char c = digits.Char(i);
    if (c < '0' || c > '9') return -1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return 0;
}

int ParseDatabaseMark(const StringBase& value, DatabaseMark& out) {
  ConstString rest(value), word;
  DatabaseMark mark;
  if (rest.ChopWord(word, 0) < 0 || !word.StartsWith(ConstString("id=")))
    return -1;
  ConstString hex(word.TouChars() + 3, word.Len() - 3);
  if (mark.id.FromHex(hex) < 0) return -1;
  if (rest.ChopWord(word, 0) < 0 || !word.StartsWith(ConstString("journal=")))
    return -1;
  ConstString digits(word.TouChars() + 8, word.Len() - 8);
  if (ReadCount(digits, mark.covered) < 0) return -1;
  if (rest.ChopWord(word, 0) == 0) {
    if (!word.StartsWith(ConstString("revision=")) ||
        ReadCount(ConstString(word.TouChars() + 9, word.Len() - 9),
                  mark.revision) < 0)
      return -1;
  }
  out = mark;
  return 0;
}

int WriteSnapshot(const Node* root, const CarriedRecords* carried,
                  const String& path, const DatabaseMark& mark,
                  unsigned long& records, String& error) {
  records = 0;
  unlink(path.Chars());
  DBM db;
  // Tolerant: a write that fails fails this snapshot, and the daemon goes on
  // with its journal; it must not end the process that runs it.
  if (db.Open(path, DBM::ReadWriteCreate, 1 /* fast */, 1 /* tolerant */) <
      0) {
    error = db.GetError();
    if (db.SystemError() != 0)
      error += String(" (") + nerror(db.SystemError()) + ")";
    return -1;
  }
  // Plain writes, which a flush then forces out; a map would add nothing
  // to a file written once from start to end.
  db.MemoryMap(0);
  db.SetCacheSize(snapshot_cache);
  String key, record;
  int failed = 0;
  // Written out and flushed every few megabytes as it grows, rather than in
  // one burst at the end: a flush of the daemon's journal meanwhile then
  // never waits behind the writeback of a whole database.
  const unsigned long flush_every = 8ul << 20;
  unsigned long unflushed = 0;
  if (carried != nullptr)
    for (const auto& r : *carried) {
      ConstString k(r.first.data(), static_cast<unsigned>(r.first.size()));
      ConstString v(r.second.data(), static_cast<unsigned>(r.second.size()));
      if (db.Insert(k, v, 1 /* replace */) < 0) failed = 1;
    }
  if (!failed) WalkBelow(
      root,
      [&](const Node* n, int) {
        if (n->Parent() != root) key += reg_key_separator;
        key += n->Name();
        MakeNodeRecord(*n, record);
        if (db.Insert(key, record, 1 /* replace */) < 0) {
          failed = 1;
          return walk_stop;
        }
        records++;
        unflushed += key.Len() + record.Len();
        if (unflushed >= flush_every) {
          unflushed = 0;
          if (db.Sync() < 0) {
            failed = 1;
            return walk_stop;
          }
        }
        return walk_on;
      },
      [&](const Node* n, int) {
        unsigned cut = n->Name().Len() + (n->Parent() != root ? 1 : 0);
        key.Drop(cut);
      });
  if (!failed &&
      db.Insert(ConstString(database_mark_key), DatabaseMarkRecord(mark), 1) <
          0)
    failed = 1;
  if (!failed && db.Sync() < 0) failed = 1;
  if (failed) {
    error = db.GetError();
    if (db.SystemError() != 0)
      error += String(" (") + nerror(db.SystemError()) + ")";
    db.Close();
    unlink(path.Chars());
    return -1;
  }
  db.Close();
  return 0;
}
