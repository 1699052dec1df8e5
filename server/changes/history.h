#ifndef SERVER_CHANGES_HISTORY_H
#define SERVER_CHANGES_HISTORY_H

#include <stdint.h>

#include <deque>
#include <string>

#include "ntypes/boolean.h"
#include "ntypes/string.h"

// The recent changes of the served tree, by revision, so that a watcher
// that lost its connection resumes where it stopped ("watch USER PASSWORD
// KEY REV") instead of taking a new snapshot.
//
// Each acknowledged change request's lines (the change stream's, as the
// administrator sees them: proto/changeline.h) are gathered while it runs
// (Add) and kept under the revision it made (Close). The history holds
// every change after revision Since() up to Last(); at most `bound` bytes
// of lines are kept, the oldest revisions going first, and Since() moves up
// past each one that goes. A request that changed nothing a watcher could
// see keeps no entry, and the history still covers it.
//
// Kept in memory while the daemon runs. A clean stop writes it to a file
// that the next start takes back when it loads the very revision the
// history ends at (server/changes/historyfile.h); every other start begins
// a history with nothing missed after the revision it loaded (Start).
// Single-threaded, like the whole daemon.
class ChangeHistory {
 public:
  // The most bytes of lines kept; 0 keeps none, and no watch resumes.
  void SetBound(unsigned long bytes);
  unsigned long Bound() const { return bound; }
  Boolean Enabled() const { return bound > 0; }

  // Nothing is kept yet, and nothing after `revision` was missed: the
  // served tree is at that revision.
  void Start(uint64_t revision);
  // Lines of the request now being carried out.
  void Add(const StringBase& lines);
  // That request made `revision`: its lines are kept under it.
  void Close(uint64_t revision);

  // Whether every change after `revision` is here: a watch may resume
  // from it.
  Boolean Covers(uint64_t revision) const {
    return Enabled() && revision >= since && revision <= last;
  }
  uint64_t Since() const { return since; }
  uint64_t Last() const { return last; }
  unsigned long Bytes() const { return bytes; }
  // The revisions kept with lines of their own.
  unsigned long Count() const { return entries.size(); }

  // Calls each(revision, lines) for every kept revision after `revision`,
  // oldest first.
  template <typename Each>
  void EachAfter(uint64_t revision, Each each) const {
    for (const Entry& e : entries)
      if (e.revision > revision)
        each(e.revision, ConstString(e.lines.data(),
                                     static_cast<unsigned>(e.lines.size())));
  }

 private:
  struct Entry {
    uint64_t revision;
    std::string lines;
  };
  std::deque<Entry> entries;
  std::string pending;
  uint64_t since = 0;
  uint64_t last = 0;
  unsigned long bytes = 0;
  unsigned long bound = 0;
  Boolean overflowed = 0;  // the request now carried out passed the bound
};

extern ChangeHistory history;

#endif
