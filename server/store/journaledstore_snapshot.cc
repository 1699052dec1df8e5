// The journaled store's checkpoints: the commit of each pass, and the
// snapshots that write the whole tree as a new database, in a forked child
// or in the loop, and put it in place of the old one.

#include "server/store/journaledstore.h"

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
#include "ntypes/process.h"
#include "ntypes/sysutil.h"
#include "ntypes/ioworker.h"
#include "server/daemon/daemonlog.h"
#include "server/daemon/mainloop.h"
#include "server/daemon/reglog.h"
#include "server/daemon/regstats.h"
#include "server/store/snapshot.h"

namespace journalfiles {
String Number(uint64_t n);
std::vector<uint64_t> ListSegments(const String& dbpath);
[[noreturn]] void Stop(const String& file, const char* what,
                       const String& reason);
}  // namespace journalfiles

using journalfiles::ListSegments;
using journalfiles::Number;
using journalfiles::Stop;

namespace {

// Wakes the loop when a background snapshot ends: the end of its pipe
// makes the descriptor readable, and the store puts the file in place at
// once rather than at the end of a pass that may be a minute away.
class SnapshotWatch : public IOWorker {
 public:
  JournaledStore* store = nullptr;
  void Read() override {
    if (store != nullptr) store->FinishSnapshot(1);
  }
};

SnapshotWatch snapshot_watch;

void Watch(JournaledStore* store, int fd) {
  if (mx == nullptr || fd < 0) return;
  snapshot_watch.store = store;
  mx->Register(fd, IOMultiplexer::event_read,
               store != nullptr ? &snapshot_watch : nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The loop

void JournaledStore::CommitChanges() {
  if (!journal.IsOpen()) return;
  if (revision_unjournalled) {
    journal.Store(ConstString(journal_revision_key),
                  journalfiles::Number(revision));
    revision_unjournalled = 0;
  }
  if (!journal.Pending()) return;
  double since = RegStats::Now();
  if (journal.Commit() < 0) StopOnJournalFailure();
  regstats.Synced(since);
  regstats.journal_bytes = JournalBytes();
}

void JournaledStore::WriteChanges() {
  CommitChanges();
  if (child > 0) FinishSnapshot(0);
  if (!journal.IsOpen() || child > 0) return;
  uint64_t due = database_bytes / 2;
  if (due < CHECKPOINT_MIN_BYTES) due = CHECKPOINT_MIN_BYTES;
  uint64_t bytes = JournalBytes();
  if (bytes >= due && bytes >= retry_bytes) StartSnapshot();
}

// Rotates the journal: the segment being written ends here, and what comes
// after goes to the next, which the snapshot now begun does not cover.
// Returns the number of the last segment covered.
uint64_t JournaledStore::Rotate() {
  uint64_t covers = journal.Number();
  closed_bytes += journal.Size();
  String error;
  if (OpenSegment(next_segment++, error) < 0) StopOnJournalFailure();
  return covers;
}

int JournaledStore::StartSnapshot() {
  if (child > 0 || !journal.IsOpen() || tree == nullptr) return 0;
  CommitChanges();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) {
    DaemonSay(severity_warning,
              String("cannot start a snapshot of the registry (") + nerror(errno) +
                  "); its journal keeps every change meanwhile");
    return -1;
  }
  uint64_t covers = Rotate();
  double began = RegStats::Now();
  pid_t pid = ProcessForkHelper(&ends[1], 1);
  if (pid < 0) {
    int reason = errno;
    close(ends[0]);
    close(ends[1]);
    retry_bytes = JournalBytes() + CHECKPOINT_MIN_BYTES;
    DaemonSay(severity_warning,
              String("cannot start a snapshot of the registry (") + nerror(reason) +
                  "); its journal keeps every change meanwhile");
    return -1;
  }
  if (pid == 0) {
    // The child: the image of the tree at the fork, and nothing of the
    // daemon's but the write end of the pipe, which ends with it. A daemon
    // killed outright takes its snapshot along: the next start removes the
    // file, and nobody is left writing it.
    int keep = ends[1];
    DatabaseMark covered = mark;
    covered.covered = covers;
    covered.revision = revision;
    unsigned long records;
    String error;
    int rc = WriteSnapshot(tree, &carried, SnapshotPath(), covered,
                           records, error);
    // The daemon learns the outcome from the pipe alone: it may have let
    // the system reap its children (SIGCHLD ignored), and then no wait
    // tells it an exit status.
    String said = rc == 0 ? String("+")
                          : "-cannot write " + SnapshotPath() + ": " + error;
    ssize_t ignored = write(keep, said.Chars(), said.Len());
    (void)ignored;
    _exit(rc < 0 ? 1 : 0);
  }
  close(ends[1]);
  child = pid;
  snapshot_child = pid;
  child_pipe = ends[0];
  Watch(this, child_pipe);
  child_covers = covers;
  child_began = began;
  regstats.snapshot_running = 1;
  return 0;
}

int JournaledStore::FinishSnapshot(Boolean wait) {
  if (child <= 0) return 0;
  // The child holds the write end until it ends, and says "+" (done) or
  // "-" and why just before: the end of the pipe is the end of the child.
  struct pollfd ready = {child_pipe, POLLIN, 0};
  if (!wait && poll(&ready, 1, 0) <= 0) return 0;
  String said;
  char text[512];
  for (;;) {
    ssize_t n = read(child_pipe, text, sizeof text);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.AppendData(reinterpret_cast<unsigned char*>(text),
                    static_cast<unsigned>(n));
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Watch(nullptr, child_pipe);
  close(child_pipe);
  child_pipe = -1;
  String path = SnapshotPath();
  child = -1;
  snapshot_child = 0;
  regstats.snapshot_running = 0;
  Boolean good = said.Len() > 0 && said.Char(0) == '+';
  if (good && PutInPlace(path, child_covers) == 0) {
    regstats.Snapshot(RegStats::Now() - child_began, 1);
    return 1;
  }
  if (good) {
    said = "cannot put " + path + " in place as " + dbpath + ": " +
           nerror(errno);
  } else if (said.Len() > 1) {
    said.Skip(1);
  } else {
    said = "its process ended without finishing";
  }
  unlink(path.Chars());
  regstats.Snapshot(RegStats::Now() - child_began, 0);
  retry_bytes = JournalBytes() + CHECKPOINT_MIN_BYTES;
  DaemonSay(severity_warning, "a snapshot of the registry failed (" + said +
                                  "); its journal keeps every change, and "
                                  "the next is tried after more changes");
  return 1;
}

int JournaledStore::PutInPlace(const String& path, uint64_t covered) {
  if (DurableRename(path, dbpath) < 0) return -1;
  mark.covered = covered;
  struct stat info;
  if (stat(dbpath.Chars(), &info) == 0)
    database_bytes = static_cast<uint64_t>(info.st_size);
  DropCovered(covered);
  return 0;
}

void JournaledStore::DropCovered(uint64_t upto) {
  if (legacy.size() > 0) {
    unlink(legacy.c_str());
    legacy.clear();
  }
  uint64_t open = journal.IsOpen() ? journal.Number() : UINT64_MAX;
  for (uint64_t n : ListSegments(dbpath))
    if (n <= upto && n != open) unlink(SegmentPath(dbpath, n).Chars());
  oldest = open == UINT64_MAX ? 0 : open;
  closed_bytes = 0;
  retry_bytes = 0;
  regstats.journal_bytes = JournalBytes();
}

void JournaledStore::Checkpoint() {
  if (!journal.IsOpen() || tree == nullptr) return;
  CommitChanges();
  if (child > 0) FinishSnapshot(1);
  double began = RegStats::Now();
  uint64_t covers = Rotate();
  DatabaseMark covered = mark;
  covered.covered = covers;
  covered.revision = revision;
  String path = SnapshotPath(), error;
  unsigned long records;
  if (WriteSnapshot(tree, &carried, path, covered, records, error) < 0)
    Stop(path, "registry database", error);
  if (PutInPlace(path, covers) < 0)
    Stop(dbpath, "registry database",
         "cannot put " + path + " in place: " + nerror(errno));
  regstats.Snapshot(RegStats::Now() - began, 1);
}

void JournaledStore::AbandonSnapshot() {
  if (child <= 0) return;
  kill(child, SIGKILL);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  unlink(SnapshotPath().Chars());
  Watch(nullptr, child_pipe);
  close(child_pipe);
  child_pipe = -1;
  child = -1;
  snapshot_child = 0;
  regstats.snapshot_running = 0;
}
