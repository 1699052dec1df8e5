/*
 * Carries the change history over a restart through one checksummed file. At the stop, KeepHistory
 * has WriteHistoryFile stream the entries through a Writer into a file beside the final one, which
 * is renamed once it is flushed. At the start, TakeKeptHistory has ReadHistoryFile replay the
 * entries through Add and Close into a scratch history, moved into the caller's only when every
 * check has passed. The inner functions only return codes, errno or a reason; the two outer ones
 * work on the global history and do the logging.
 */
#include "server/changes/historyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "ntypes/crc32c.h"
#include "ntypes/durablefile.h"
#include "ntypes/sysutil.h"
#include "server/daemon/daemonlog.h"

namespace {

const char magic[4] = {'N', 'R', 'H', '1'};
// WriteHistoryFile's appends and ReadInto's offsets must both add up to this, so a field added to
// the header changes all three places.
const size_t header_bytes = 4 + 2 * RegistryId::SIZE + 8 + 8 + 8;
// Written out in pieces of about this size, so that a history of many
// megabytes needs no second copy of itself in memory at the stop.
const size_t piece_bytes = 1 << 20;

String Decimal(uint64_t n) {
  // The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminator.
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  return String(text);
}

// Least significant byte first, whatever the host's byte order: 258 (0x102) becomes the bytes 2, 1
// and six zeros.
void Put64(std::string& out, uint64_t n) {
  for (int i = 0; i < 8; i++) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// Undoes Put64 from the highest byte down: 2, 1 and six zeros give 258 again. The bytes must be
// unsigned, or one from 0x80 up would be sign-extended into the number.
uint64_t Get64(const unsigned char* p) {
  uint64_t n = 0;
  for (int i = 7; i >= 0; i--) n = (n << 8) | p[i];
  return n;
}

// Everything written passes through here, and into the checksum.
class Writer {
 public:
  explicit Writer(int to) : fd(to) {}
  // Callers append here directly; the bytes enter the checksum only at Flush.
  std::string buffer;
  uint32_t crc = 0;
  int Flush() {
    // The checksum is taken before the write, because WriteAll empties the buffer. Each call goes
    // on from the crc of the one before, so the pieces give the same value as one pass over
    // everything.
    crc = Crc32c(crc, buffer.data(), buffer.size());
    return WriteAll(buffer.data(), buffer.size());
  }
  // Writes without checksumming, which is how the trailer goes out. A short write goes on from
  // where it stopped.
  int WriteAll(const char* p, size_t left) {
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, and the caller would report a stale one.
        if (n == 0) errno = EIO;
        return -1;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Only now, since p may point into this buffer.
    buffer.clear();
    return 0;
  }
 private:
  int fd;
};

// Reads exactly the bytes asked for, checksumming them, and knows how many
// are left in the file, so that no length read from a damaged file makes
// it allocate more than the file holds.
class Reader {
 public:
  Reader(int from, uint64_t size) : fd(from), left(size) {}
  uint32_t crc = 0;
  uint64_t Left() const { return left; }
  // 0, or -1 with errno (0 for a file cut short).
  int Read(void* to, size_t n, Boolean checksum = 1) {
    // Refused before a byte is read; errno 0 is what CutShortOr takes for a short file.
    if (n > left) {
      errno = 0;
      return -1;
    }
    char* p = static_cast<char*>(to);
    for (size_t done = 0; done < n;) {
      ssize_t got = read(fd, p + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = 0;
        return -1;
      }
      done += static_cast<size_t>(got);
    }
    left -= n;
    // The trailer is read with checksum 0, as it cannot cover itself.
    if (checksum) crc = Crc32c(crc, p, n);
    return 0;
  }
 private:
  int fd;
  uint64_t left;
};

// To be called straight after a failed Read, while errno is still the one it left.
String CutShortOr(const char* what) {
  if (errno == 0) return String("it is cut short");
  return String(what) + ": " + nerror(errno);
}

// Reads the whole file at path, already open as fd, into kept (whose bound
// is set). 0, or -1 with why.
int ReadInto(int fd, uint64_t size, const RegistryId& id, uint64_t revision,
             ChangeHistory& kept, RegistryId& lineage_kept, String& why) {
  Reader in(fd, size);
  unsigned char head[header_bytes];
  if (in.Read(head, sizeof head) < 0) {
    why = CutShortOr("cannot read it");
    return -1;
  }
  if (memcmp(head, magic, sizeof magic) != 0) {
    why = "it is not a history file";
    return -1;
  }
  RegistryId found;
  memcpy(found.bytes, head + 4, RegistryId::SIZE);
  memcpy(lineage_kept.bytes, head + 4 + RegistryId::SIZE, RegistryId::SIZE);
  const unsigned char* p = head + 4 + 2 * RegistryId::SIZE;
  uint64_t since = Get64(p), last = Get64(p + 8), count = Get64(p + 16);
  // Equal ends are valid: a history with no changes kept.
  if (since > last) {
    why = "it is damaged (its range of revisions is empty)";
    return -1;
  }
  kept.Start(since);
  uint64_t previous = since;
  std::string lines;
  for (uint64_t i = 0; i < count; i++) {
    unsigned char entry[16];
    if (in.Read(entry, sizeof entry) < 0) {
      why = CutShortOr("cannot read it");
      return -1;
    }
    uint64_t n = Get64(entry), len = Get64(entry + 8);
    // With since 10 and last 14, the entries 11, 13, 14 pass, while 10, 15 or a repeated 13 is
    // refused.
    if (n <= previous || n > last) {
      why = "it is damaged (its revisions are out of order)";
      return -1;
    }
    // Checked before the resize, so a damaged length allocates nothing. ConstString takes an
    // unsigned length, hence the second limit.
    if (len > in.Left() || len > UINT_MAX) {
      why = "it is cut short or damaged (an entry runs past its end)";
      return -1;
    }
    lines.resize(static_cast<size_t>(len));
    if (in.Read(&lines[0], lines.size()) < 0) {
      why = CutShortOr("cannot read it");
      return -1;
    }
    // Replaying through Add and Close applies the bound as at run time. With a bound of 20 and
    // three entries of 10 bytes at 11, 13 and 14, the third makes 30, so 11 goes and Since()
    // becomes 11.
    kept.Add(ConstString(lines.data(), static_cast<unsigned>(lines.size())));
    kept.Close(n);
    previous = n;
  }
  // The last revisions may have had no lines and so no entry; with nothing pending this just moves
  // Last() up to the recorded end.
  kept.Close(last);
  uint32_t computed = in.crc;
  unsigned char trailer[4];
  if (in.Read(trailer, sizeof trailer, 0) < 0) {
    why = CutShortOr("cannot read it");
    return -1;
  }
  // Widened before shifting, since a byte promoted to int could overflow its sign bit at 24.
  uint32_t stored = static_cast<uint32_t>(trailer[0]) |
                    static_cast<uint32_t>(trailer[1]) << 8 |
                    static_cast<uint32_t>(trailer[2]) << 16 |
                    static_cast<uint32_t>(trailer[3]) << 24;
  // Extra bytes after a matching trailer are refused too, through Left().
  if (stored != computed || in.Left() != 0) {
    why = "it is damaged (its checksum does not match)";
    return -1;
  }
  // Only a whole file says whose it is and where it ends.
  if (found != id) {
    why = "it is of another registry (identity " + found.Hex() +
          ", this registry's is " + id.Hex() + ")";
    return -1;
  }
  if (last != revision) {
    why = "it ends at revision " + Decimal(last) + ", and the registry was "
          "loaded at revision " + Decimal(revision) + " (it went on after "
          "that stop, or was put back from a copy)";
    return -1;
  }
  return 0;
}

}  // namespace

int WriteHistoryFile(const String& path, const ChangeHistory& h,
                     const RegistryId& id, const RegistryId& of_lineage) {
  String fresh = path + ".new";
  // Made afresh, so that it has this mode whatever a file left there had.
  unlink(fresh.Chars());
  int fd = open(fresh.Chars(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  Writer out(fd);
  out.buffer.append(magic, sizeof magic);
  out.buffer.append(reinterpret_cast<const char*>(id.bytes), RegistryId::SIZE);
  out.buffer.append(reinterpret_cast<const char*>(of_lineage.bytes),
                    RegistryId::SIZE);
  Put64(out.buffer, h.Since());
  Put64(out.buffer, h.Last());
  Put64(out.buffer, h.Count());
  int rc = 0;
  // Starting at Since() visits each kept entry, so the entries written match the Count() in the
  // header.
  h.EachAfter(h.Since(), [&](uint64_t n, const StringBase& lines) {
    // EachAfter cannot be stopped early; after a failure the remaining calls do nothing, which
    // also leaves errno alone.
    if (rc < 0) return;
    Put64(out.buffer, n);
    Put64(out.buffer, lines.Len());
    out.buffer.append(lines.ToChars(), lines.Len());
    if (out.buffer.size() >= piece_bytes) rc = out.Flush();
  });
  // Writes the rest, and for an empty history the header alone. Only after this is out.crc final.
  if (rc == 0) rc = out.Flush();
  if (rc == 0) {
    char trailer[4];
    for (int i = 0; i < 4; i++)
      trailer[i] = static_cast<char>((out.crc >> (8 * i)) & 0xff);
    rc = out.WriteAll(trailer, sizeof trailer);
  }
  // Flushed before the rename, so that the final name never stands for contents still on their way
  // to the disk.
  if (rc == 0) rc = fsync(fd);
  // close and unlink below may overwrite errno; the first failure's is the one returned.
  int reason = errno;
  if (close(fd) < 0 && rc == 0) {
    rc = -1;
    reason = errno;
  }
  if (rc == 0 && rename(fresh.Chars(), path.Chars()) < 0) {
    rc = -1;
    reason = errno;
  }
  if (rc < 0) {
    unlink(fresh.Chars());
    errno = reason;
    return -1;
  }
  return SyncDirectoryOf(path);
}

int ReadHistoryFile(const String& path, const RegistryId& id,
                    uint64_t revision, ChangeHistory& into, String& why,
                    RegistryId* of_lineage) {
  int fd = open(path.Chars(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return 1;
  if (fd < 0) {
    why = String("cannot open it: ") + nerror(errno);
    return -1;
  }
  struct stat info;
  // Only a regular file's st_size tells the Reader how many bytes there are.
  if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode)) {
    why = "it is not a file that can be read";
    close(fd);
    return -1;
  }
  ChangeHistory kept;
  kept.SetBound(into.Bound());
  RegistryId found_lineage;
  int rc = ReadInto(fd, static_cast<uint64_t>(info.st_size), id, revision,
                    kept, found_lineage, why);
  close(fd);
  if (rc == 0) into = std::move(kept);
  if (rc == 0 && of_lineage != nullptr) *of_lineage = found_lineage;
  return rc;
}

int TakeKeptHistory(const InstallDir& dir, const RegistryId& id,
                    uint64_t revision, RegistryId& of_lineage) {
  // Done first, so that every early return leaves an empty history at the loaded revision.
  history.Start(revision);
  of_lineage = RegistryId();
  if (!dir.found()) return 0;
  String path = dir.History();
  // What a stop cut short is no history.
  unlink((path + ".new").Chars());
  String why;
  // Stays 0 when the history is off: the file is then not read, only looked for, so that it can
  // still be removed and reported.
  int read = 0;
  if (history.Enabled())
    read = ReadHistoryFile(path, id, revision, history, why, &of_lineage);
  else if (access(path.Chars(), F_OK) < 0)
    return 0;
  if (read == 1) return 0;
  // The file ends here: from now on the registry changes past it.
  if (unlink(path.Chars()) < 0 || SyncDirectoryOf(path) < 0) {
    int reason = errno;
    // Drops what a successful read has already put in: a file that may still be there must not be
    // used.
    history.Start(revision);
    of_lineage = RegistryId();
    DaemonSay(severity_warning,
              "warning: cannot remove " + path + " (" + nerror(reason) +
                  "): its changes are not used, and watches resume only "
                  "from revision " + Decimal(revision) +
                  " on. Fix the permissions of its directory");
    return 0;
  }
  if (!history.Enabled()) {
    DaemonSay(severity_info, "the changes kept at the last stop in " + path +
                                 " are dropped: --history 0 keeps none");
    return 0;
  }
  if (read < 0) {
    DaemonSay(severity_warning,
              "warning: the changes kept at the last stop in " + path +
                  " are not used: " + why + "; watches resume only from "
                  "revision " + Decimal(revision) + " on");
    of_lineage = RegistryId();
    return 0;
  }
  DaemonSay(severity_info,
            "watches resume from revision " + Decimal(history.Since()) +
                " on: the changes up to revision " + Decimal(history.Last()) +
                " were kept at the last stop");
  return 1;
}

void KeepHistory(const InstallDir& dir, const RegistryId& id,
                 uint64_t revision, const RegistryId& of_lineage) {
  if (!history.Enabled() || !dir.found()) return;
  String path = dir.History();
  // The next start would refuse a file that ends at another revision than the one it loads.
  if (history.Last() != revision) {
    DaemonSay(severity_warning,
              "warning: the recent changes are not kept for the next start: "
              "they end at revision " + Decimal(history.Last()) +
                  ", and the registry is at " + Decimal(revision));
    return;
  }
  if (WriteHistoryFile(path, history, id, of_lineage) < 0) {
    int reason = errno;
    DaemonSay(severity_error,
              "cannot keep the recent changes in " + path + " (" +
                  nerror(reason) + "): the registry itself is saved, but "
                  "watches cannot resume after this stop from a revision "
                  "before it and take a new snapshot. Free space on its "
                  "disk");
    return;
  }
  DaemonSay(severity_info,
            "the changes after revision " + Decimal(history.Since()) +
                " are kept in " + path + " for the next start");
}
