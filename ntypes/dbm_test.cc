#include "ntypes/dbm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "tests/support/text.h"

using norvtest::Text;

// Passes the size along with the pointer, so a key with a zero byte inside is not cut there. A
// temporary string given to View lives until the end of the full expression, which covers the db
// call it is an argument of.
static ConstString View(const std::string& s) {
  return ConstString(s.data(), s.size());
}

class DBMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dbm_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    path = String((dir + "/reg.data").c_str());
  }
  void TearDown() override {
    // rmdir removes just empty directories, so whatever a test left beside the database goes
    // first. If SetUp failed, dir is empty and both opendir and rmdir fail without touching
    // anything.
    DIR* d = opendir(dir.c_str());
    if (d != nullptr) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }

  // The stored value, or "<miss>".
  std::string Get(const std::string& key) {
    // The result code is dropped: the marker survives because a failed Lookup is expected to leave
    // value alone.
    String value("<miss>");
    db.Lookup(View(key), value);
    return Text(value);
  }

  // A set, because GDBM returns keys in hash order and not in the order of insertion.
  std::set<std::string> Scan() {
    std::set<std::string> keys;
    String key;
    // key is both the place to go on from and the place for the next key. Any nonzero result ends
    // the loop, so a read error looks like the end of the keys; the test with a damaged file
    // counts on getting a partial set this way.
    for (int more = db.FirstKey(key); more == 0; more = db.NextKey(key))
      keys.insert(Text(key));
    return keys;
  }

  std::string dir;
  String path;
  // Destroyed after TearDown has run, so its file may be unlinked while still open, which POSIX
  // allows.
  DBM db;
};

TEST_F(DBMTest, InsertReplaceLookupDelete) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  // The explicit length 4 keeps the bytes after the zero; built from the bare literal, the key
  // would be just "k".
  static const std::string bin("k\0!\xff", 4);
  // The rows run in order on one database, so each starts from what the earlier ones left. rc is
  // the expected result and after the value that Get must then see. A null after stands for the
  // row's own value, which the binary row needs because a C string would end at its first zero
  // byte.
  static const struct {
    char op; std::string key; std::string value; int rc; const char* after;
  } script[] = {
      {'i', "conf!reg", "v1", 0, "v1"},
      {'i', "conf!reg", "v2", -1, "v1"},  // no replace: the old value stays
      {'r', "conf!reg", "v2", 0, "v2"},
      {'i', "", "x", -1, "<miss>"},       // the empty key is never stored
      {'r', "", "x", -1, "<miss>"},
      {'i', "empty", "", 0, ""},          // a record of length 0
      {'r', "empty", "again", 0, "again"},
      {'r', "empty", "", 0, ""},
      {'i', bin, std::string("\0v\0", 3), 0, nullptr},
      {'d', "conf!reg", "", 0, "<miss>"},
      {'d', "conf!reg", "", -1, "<miss>"},
      {'d', "never", "", -1, "<miss>"},
  };
  for (const auto& s : script) {
    // 'i' and 'r' differ in the replace flag alone, 0 against 1.
    int rc = s.op == 'd' ? db.Delete(View(s.key))
                         : db.Insert(View(s.key), View(s.value), s.op == 'r');
    EXPECT_EQ(s.rc, rc) << s.op << " " << s.key;
    EXPECT_EQ(s.after ? std::string(s.after) : s.value, Get(s.key))
        << s.op << " " << s.key;
  }
  // Without a value argument Lookup answers whether the key exists. "empty" holds a record of
  // length 0 by now and must still count as present.
  EXPECT_EQ(0, db.Lookup(ConstString("empty")));
  EXPECT_EQ(0, db.Lookup(View(bin)));
  EXPECT_EQ(-1, db.Lookup(ConstString("conf!reg")));
  EXPECT_EQ(-1, db.Lookup(ConstString("")));
}

TEST_F(DBMTest, ScanVisitsEveryKeyOnce) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  String none;
  // On a database without records the first step already reports the end.
  EXPECT_EQ(-1, db.FirstKey(none));

  std::set<std::string> stored;
  for (int i = 0; i < 500; i++) {
    std::string key = "conf!k" + std::to_string(i);
    // Keys 0, 7, 14 and so on carry a zero byte. A scan that cut keys there would return "conf!k7"
    // for "conf!k7\0z", and the sets would differ.
    if (i % 7 == 0) key += std::string("\0z", 2);
    ASSERT_EQ(0, db.Insert(View(key), ConstString("v"), 0));
    stored.insert(key);
  }
  EXPECT_EQ(stored, Scan());
}

// A rebuilt file can hold a record under the empty key (GDBM's recovery
// copies zeroed slots); a scan that took it for the end would stop there
// and leave every later record out.
TEST_F(DBMTest, ScanGoesPastAnEmptyKey) {
  // Written with raw GDBM calls because DBM's Insert refuses the empty key.
  GDBM_FILE raw = gdbm_open(path.Chars(), 0, GDBM_NEWDB, 0600, nullptr);
  ASSERT_NE(nullptr, raw);
  std::set<std::string> stored;
  // GDBM rejects a datum with a null dptr, so the empty key points at a real byte and has length
  // 0.
  static char nothing[1];
  datum value = {const_cast<char*>("v"), 1};
  datum empty = {nothing, 0};
  ASSERT_EQ(0, gdbm_store(raw, empty, value, GDBM_REPLACE));
  stored.insert("");
  for (int i = 0; i < 200; i++) {
    std::string key = "k" + std::to_string(i);
    datum k = {const_cast<char*>(key.data()), static_cast<int>(key.size())};
    ASSERT_EQ(0, gdbm_store(raw, k, value, GDBM_REPLACE));
    stored.insert(key);
  }
  // Closing writes the records out and gives up the writer's lock, which would otherwise keep db
  // from opening the file.
  gdbm_close(raw);
  ASSERT_EQ(0, db.Open(path, DBM::ReadOnly, 0));
  EXPECT_EQ(stored, Scan());
}

TEST_F(DBMTest, ModesCreateOnlyWhenAsked) {
  // With a umask of 022 a file requested with 0666 would come out as 0644, so finding 0600 below
  // shows that Open itself asked for no more. The umask belongs to the whole process and is put
  // back afterwards.
  mode_t old = umask(022);
  EXPECT_EQ(-1, db.Open(path, DBM::ReadWrite, 0));
  EXPECT_EQ(-1, db.Open(path, DBM::ReadOnly, 0));
  // The value 7 must not create a file either; further down it behaves like ReadOnly.
  EXPECT_EQ(-1, db.Open(path, DBM::Mode(7), 0));
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 1 /* fast */));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(path.Chars(), &st));
  EXPECT_EQ(0600, int(st.st_mode & 07777));
  EXPECT_EQ(0, db.Insert(ConstString("a"), ConstString("1"), 0));
  db.Close();

  // What was written is there after reopening; a reader cannot change it.
  for (int mode : {int(DBM::ReadOnly), 7}) {
    ASSERT_EQ(0, db.Open(path, DBM::Mode(mode), 1 /* fast, ignored */));
    EXPECT_EQ("1", Get("a")) << mode;
    EXPECT_EQ(-1, db.Insert(ConstString("b"), ConstString("2"), 1)) << mode;
    EXPECT_EQ(-1, db.Delete(ConstString("a"))) << mode;
    EXPECT_EQ(-1, db.Compact()) << mode;
    db.Close();
  }
  ASSERT_EQ(0, db.Open(path, DBM::ReadWrite, 0));
  // Succeeds without the replace flag just when "b" is absent, so the refused inserts above left
  // nothing behind.
  EXPECT_EQ(0, db.Insert(ConstString("b"), ConstString("2"), 0));
  EXPECT_EQ("2", Get("b"));
}

TEST_F(DBMTest, RefusesWhatIsNotAGdbmFile) {
  int fd = open(path.Chars(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The file exists and has content, so the failures below come from what is in it and not from a
  // missing file.
  ASSERT_EQ(11, write(fd, "not a db at", 11));
  close(fd);
  EXPECT_EQ(-1, db.Open(path, DBM::ReadWrite, 0));
  EXPECT_EQ(-1, db.Open(path, DBM::ReadOnly, 0));
  EXPECT_GT(db.GetError().Len(), 0u);
}

TEST_F(DBMTest, AnotherProcessCannotOpenAHeldFile) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  // Opens the file in a child and returns that result as 0 or -1; a child that died from a signal
  // gives -99, which matches neither expectation. _exit skips destructors and exit handlers, so
  // the child does not run the cleanup of the test state it inherited.
  auto other_open = [&](DBM::Mode mode) {
    pid_t pid = fork();
    if (pid == 0) {
      DBM other;
      _exit(other.Open(path, mode, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : -99;
  };
  EXPECT_EQ(-1, other_open(DBM::ReadWrite));
  // A reader is refused as well while a writer holds the file.
  EXPECT_EQ(-1, other_open(DBM::ReadOnly));
  db.Close();
  EXPECT_EQ(0, other_open(DBM::ReadWrite));
}

// GDBM's reorganize and recover carry on with a descriptor of a file they
// made anew, which GDBM opens without close-on-exec: a daemon that then
// executed itself again would keep GDBM's lock on the file and refuse its
// own database. Every descriptor of the file stays close-on-exec after
// each call that may reopen it.
TEST_F(DBMTest, DescriptorIsCloseOnExecAfterEveryCallThatOpensTheFile) {
  auto descriptors = [&](int& marked) {
    int found = 0;
    marked = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d)) {
      char link[PATH_MAX + 1];
      std::string entry = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(entry.c_str(), link, PATH_MAX);
      if (n < 0 || std::string(link, n) != path.Chars()) continue;
      found++;
      if (fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC) marked++;
    }
    closedir(d);
    return found;
  };
  String backup;
  unsigned long kept = 0, lost = 0;
  const struct {
    const char* call;
    std::function<int()> run;
  } steps[] = {
      {"Open", [&] { return db.Open(path, DBM::ReadWriteCreate, 0); }},
      {"Compact", [&] { return db.Compact(); }},
      {"Recover", [&] { return db.Recover(backup, kept, lost, 1 /* force */); }},
      {"Compact again", [&] { return db.Compact(); }},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(0, step.run()) << step.call << ": " << Text(db.GetError());
    // Records deleted and replaced, so that each rewrite has work to do.
    for (int i = 0; i < 50; i++)
      ASSERT_EQ(0, db.Insert(View("k" + std::to_string(i)), View(step.call), 1));
    for (int i = 0; i < 50; i += 2)
      ASSERT_EQ(0, db.Delete(View("k" + std::to_string(i))));
    int marked = 0;
    EXPECT_EQ(1, descriptors(marked)) << step.call;
    EXPECT_EQ(1, marked) << step.call << " left a descriptor of the file "
                         << "that an executed program would inherit";
  }
  EXPECT_EQ("Compact again", Get("k1"));
  EXPECT_EQ("<miss>", Get("k0"));
}

TEST_F(DBMTest, CompactReclaimsSpaceAndKeepsRecords) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  EXPECT_EQ(0, db.SetCacheSize(2));  // before the first access
  std::string big(2000, 'x');
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(0, db.Insert(View("k" + std::to_string(i)), View(big), 0));
  // Keeps the multiples of 20, that is 20 of the 400 records. Deleting frees space inside the file
  // but does not shrink it, which leaves Compact something to reclaim.
  for (int i = 0; i < 400; i++)
    if (i % 20 != 0) {
      ASSERT_EQ(0, db.Delete(View("k" + std::to_string(i))));
    }
  ASSERT_EQ(0, db.Insert(ConstString("k0"), ConstString("small"), 1));
  struct stat before, after;
  ASSERT_EQ(0, stat(path.Chars(), &before));

  EXPECT_EQ(0, db.Compact());

  ASSERT_EQ(0, stat(path.Chars(), &after));
  // About 800,000 value bytes were stored and 19 * 2000 + 5 = 38,005 remain, roughly a twentieth.
  // A quarter leaves room for GDBM's header, directory and buckets.
  EXPECT_LT(after.st_size, before.st_size / 4);
  EXPECT_EQ(20u, Scan().size());
  EXPECT_EQ("small", Get("k0"));
  EXPECT_EQ(big, Get("k20"));
  EXPECT_EQ("<miss>", Get("k1"));
  // The handle must still accept writes after the file has been rebuilt.
  EXPECT_EQ(0, db.Insert(ConstString("k1"), ConstString("back"), 0));
  EXPECT_EQ("back", Get("k1"));
}

TEST_F(DBMTest, SyncReachesGdbmAndIsCounted) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  EXPECT_EQ(0u, db.SyncCount());
  ASSERT_EQ(0, db.Insert(ConstString("a"), ConstString("1"), 0));
  db.Sync();
  // The second call has nothing new to write and is counted all the same.
  db.Sync();
  EXPECT_EQ(2u, db.SyncCount());
  EXPECT_EQ(0, db.FastMode(1));
  EXPECT_EQ(0, db.Insert(ConstString("b"), ConstString("2"), 0));
  db.Sync();
  EXPECT_EQ(3u, db.SyncCount());
  db.Close();
  // On a closed database FastMode returns -1, unlike the operations that
  // UseOfAClosedDatabaseIsFatal lists.
  EXPECT_EQ(-1, db.FastMode(0));
  ASSERT_EQ(0, db.Open(path, DBM::ReadOnly, 0));
  EXPECT_EQ("2", Get("b"));
}

// A sync makes the file itself whole, mapped or not: a second reader of the
// file, which sees nothing of the writer's memory, finds every change. The
// changes split buckets and grow the directory, so that GDBM has more than
// one bucket to write back.
TEST_F(DBMTest, AfterSyncEveryChangeIsInTheFileItself) {
  for (Boolean mapped : {1, 0}) {
    SCOPED_TRACE(mapped ? "mapped" : "unmapped");
    ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
    ASSERT_EQ(0, db.MemoryMap(mapped));
    const int count = 3000;
    // The three passes overlap on purpose. k1 keeps "v1", k3 is overwritten with 100 bytes, and
    // k21, a multiple of both 3 and 7, is overwritten and then deleted.
    for (int i = 0; i < count; i++)
      ASSERT_EQ(0, db.Insert(View("k" + std::to_string(i)),
                             View("v" + std::to_string(i)), 1));
    for (int i = 0; i < count; i += 3)
      ASSERT_EQ(0, db.Insert(View("k" + std::to_string(i)),
                             View(std::string(100, 'w')), 1));
    for (int i = 0; i < count; i += 7)
      ASSERT_EQ(0, db.Delete(View("k" + std::to_string(i))));
    unsigned syncs = db.SyncCount();
    ASSERT_EQ(0, db.Sync());
    EXPECT_EQ(syncs + 1, db.SyncCount());

    // db still holds the file as writer, so the reader must skip locking to get in. Without a
    // mapping it takes its data through ordinary reads of the file.
    GDBM_FILE reader = gdbm_open(path.Chars(), 0,
                                 GDBM_READER | GDBM_NOLOCK | GDBM_NOMMAP, 0,
                                 nullptr);
    ASSERT_NE(nullptr, reader);
    int wrong = 0;
    for (int i = 0; i < count; i++) {
      std::string key = "k" + std::to_string(i);
      datum k = {const_cast<char*>(key.data()), static_cast<int>(key.size())};
      datum v = gdbm_fetch(reader, k);
      std::string got = v.dptr ? std::string(v.dptr, v.dsize) : "<miss>";
      // gdbm_fetch returns memory that the caller frees; for a missing key dptr is null, which
      // free accepts.
      free(v.dptr);
      // Tests 7 before 3 because the deletions came last: k21 must be missing, not 100 bytes long.
      std::string want = i % 7 == 0   ? "<miss>"
                         : i % 3 == 0 ? std::string(100, 'w')
                                      : "v" + std::to_string(i);
      // Each mismatch is counted, but just the first five are printed.
      if (got != want && wrong++ < 5) ADD_FAILURE() << key << ": " << got;
    }
    EXPECT_EQ(0, wrong);
    gdbm_close(reader);
    db.Close();
    // The second round needs a new file; with the first round's records still there, a change that
    // never reached the file could go unnoticed.
    unlink(path.Chars());
  }
}

TEST_F(DBMTest, UseOfAClosedDatabaseIsFatal) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  db.Close();
  // Wrapped in functions so that the misuse happens inside the death test's child and the parent's
  // db stays closed for the next case.
  const struct { const char* what; std::function<void()> misuse; } cases[] = {
      {"Insert", [&] { db.Insert(ConstString("a"), ConstString("1"), 1); }},
      {"Lookup", [&] { String v; db.Lookup(ConstString("a"), v); }},
      {"Lookup exists", [&] { db.Lookup(ConstString("a")); }},
      {"Delete", [&] { db.Delete(ConstString("a")); }},
      {"FirstKey", [&] { String k; db.FirstKey(k); }},
      {"NextKey", [&] { String k("a"); db.NextKey(k); }},
      {"Compact", [&] { db.Compact(); }},
      {"Sync", [&] { db.Sync(); }},
      {"SetCacheSize", [&] { db.SetCacheSize(2); }},
      {"Close", [&] { db.Close(); }},
  };
  // The pattern is anchored at both ends: the assertion message must be the whole of the error
  // output.
  for (const auto& c : cases)
    EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(1),
                "^ASSERT FAILED at dbm:[0-9]+\n$")
        << c.what;
}

// Makes GDBM's own writes fail by capping the file size at 100,000 bytes and storing about
// 1,000,000. By default SIGXFSZ would kill the process at the limit; ignored, it lets write fail
// with EFBIG. The lowered hard limit cannot be raised again without privilege, so call this in a
// child process.
static void FillPastTheSizeLimit(DBM& db) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {100000, 100000};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string big(1000, 'v');
  for (int i = 0; i < 1000; i++)
    db.Insert(View("k" + std::to_string(i)), View(big), 1);
}

TEST_F(DBMTest, AFailedWriteInsideGdbmEndsTheProgramWithItsMessage) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  EXPECT_EXIT(FillPastTheSizeLimit(db), ::testing::ExitedWithCode(1),
              "^File write error[^\n]*\n$");
}

// Only the owner knows what a failed write loses, so it may say why the
// program stops: its handler gets the file with GDBM's and errno's reasons.
TEST_F(DBMTest, AFatalErrorGoesToTheOwnersHandler) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  EXPECT_EQ(path, db.Path());
  // The handler captures nothing and takes path and reasons from the DBM it is given. It ends the
  // process itself, with the status expected below.
  db.SetFatalHandler([](DBM& failed) {
    fprintf(stderr, "handler: %s: %s (%s)\n", failed.Path().Chars(),
            failed.GetError().Chars(), strerror(failed.SystemError()));
    exit(1);
  });
  EXPECT_EXIT(FillPastTheSizeLimit(db), ::testing::ExitedWithCode(1),
              "^handler: " + dir + "/reg.data: File write error \\(" +
                  strerror(EFBIG) + "\\)\n$");
}

// A missing key is a refusal; a write that GDBM could not do is a failure,
// and a caller that must tell them apart can.
TEST_F(DBMTest, MissingKeysAreToldApartFromFailedWrites) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  ASSERT_EQ(0, db.Insert(ConstString("a"), ConstString("1"), 1));
  EXPECT_EQ(0, db.Sync());
  // A missing key sets NotFound and leaves no system error, although the call returns -1 just as a
  // failed write does.
  EXPECT_EQ(-1, db.Delete(ConstString("never")));
  EXPECT_TRUE(db.NotFound());
  EXPECT_EQ(0, db.SystemError());

  // Opens again without a Close, which the wrapper accepts. "a" is still stored, so the refused
  // Delete is due to the read-only mode and not to a missing key.
  ASSERT_EQ(0, db.Open(path, DBM::ReadOnly, 0));
  EXPECT_EQ(-1, db.Delete(ConstString("a")));
  EXPECT_FALSE(db.NotFound());
  EXPECT_EQ(-1, db.Insert(ConstString("b"), ConstString("2"), 1));
  EXPECT_FALSE(db.NotFound());
  EXPECT_EQ("Reader can't store", Text(db.GetError()));
}

// A damaged file read whole: opened tolerant, the read that meets the damage
// fails instead of ending the program, the file reports that it needs
// recovery, and a forced rebuild keeps what could be read and the old file.
TEST_F(DBMTest, ATolerantReadOfADamagedFileLeadsToItsRebuild) {
  ASSERT_EQ(0, db.Open(path, DBM::ReadWriteCreate, 0));
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(0, db.Insert(View("key" + std::to_string(i)),
                           View(std::string(60, 'v')), 1));
  // Closed first so that the bytes read below are the complete file.
  db.Close();
  std::string file;
  {
    FILE* f = fopen(path.Chars(), "rb");
    ASSERT_NE(nullptr, f);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) file.append(buffer, n);
    fclose(f);
  }
  // Halving keeps the header at the start, so the file can still be opened, and cuts off data that
  // the scan will need.
  file.resize(file.size() / 2);
  FILE* f = fopen(path.Chars(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  ASSERT_EQ(0, db.Open(path, DBM::ReadWrite, 0, 1 /* tolerant */));
  std::set<std::string> seen = Scan();
  // Scan stops at the first failed read, so it must come back with fewer than the 300 stored keys.
  EXPECT_LT(seen.size(), 300u);
  EXPECT_TRUE(db.NeedsRecovery());
  String backup;
  unsigned long kept = 0, lost = 0;
  ASSERT_EQ(0, db.Recover(backup, kept, lost, 1 /* force */));
  // Each stored record has to be accounted for, either as kept or as lost.
  EXPECT_EQ(300u, kept + lost);
  EXPECT_FALSE(db.NeedsRecovery());
  EXPECT_EQ(kept, Scan().size());
  struct stat info;
  ASSERT_EQ(0, stat(backup.Chars(), &info));
  // The backup has the length of the halved file, so it is the damaged one and not the rebuilt
  // one.
  EXPECT_EQ(static_cast<off_t>(file.size()), info.st_size);
}
