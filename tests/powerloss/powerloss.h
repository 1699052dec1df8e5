#ifndef TESTS_POWERLOSS_POWERLOSS_H
#define TESTS_POWERLOSS_POWERLOSS_H

// Builds the disks that a power loss could leave behind a program, from the
// record of its file operations that libnorvpowerloss.so made while it ran
// (recordformat.h tells the environment that turns the library on and the
// record's format).
//
// A test runs the program once under the library to list its events, then
// again from the same files with NORV_POWERLOSS_STOP=N for each point N it
// chooses: the run dies at event N, with every process of the program, as
// at a power failure. Record::Load reads that record and the watched
// directory as the run left it; BuildImage writes one disk a power loss at
// N could leave into a fresh directory, for the program to start on.
//
// The model, for the files directly in the watched directory:
//
// - What the directory held when the run started is durable: the test
//   settles it before (a clean stop of the program that wrote it).
// - A flush (fsync, fdatasync, a write through an O_DSYNC descriptor) of a
//   file makes its bytes and size durable. A flush of the directory makes
//   its entries durable: every creation, rename, link and unlink since its
//   last flush.
// - At the power failure each file holds its durable bytes plus any subset
//   of the 4 KiB pages written since its last flush (the page cache writes
//   back in an order of its own), each such page holding the bytes it had
//   at the failure; a page past the durable end that is kept brings the
//   size up to it, and the gap reads zeros. A file cut shorter since its
//   last flush may be cut or not. The directory holds its durable entries
//   with the changes since its last flush applied up to some point, in the
//   order they were made (file systems commit their metadata in order). A
//   file whose creation was undone is missing; one whose last name went and
//   whose unlink was undone is back with its durable bytes.
//
// Its limits:
//
// - Subdirectories, symbolic links and special files of the watched
//   directory are not followed; neither is anything outside it.
// - Pages are whole: a 4 KiB page is never torn. Stores through a shared
//   writable mapping are not seen: the library checks, by hashes of the
//   pages, that none happened, and the record is refused when one did or
//   could not be checked. So are the other changes the library cannot
//   follow page by page (fallocate, copy_file_range, sendfile, sync(),
//   O_TMPFILE, files moved or linked in from elsewhere, RENAME_EXCHANGE):
//   each is an "unsupported" event, and Problems() names it.
// - Writes that bypass the interposed functions (stdio's internal calls,
//   raw system calls, io_uring) are not seen either. Load compares the
//   directory the run left with what the record says it must hold, page by
//   page outside the pages written since a flush, and fails on any
//   difference, so such a write is found whenever it changed bytes.
// - A file whose last name went keeps no later bytes in the record: where
//   an image brings it back, it brings back its durable bytes only.
// - The program must make the same events, in the same order, in the run
//   that lists them and in the runs that stop, for a stop index to mean the
//   same point; Events() lets a test compare the two.
//
// Nothing here prints or throws; failures come back as false with a
// reason. A Record holds whole copies of the watched files in memory.

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace powerloss {

// Where the test build put libnorvpowerloss.so.
std::string LibraryPath();

// The environment that runs a program under the library: LD_PRELOAD, the
// three variables of recordformat.h (no NORV_POWERLOSS_STOP when stop is
// 0), and ASAN_OPTIONS with verify_asan_link_order=0 added to what this
// process has (the library comes before the sanitizer's runtime). Each entry
// is "NAME=value", to add to or replace in the program's environment.
std::vector<std::string> RunEnvironment(const std::string& watched_dir,
                                        const std::string& record_dir,
                                        long stop = 0);

// One event of a record.
struct Event {
  long index = 0;    // from 1, in the one order of every process
  pid_t pid = 0;
  bool ok = true;    // the call succeeded; a failed call changed nothing
  std::string kind;  // one of the PL_KIND_ words of recordformat.h
  long file = 0;     // the file's number in the record; 0 for none
  std::string path;  // its name in the watched directory; "" for none
  std::string target;            // rename and link: the new name
  long long offset = 0;          // write
  long long length = 0;          // write: bytes; trunc: the new size
  std::string detail;            // the line's FIELDS as recorded (for
                                 // "unsupported", what it was)
};

// How the pages written since each file's last flush fare.
struct PageChoice {
  enum Kind {
    none,           // not one of them: the durable bytes
    prefix,         // the first `fraction` of them (rounded up), in
                    // ascending order
    random_half,    // each with even odds, drawn from `seed`
    all_but_first,  // all but the lowest
    all,            // every one: the file as the program last left it
  };
  Kind kind = none;
  double fraction = 0.5;
  unsigned seed = 0;
};

// How the directory's changes since its last flush fare.
struct DirChoice {
  enum Kind {
    all_undone,   // the durable entries alone
    none_undone,  // every change kept
    prefix,       // the first `fraction` of the changes, in order
  };
  Kind kind = all_undone;
  double fraction = 0.5;
};

struct Variant {
  PageChoice pages;
  DirChoice dir;
  // A short name for reports, such as "pages:half/3 dir:all-undone".
  std::string Name() const;
};

class Record {
 public:
  // Reads the record in record_dir and the watched directory it names, as
  // the run left them: the events before the stop (all of them when the
  // run was not stopped) replayed onto the durable files. False, with the
  // reason in *error, when the record is not whole (a missing event, a line
  // out of form) or the watched directory is not what the record says it
  // must be (a file or a page changed behind the library's back; not
  // checked when Problems() already tells why the record cannot be
  // followed).
  bool Load(const std::string& record_dir, std::string* error);

  // The events before the stop, in order; then the stop itself.
  const std::vector<Event>& Events() const { return events; }
  // The event at which the power failed (it never happened), or null when
  // the run was not stopped.
  const Event* Stop() const { return stopped ? &stop : nullptr; }
  const std::string& WatchedDir() const { return watched; }

  // Why no image may be built: unsupported events, mappings that changed
  // a file or could not be checked. Empty when images may be built.
  const std::vector<std::string>& Problems() const { return problems; }

  // At the stop: the directory changes that wait for a flush of the
  // directory, and the pages of every file written since its last flush.
  size_t PendingDirectoryChanges() const { return pending.size(); }
  size_t PendingPages() const;
  // The files cut shorter since their last flush (they may be cut or not).
  size_t PendingCuts() const;

  // Writes into out_dir (an existing directory; files of the same names
  // are replaced) one disk that a power loss at the stop could leave, as
  // the variant chooses: a file for every entry of the directory. False,
  // with the reason in *error, when Problems() is not empty or a file
  // cannot be written; out_dir may then hold part of the image.
  bool BuildImage(const Variant& variant, const std::string& out_dir,
                  std::string* error) const;

 private:
  struct File {
    std::string durable;       // its bytes as of its last flush
    std::set<long long> dirty;  // pages written since
    long long min_size = -1;   // the smallest size since, or -1
    long long size = 0;        // its size at the stop
    unsigned long long ino = 0;
    bool live = false;         // it has a name at the stop
    std::string bytes;         // its bytes at the stop, when live
  };
  struct Change {
    std::string kind;  // create, rename, link, unlink
    std::string path, target;
    long file = 0;
  };
  typedef std::map<std::string, long> Listing;  // name to file

  bool ReadBase(std::string* error);
  bool ReadEvents(std::string* error);
  bool Replay(const Event& e, std::string* error);
  bool Flush(const Event& e, const std::string& fields, std::string* error);
  bool ReadLive(std::string* error);
  std::string FileImage(long id, const PageChoice& choice) const;

  std::string dir;
  std::string watched;
  unsigned long long watched_dev = 0, watched_ino = 0;
  std::vector<Event> events;
  bool stopped = false;
  Event stop;
  std::map<long, File> files;
  Listing durable_listing;
  Listing live_listing;
  std::vector<Change> pending;
  std::map<long, long> open_maps;  // map id to the index of its mmap
  std::set<long> clean_at_stop;    // map ids checked clean at the stop
  std::vector<std::string> problems;
};

// Up to `count` variants that differ in what they build at the record's
// stop: first no later page with every directory change undone, then, in
// turn from a place the seed chooses (so that stops with different seeds
// see different ones), random halves drawn from the seed, all but the
// first page, ascending prefixes and every page, each with the directory
// changes undone in whole, in part or not at all. Variants that would build
// the same disk as an earlier one are left out: with nothing pending, one.
std::vector<Variant> SpreadVariants(const Record& record, int count,
                                    unsigned seed);

}  // namespace powerloss

#endif  // TESTS_POWERLOSS_POWERLOSS_H
