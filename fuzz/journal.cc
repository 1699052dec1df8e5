// Any bytes as the change journal beside a registry database, then the
// daemon's start on the two: the journal reader and the load that applies
// it.

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"
#include "ntypes/crc32c.h"
#include "ntypes/dbm.h"
#include "server/store/journal.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodewalk.h"
#include "server/store/regdata.h"
#include "server/store/snapshot.h"

namespace {

const char target[] = "journal";

uint32_t Get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The batches that Read called good, walked again here: each must carry its
// magic and a checksum that holds, and together they must end at good_end.
void CheckGoodBatches(const Journal::Contents& found) {
  const unsigned char* p = found.bytes.TouChars();
  const unsigned char* end = p + found.good_end;
  if (found.good_end > found.bytes.Len()) FuzzFail(target, "good_end past the file");
  if (found.segment) p += Journal::SEGMENT_HEADER;
  unsigned long batches = 0;
  while (p < end) {
    if (end - p < static_cast<long>(Journal::HEADER) ||
        std::string(reinterpret_cast<const char*>(p), 4) != "NRJ1")
      FuzzFail(target, "a good batch without its header");
    uint32_t len = Get32(p + 4);
    if (static_cast<uint64_t>(end - p - Journal::HEADER) < len)
      FuzzFail(target, "a good batch past good_end");
    uint32_t crc = Crc32c(0, p + 4, 12);
    crc = Crc32c(crc, p + Journal::HEADER, len);
    if (crc != Get32(p + 16)) FuzzFail(target, "a batch applied whose checksum fails");
    p += Journal::HEADER + len;
    batches++;
  }
  if (batches != found.batches) FuzzFail(target, "batch count");
}

struct Applied {
  std::set<std::string> usable;  // stores whose record the codec reads
  unsigned long changes = 0;
};

int Note(void* context, const StringBase& key, const StringBase* record) {
  Applied& applied = *static_cast<Applied*>(context);
  applied.changes++;
  NodeRecord parts;
  if (record != nullptr && ParseNodeRecord(*record, parts) == 0)
    applied.usable.insert(Str(key));
  return 0;
}

void Clear(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (struct dirent* e = readdir(listing)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(listing);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    FuzzFail(target, "cannot write " + path);
  fclose(f);
}

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

void CollectValues(Node* root, std::set<std::string>& keys) {
  WalkBelow(
      root,
      [&](Node* n, int) {
        if (n->Kind() == Node::value) {
          String key;
          n->FullKey(key);
          keys.insert(Str(key));
        }
        return walk_on;
      },
      [](Node*, int) {});
}

}  // namespace

// The first byte chooses the form: even, the bytes follow a valid segment
// header of the database's registry (so that the batches are what gets
// fuzzed); odd, they are the file whole, as the older single journal.
int FuzzJournal(const unsigned char* data, size_t size) {
  std::string dir = FuzzScratchDir() + "/journal";
  mkdir(dir.c_str(), 0700);
  Clear(dir);
  String dbpath((dir + "/reg.data").c_str());
  DatabaseMark mark;
  mark.id = RegistryId::Make();
  {
    DBM db;
    if (db.Open(dbpath, DBM::ReadWriteCreate, 1) < 0 ||
        db.Insert(ConstString(database_mark_key), DatabaseMarkRecord(mark), 1) < 0)
      FuzzFail(target, "cannot make the database");
  }
  bool older = size > 0 && (data[0] & 1);
  std::string bytes(reinterpret_cast<const char*>(data) + (size > 0),
                    size > 0 ? size - 1 : 0);
  std::string path;
  if (older) {
    path = dir + "/reg.journal";
  } else {
    path = dir + "/reg.journal.1";
    Journal header;
    if (header.Create(String(path.c_str()), mark.id, 1) < 0)
      FuzzFail(target, "cannot make a segment");
    header.Close();
    bytes = ReadAll(path) + bytes;
  }
  WriteBytes(path, bytes);

  Journal::Contents found;
  if (Journal::Read(String(path.c_str()), found) < 0)
    FuzzFail(target, "cannot read " + path);
  CheckGoodBatches(found);
  Applied applied;
  Journal::Apply(found, Note, &applied);
  if (applied.changes != found.changes) FuzzFail(target, "change count");

  RegData* store = new RegData;
  store->registry.SetRoot(new Node(ConstString(""), Node::branch, Node::text));
  String error;
  int rc = store->Load(dbpath, error);
  if (rc < 0 && !found.damaged)
    FuzzFail(target, "refused without damage: " + Str(error));
  if (rc == 0 && found.damaged) FuzzFail(target, "damage was not refused");
  if (rc < 0 && Str(error).find(path) == std::string::npos)
    FuzzFail(target, "the refusal does not name the file: " + Str(error));
  if (rc == 0) {
    CheckTree(target, store->registry.Root());
    // Every value in the tree came from a store whose record the codec
    // reads (the database held only its mark); branches may be ancestors
    // that the load made up.
    std::set<std::string> keys;
    CollectValues(store->registry.Root(), keys);
    for (const std::string& key : keys)
      if (applied.usable.count(key) == 0)
        FuzzFail(target, "a value no good record made: " + key);
  }
  Node* root = store->registry.Root();
  store->CloseJournal();
  delete store;
  root->FreeSubtree();
  delete root;
  return 0;
}
