/*
 * Works out which files and bytes a directory could hold if power failed at a recorded moment, and
 * writes such outcomes as real files. Record::Load reads the starting files, then the event list,
 * replays the events in index order and last compares the result with the directory on disk. The
 * replay keeps two views: the live listing and sizes, and the durable listing and bytes that
 * flushes have secured. BuildImage, which needs a loaded record, starts from the durable view and
 * adds the pending pages and directory changes a Variant picks; SpreadVariants proposes variants
 * that differ. A contradiction in the record makes Load fail, while an entry in `problems` lets
 * Load go on but makes BuildImage refuse.
 */
#include "tests/powerloss/powerloss.h"

#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "tests/powerloss/recordformat.h"

namespace powerloss {
namespace {

// Being a long long, it can stand beside file offsets in std::min, which wants both arguments of
// one type.
const long long kPage = PL_PAGE;

// The loop ends with n at 0 on end of file and at -1 on a read error, so an error gives false even
// when some bytes already reached *out.
bool ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, n);
  close(fd);
  return n == 0;
}

// Replaces whatever the file held. An empty string skips the loop and leaves an empty file, and a
// short write is carried on from `done`.
bool WriteWhole(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += n;
  }
  // The result of close counts too, since some file systems report a failed write only there.
  return close(fd) == 0 && done == bytes.size();
}

// Runs of spaces yield no empty words, so "a  b" gives two. A field that is empty must therefore
// be spelled out in the record, which Decode reads as "-".
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Hands each line of text, without its newline, to `each`, until it
// answers false; answers whether every line went.
template <typename Each>
bool Lines(const std::string& text, Each each) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Text after the last newline still counts as a line.
    if (end == std::string::npos) end = text.size();
    if (!each(text.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Undoes the record's spelling of names, which keeps spaces out of fields: "a%20b" becomes "a b".
// A '%' with fewer than two characters after it is kept as it stands.
std::string Decode(const std::string& name) {
  if (name == "-") return "";
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '%' && i + 2 < name.size()) {
      out += static_cast<char>(strtol(name.substr(i + 1, 2).c_str(), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the '%'.
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Rebuilds the tail of a split line with single spaces. When `from` is at or past the end, the
// result is empty, as for an event with just six words.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

long long Number(const std::string& word) { return atoll(word.c_str()); }

std::string At(const Event& e) {
  return "event " + std::to_string(e.index) + " (" + e.kind + " " +
         (e.path.empty() ? "-" : e.path) + ")";
}

}  // namespace

std::string LibraryPath() { return NORV_POWERLOSS_LIBRARY; }

// Gives NAME=value strings for the process to be recorded. What the caller already has in
// LD_PRELOAD and ASAN_OPTIONS is kept and extended, not replaced.
std::vector<std::string> RunEnvironment(const std::string& watched_dir,
                                        const std::string& record_dir,
                                        long stop) {
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  if (!options.empty()) options += ":";
  // AddressSanitizer otherwise ends a program at its start when another preloaded library comes
  // ahead of its runtime.
  options += "verify_asan_link_order=0";
  const char* preload = getenv("LD_PRELOAD");
  // The recording library goes first because the loader searches preloaded libraries in order, so
  // its versions of the calls are found before those of others.
  std::string libraries = LibraryPath();
  if (preload != nullptr && *preload) libraries += std::string(":") + preload;
  return {"LD_PRELOAD=" + libraries,
          std::string(PL_ENV_DIR) + "=" + watched_dir,
          std::string(PL_ENV_RECORD) + "=" + record_dir,
          std::string(PL_ENV_STOP) + "=" + std::to_string(stop),
          "ASAN_OPTIONS=" + options};
}

// SpreadVariants also uses this text as a key to tell page choices apart. Fractions are cut to two
// decimals, so 0.5 reads "prefix/0.50" and two fractions closer than that may share a name.
std::string Variant::Name() const {
  std::string name = "pages:";
  char fraction[32];
  switch (pages.kind) {
    case PageChoice::none: name += "none"; break;
    case PageChoice::prefix:
      snprintf(fraction, sizeof fraction, "prefix/%.2f", pages.fraction);
      name += fraction;
      break;
    case PageChoice::random_half:
      name += "half/" + std::to_string(pages.seed);
      break;
    case PageChoice::all_but_first: name += "all-but-first"; break;
    case PageChoice::all: name += "all"; break;
  }
  name += " dir:";
  switch (dir.kind) {
    case DirChoice::all_undone: name += "all-undone"; break;
    case DirChoice::none_undone: name += "none-undone"; break;
    case DirChoice::prefix:
      snprintf(fraction, sizeof fraction, "prefix/%.2f", dir.fraction);
      name += fraction;
      break;
  }
  return name;
}

bool Record::Load(const std::string& record_dir, std::string* error) {
  *this = Record();
  dir = record_dir;
  // The base comes first, because Replay looks up files and names that ReadBase puts in place.
  if (!ReadBase(error) || !ReadEvents(error)) return false;
  for (const Event& e : events)
    if (!Replay(e, error)) return false;
  // A mapping still open here could have changed its file without any recorded write. Only one
  // found clean at the stop is excused; in a run that did not stop, each open mapping is a
  // problem.
  for (const auto& open : open_maps) {
    if (stopped && clean_at_stop.count(open.first)) continue;
    problems.push_back("the shared writable mapping of event " +
                       std::to_string(open.second) +
                       " was alive at the stop and not found unchanged");
  }
  // Must come last: it checks the finished replay against the disk, and it skips comparing bytes
  // once `problems` has an entry.
  return ReadLive(error);
}

// Takes "dir" lines of four words and "file" lines of six; any other line fails the load. The
// bytes of each file are read from a copy named by its id.
bool Record::ReadBase(std::string* error) {
  std::string text;
  if (!ReadWhole(dir + "/" PL_BASE_LIST, &text)) {
    *error = dir + ": no " PL_BASE_LIST "; was the library loaded?";
    return false;
  }
  bool whole = Lines(text, [&](const std::string& line) {
    std::vector<std::string> w = Words(line);
    if (w.size() == 4 && w[0] == "dir") {
      watched = w[1];
      watched_dev = strtoull(w[2].c_str(), nullptr, 10);
      watched_ino = strtoull(w[3].c_str(), nullptr, 10);
    } else if (w.size() == 6 && w[0] == "file") {
      long id = atol(w[1].c_str());
      File& f = files[id];
      if (!ReadWhole(dir + "/" PL_BASE_DIR "/" + w[1], &f.durable)) {
        *error = "the record lacks the first bytes of " + Decode(w[2]);
        return false;
      }
      f.ino = strtoull(w[4].c_str(), nullptr, 10);
      f.size = static_cast<long long>(f.durable.size());
      durable_listing[Decode(w[2])] = id;
    } else {
      *error = PL_BASE_LIST " line out of form: " + line;
      return false;
    }
    return true;
  });
  if (!whole) return false;
  // The starting state counts as fully durable, so both views begin equal and nothing is pending.
  live_listing = durable_listing;
  if (watched.empty()) {
    *error = PL_BASE_LIST " names no directory";
    return false;
  }
  return true;
}

// Fills `events` with the calls before the stop, sorted and numbered from 1 without gaps, and
// keeps the stop itself apart in `stop`.
bool Record::ReadEvents(std::string* error) {
  std::string text;
  ReadWhole(dir + "/" PL_EVENTS, &text);  // a run without events has none
  bool whole = Lines(text, [&](const std::string& line) {
    std::vector<std::string> w = Words(line);
    // These lines tell how a mapping stood at the stop. They have "-" in place of an index, so
    // they stay out of the numbering checked below.
    if (w.size() == 5 && w[0] == "-" && w[2] == PL_KIND_MAPCHECK) {
      if (w[4] == PL_VERDICT_CLEAN)
        clean_at_stop.insert(atol(w[3].c_str()));
      else if (w[4] == PL_VERDICT_OTHER)
        problems.push_back("process " + w[1] +
                           " held a shared writable mapping of a watched "
                           "file at the stop, which no one could check");
      else
        problems.push_back("a shared writable mapping changed its file "
                           "before the stop");
      return true;
    }
    if (w.size() < 6) {
      *error = PL_EVENTS " line out of form: " + line;
      return false;
    }
    Event e;
    e.index = atol(w[0].c_str());
    e.pid = atoi(w[1].c_str());
    e.ok = w[2] != PL_RESULT_ERR;
    e.kind = w[3];
    e.file = atol(w[4].c_str());
    e.path = Decode(w[5]);
    // The detail stays encoded, as its words are split again later by Replay or Flush.
    e.detail = Join(w, 6);
    if (e.kind == PL_KIND_WRITE && w.size() >= 8) {
      e.offset = Number(w[6]);
      e.length = Number(w[7]);
    } else if (e.kind == PL_KIND_TRUNC && w.size() >= 7) {
      e.length = Number(w[6]);
    } else if ((e.kind == PL_KIND_RENAME || e.kind == PL_KIND_LINK) &&
               w.size() >= 7) {
      e.target = Decode(w[6]);
    }
    // The stop is held out of `events`, so Replay does not apply it and its effect is in neither
    // view.
    if (w[2] == PL_RESULT_STOP) {
      if (stopped) {
        *error = "the record holds two stops";
        return false;
      }
      stopped = true;
      stop = e;
    } else {
      events.push_back(e);
    }
    return true;
  });
  if (!whole) return false;
  // Lines need not stand in index order, but the replay depends on it.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.index < b.index; });
  for (size_t i = 0; i < events.size(); i++) {
    // Catches gaps and duplicates alike: indexes 1, 2, 4 fail at i = 2, and the message names
    // event 3.
    if (events[i].index != static_cast<long>(i + 1)) {
      *error = "event " + std::to_string(i + 1) +
               " is missing from the record: a process died in the middle "
               "of it, or the record was cut";
      return false;
    }
  }
  // With five events before it, the stop must have index 6; any other number means that events
  // were lost or came after it.
  if (stopped && stop.index != static_cast<long>(events.size() + 1)) {
    *error = "the stop is event " + std::to_string(stop.index) + " but " +
             std::to_string(events.size()) + " events come before it";
    return false;
  }
  return true;
}

// Applies one event to the live view. Name changes also go to `pending` until a directory flush,
// and writes and truncations stay in the file's `dirty` and `min_size` until a file flush. False
// means the record contradicts itself; a change that merely cannot be followed goes to `problems`
// and the replay continues.
bool Record::Replay(const Event& e, std::string* error) {
  // A call that failed changed nothing, yet its event still holds a place in the numbering.
  if (!e.ok) return true;
  auto file = [&](File** f) {
    auto it = files.find(e.file);
    if (it == files.end()) {
      *error = At(e) + " names a file the record never saw made";
      return false;
    }
    *f = &it->second;
    return true;
  };
  // Checked before live_listing[e.path] is read, since indexing a missing name would quietly add
  // it.
  auto named = [&]() {
    if (live_listing.count(e.path)) return true;
    *error = At(e) + ": the record has no such name there";
    return false;
  };
  File* f = nullptr;
  if (e.kind == PL_KIND_CREATE) {
    if (files.count(e.file) || live_listing.count(e.path)) {
      *error = At(e) + " makes a file the record already has";
      return false;
    }
    std::vector<std::string> w = Words(e.detail);
    files[e.file].ino = w.size() == 2 ? strtoull(w[1].c_str(), nullptr, 10) : 0;
    live_listing[e.path] = e.file;
    pending.push_back({e.kind, e.path, "", e.file});
  } else if (e.kind == PL_KIND_TRUNC) {
    if (!file(&f)) return false;
    f->size = e.length;
    // Keeps the shortest length since the last flush, with a negative value for no truncation. A
    // file cut to 100 bytes and then grown to 5000 keeps 100 here, because old bytes past 100 are
    // gone even though the file is long again.
    if (f->min_size < 0 || e.length < f->min_size) f->min_size = e.length;
  } else if (e.kind == PL_KIND_WRITE) {
    if (!file(&f)) return false;
    // A write of no bytes neither extends the file nor touches a page, whatever its offset.
    if (e.length == 0) return true;
    f->size = std::max(f->size, e.offset + e.length);
    // The last page is that of the last byte written, not of the one after it. If pages were 4096
    // bytes, 200 bytes at offset 4000 would end at byte 4199 and mark pages 0 and 1.
    for (long long p = e.offset / kPage; p <= (e.offset + e.length - 1) / kPage;
         p++)
      f->dirty.insert(p);
  } else if (e.kind == PL_KIND_FLUSH) {
    return Flush(e, e.detail, error);
  } else if (e.kind == PL_KIND_DIRFLUSH) {
    // Makes all names durable at once, but no file contents: a file created and not flushed keeps
    // its pending pages.
    durable_listing = live_listing;
    pending.clear();
  } else if (e.kind == PL_KIND_RENAME) {
    if (!named()) return false;
    long id = live_listing[e.path];
    auto to = live_listing.find(e.target);
    // Two names of one file: the rename does nothing.
    if (to != live_listing.end() && to->second == id) return true;
    live_listing[e.target] = id;
    live_listing.erase(e.path);
    pending.push_back({e.kind, e.path, e.target, id});
  } else if (e.kind == PL_KIND_LINK) {
    if (!named()) return false;
    live_listing[e.target] = live_listing[e.path];
    pending.push_back({e.kind, e.path, e.target, live_listing[e.path]});
  } else if (e.kind == PL_KIND_UNLINK) {
    if (!named()) return false;
    // The file id is read from the listing here, so the entry can be erased only afterwards.
    pending.push_back({e.kind, e.path, "", live_listing[e.path]});
    live_listing.erase(e.path);
  } else if (e.kind == PL_KIND_MMAP) {
    open_maps[atol(e.detail.c_str())] = e.index;
  } else if (e.kind == PL_KIND_MUNMAP) {
    std::vector<std::string> w = Words(e.detail);
    if (w.size() == 2 && w[1] == PL_VERDICT_CHANGED)
      problems.push_back(At(e) + ": stores through a shared mapping changed "
                                 "the file, which the record cannot follow");
    // A closed mapping must leave the table, or Load would report it as still alive.
    if (!w.empty()) open_maps.erase(atol(w[0].c_str()));
  } else if (e.kind == PL_KIND_UNSUPPORTED) {
    problems.push_back(At(e) + ": " + e.detail +
                       " is a change the record cannot follow");
  } else {
    *error = At(e) + " is of a kind this builder does not know";
    return false;
  }
  return true;
}

// Brings the file's durable bytes up to the moment of the flush, using the pages the library saved
// then. The fields are the size, the shortest size, the number of pages and their offset in the
// pages file. A failure may leave `durable` half updated, which is why Load gives up on false.
bool Record::Flush(const Event& e, const std::string& fields,
                   std::string* error) {
  File* f;
  auto it = files.find(e.file);
  if (it == files.end()) {
    *error = At(e) + " flushes a file the record never saw made";
    return false;
  }
  f = &it->second;
  std::vector<std::string> w = Words(fields);
  if (w.size() != 4) {
    *error = At(e) + ": flush fields out of form";
    return false;
  }
  long long size = Number(w[0]), min_size = Number(w[1]),
            count = Number(w[2]), at = Number(w[3]);
  // The library and this replay follow the same calls: a difference means
  // a change that one of them did not see.
  if (size != f->size || min_size != f->min_size) {
    *error = At(e) + ": the file holds " + std::to_string(size) +
             " bytes where the writes and truncations recorded make " +
             std::to_string(f->size) + ": it changed behind the record's back";
    return false;
  }
  std::set<long long> expected;
  // A page written and then cut off by a truncation lies past the end, so the flush is not
  // expected to hold it.
  for (long long p : f->dirty)
    if (p * kPage < size) expected.insert(p);
  int fd = open((dir + "/" PL_PAGES).c_str(), O_RDONLY | O_CLOEXEC);
  std::string page(kPage, '\0');
  // In place: a journal is flushed thousands of times.
  std::string& durable = f->durable;
  // The cut must come before the growth. With 10000 durable bytes, a shortest size of 100 and a
  // size of 5000, the first 100 bytes stay and 4900 zeros follow, over which the saved pages are
  // then laid.
  if (min_size >= 0 && static_cast<long long>(durable.size()) > min_size)
    durable.resize(min_size);
  durable.resize(size, '\0');
  bool whole = fd >= 0;
  std::set<long long> found;
  for (long long i = 0; whole && i < count; i++) {
    unsigned char number[8];
    // Each saved page is an 8-byte page number followed by a full page of bytes.
    off_t where = at + i * (8 + kPage);
    whole = pread(fd, number, 8, where) == 8 &&
            pread(fd, &page[0], kPage, where + 8) == kPage;
    long long p = 0;
    // The number is stored lowest byte first, so the loop runs from the top byte down: bytes 1, 2,
    // 0, 0, 0, 0, 0, 0 give 2 * 256 + 1 = 513.
    for (int b = 7; b >= 0; b--) p = p << 8 | number[b];
    found.insert(p);
    long long begin = p * kPage;
    if (whole && begin < size)
      durable.replace(begin, std::min(kPage, size - begin), page, 0,
                      std::min(kPage, size - begin));
  }
  if (fd >= 0) close(fd);
  if (!whole) {
    *error = At(e) + ": " PL_PAGES " lacks its pages";
    return false;
  }
  if (found != expected) {
    *error = At(e) + ": the pages flushed are not the pages written";
    return false;
  }
  // Durable and live bytes now agree, so nothing of this file is pending any more.
  f->dirty.clear();
  f->min_size = -1;
  return true;
}

// Reads the directory as the stop left it and demands that it match the replay: the same names,
// the same inodes and, where no problem was noted, the same sizes and unwritten pages. The
// directory must not be touched between the run and this call.
bool Record::ReadLive(std::string* error) {
  struct stat st;
  if (stat(watched.c_str(), &st) != 0 ||
      static_cast<unsigned long long>(st.st_dev) != watched_dev ||
      static_cast<unsigned long long>(st.st_ino) != watched_ino) {
    *error = watched + " is not the directory the record watched";
    return false;
  }
  std::set<std::string> there;
  if (DIR* d = opendir(watched.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      std::string path = watched + "/" + entry->d_name;
      // Only regular files take part; lstat keeps a symbolic link from passing for the file it
      // points to.
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        there.insert(entry->d_name);
    }
    closedir(d);
  }
  for (const std::string& name : there) {
    if (!live_listing.count(name)) {
      *error = name + " is in " + watched +
               " but the record never saw it made";
      return false;
    }
  }
  for (const auto& entry : live_listing) {
    File& f = files[entry.second];
    if (f.live) continue;  // a second name of a file read already
    std::string path = watched + "/" + entry.first;
    if (!there.count(entry.first) || stat(path.c_str(), &st) != 0 ||
        !ReadWhole(path, &f.bytes)) {
      *error = entry.first + " is missing from " + watched +
               " though the record says it is there";
      return false;
    }
    if (static_cast<unsigned long long>(st.st_ino) != f.ino) {
      *error = entry.first + " in " + watched +
               " is another file than the one the record knows";
      return false;
    }
    // Marks a file that still has a name at the stop. One whose last name was removed stays
    // unmarked, and FileImage then gives its durable bytes.
    f.live = true;
    // A record that cannot be followed has said why already: its bytes
    // need not agree.
    if (!problems.empty()) continue;
    long long size = static_cast<long long>(f.bytes.size());
    if (size != f.size) {
      *error = entry.first + " holds " + std::to_string(size) +
               " bytes where the writes and truncations recorded make " +
               std::to_string(f.size) + ": it changed behind the record's back";
      return false;
    }
    // Builds what the file would hold without its pending writes, by the same cut and zero fill as
    // in Flush. Any difference outside the dirty pages then shows a change that was not recorded.
    std::string expected = f.durable;
    if (f.min_size >= 0 && static_cast<long long>(expected.size()) > f.min_size)
      expected.resize(f.min_size);
    expected.resize(size, '\0');
    for (long long p = 0; p * kPage < size; p++) {
      if (f.dirty.count(p)) continue;
      long long n = std::min(kPage, size - p * kPage);
      if (expected.compare(p * kPage, n, f.bytes, p * kPage, n) != 0) {
        *error = "page " + std::to_string(p) + " of " + entry.first +
                 " changed with no write the record saw";
        return false;
      }
    }
  }
  return true;
}

size_t Record::PendingPages() const {
  size_t pages = 0;
  for (const auto& entry : files)
    if (entry.second.live) pages += entry.second.dirty.size();
  return pages;
}

// Counts files whose truncation took durable bytes away. Such a cut is pending even with no dirty
// page: 8000 durable bytes cut to 100 count, while 50 durable bytes with the same shortest size do
// not.
size_t Record::PendingCuts() const {
  size_t cuts = 0;
  for (const auto& entry : files)
    if (entry.second.live && entry.second.min_size >= 0 &&
        entry.second.min_size < static_cast<long long>(entry.second.durable.size()))
      cuts++;
  return cuts;
}

// Gives the bytes one file has after the power loss. With `none` even a pending truncation is
// undone, and with `all` the live bytes come back whole; the choices between apply the truncation
// and then lay the chosen pages over the durable bytes.
std::string Record::FileImage(long id, const PageChoice& choice) const {
  const File& f = files.at(id);
  if (!f.live || choice.kind == PageChoice::none) return f.durable;
  if (choice.kind == PageChoice::all) return f.bytes;
  std::vector<long long> pages;
  // The pages come in ascending order, so a prefix means the lowest page numbers, not the earliest
  // writes.
  for (long long p : f.dirty)
    if (p * kPage < static_cast<long long>(f.bytes.size())) pages.push_back(p);
  std::vector<long long> chosen;
  switch (choice.kind) {
    case PageChoice::prefix: {
      // Rounds up, so half of 3 pages is 2. The small subtraction absorbs floating-point error:
      // 0.07 * 100 comes out just above 7 and would otherwise round to 8.
      size_t n = static_cast<size_t>(ceil(choice.fraction * pages.size() - 1e-9));
      chosen.assign(pages.begin(), pages.begin() + std::min(n, pages.size()));
      break;
    }
    case PageChoice::random_half: {
      // Seeding from both the choice and the file id gives files their own draws, yet the same
      // variant picks the same pages each time it is built.
      std::mt19937 draw(choice.seed * 2654435761u ^ static_cast<unsigned>(id));
      for (long long p : pages)
        if (draw() & 1) chosen.push_back(p);
      break;
    }
    case PageChoice::all_but_first:
      if (!pages.empty()) chosen.assign(pages.begin() + 1, pages.end());
      break;
    default:
      break;
  }
  std::string out = f.durable;
  if (f.min_size >= 0 && static_cast<long long>(out.size()) > f.min_size)
    out.resize(f.min_size);
  for (long long p : chosen) {
    size_t begin = static_cast<size_t>(p * kPage);
    size_t end = std::min(f.bytes.size(), begin + static_cast<size_t>(kPage));
    // A chosen page may lie beyond the bytes so far. If only page 2 of a file with no durable
    // bytes is chosen, pages 0 and 1 read as zeros.
    if (out.size() < end) out.resize(end, '\0');
    out.replace(begin, end - begin, f.bytes, begin, end - begin);
  }
  return out;
}

// Writes one file for each name that survives. The output directory must already exist, and files
// in it under other names are left alone.
bool Record::BuildImage(const Variant& variant, const std::string& out_dir,
                        std::string* error) const {
  if (!problems.empty()) {
    *error = "no image can be built from this record:";
    for (const std::string& p : problems) *error += "\n  " + p;
    return false;
  }
  // Zero stands for all_undone. A fraction rounds down here, so half of 5 changes keeps 2.
  size_t keep = 0;
  if (variant.dir.kind == DirChoice::none_undone)
    keep = pending.size();
  else if (variant.dir.kind == DirChoice::prefix)
    keep = static_cast<size_t>(variant.dir.fraction * pending.size());
  Listing listing = durable_listing;
  // Changes are kept only as an unbroken run from the oldest, so each rename, link or unlink finds
  // the names that earlier changes made.
  for (size_t i = 0; i < keep && i < pending.size(); i++) {
    const Change& c = pending[i];
    if (c.kind == PL_KIND_CREATE) {
      listing[c.path] = c.file;
    } else if (c.kind == PL_KIND_RENAME) {
      listing[c.target] = listing[c.path];
      listing.erase(c.path);
    } else if (c.kind == PL_KIND_LINK) {
      listing[c.target] = listing[c.path];
    } else if (c.kind == PL_KIND_UNLINK) {
      listing.erase(c.path);
    }
  }
  for (const auto& entry : listing) {
    std::string path = out_dir + "/" + entry.first;
    // Two names of one file become two separate files with equal bytes.
    if (!WriteWhole(path, FileImage(entry.second, variant.pages))) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

// Returns at most `count` variants, and fewer when too few of them would differ for this record.
std::vector<Variant> SpreadVariants(const Record& record, int count,
                                    unsigned seed) {
  typedef PageChoice P;
  typedef DirChoice D;
  const Variant nothing = {{P::none, 0, 0}, {D::all_undone, 0}};
  const Variant others[] = {
      {{P::random_half, 0, seed}, {D::none_undone, 0}},
      {{P::all_but_first, 0, 0}, {D::prefix, 0.5}},
      {{P::prefix, 0.5, 0}, {D::all_undone, 0}},
      {{P::random_half, 0, seed + 1}, {D::all_undone, 0}},
      {{P::prefix, 0.25, 0}, {D::none_undone, 0}},
      {{P::random_half, 0, seed + 2}, {D::prefix, 0.5}},
      {{P::all, 0, 0}, {D::none_undone, 0}},
  };
  const size_t n = sizeof others / sizeof others[0];
  std::vector<Variant> candidates = {nothing};
  // The variant that loses everything stays first, and the seed only turns the order of the
  // others. With 7 of them, seed 9 starts at index 2, so a small count still reaches different
  // variants as the seed changes.
  for (size_t i = 0; i < n; i++) candidates.push_back(others[(seed + i) % n]);
  bool pages = record.PendingPages() + record.PendingCuts() > 0;
  size_t changes = record.PendingDirectoryChanges();
  std::vector<Variant> out;
  std::set<std::string> built;
  for (const Variant& v : candidates) {
    if (static_cast<int>(out.size()) >= count) break;
    // What the variant changes at this stop: its pages only when some are
    // pending, and the number of directory changes it keeps.
    Variant effective = v;
    if (!pages) effective.pages = PageChoice();
    // Must round just as BuildImage does. With one pending change, a prefix of 0.5 keeps 0 and so
    // counts the same as all_undone.
    size_t keep = v.dir.kind == D::none_undone ? changes
                  : v.dir.kind == D::prefix
                      ? static_cast<size_t>(v.dir.fraction * changes)
                      : 0;
    // The directory part of the name is held constant here, because the number of kept changes
    // added next stands for it.
    std::string key = effective.pages.kind == P::none
                          ? "none"
                          : Variant{effective.pages, D()}.Name();
    key += "/" + std::to_string(keep);
    // The variant is returned as it was listed; the reduced copy serves only to make the key.
    if (built.insert(key).second) out.push_back(v);
  }
  return out;
}

}  // namespace powerloss
