#include "server/changes/history.h"

ChangeHistory history;

void ChangeHistory::SetBound(unsigned long b) {
  bound = b;
  if (bound == 0) Start(last);
}

void ChangeHistory::Start(uint64_t revision) {
  entries.clear();
  pending.clear();
  overflowed = 0;
  bytes = 0;
  since = last = revision;
}

// A request whose lines alone pass the bound (a large import, a rename of
// a large subtree) would only be thrown away at its Close: it is not
// gathered at all, and the history starts after it.
void ChangeHistory::Add(const StringBase& lines) {
  if (!Enabled() || overflowed) return;
  if (pending.size() + lines.Len() > bound) {
    overflowed = 1;
    std::string().swap(pending);
    return;
  }
  pending.append(lines.ToChars(), lines.Len());
}

void ChangeHistory::Close(uint64_t revision) {
  last = revision;
  if (!Enabled()) return;
  if (overflowed) {
    overflowed = 0;
    entries.clear();
    bytes = 0;
    since = revision;
    return;
  }
  if (!pending.empty()) {
    bytes += pending.size();
    entries.push_back(Entry{revision, std::string()});
    entries.back().lines.swap(pending);
  }
  // The oldest go first; once one has gone, a watch can resume only from
  // its revision on.
  while (bytes > bound && !entries.empty()) {
    bytes -= entries.front().lines.size();
    since = entries.front().revision;
    entries.pop_front();
  }
}
