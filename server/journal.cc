/*
 * Builds batches of changes in memory, appends each to the journal file with a checksum, and reads
 * them back at a start. Store and Delete only add bytes to the pending batch; Commit puts a header
 * in front, writes both and flushes them. Replay works without a Journal object: it checks each
 * batch completely, then hands its changes to the callback, and stops at the first batch that does
 * not hold. Writer and reader share the byte layout through the small Put, Get and piece helpers,
 * so a change to one side needs the same change on the other.
 */
#include "server/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/crc32c.h"

namespace {

const unsigned char MAGIC[4] = {'N', 'R', 'J', '1'};
const unsigned char STORE = 'S';
const unsigned char DELETE = 'D';

// Shifts put the lowest byte first whatever the machine's own byte order: 0x01020304 is stored as
// 04 03 02 01.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void AppendPiece(String& out, const StringBase& piece) {
  unsigned char n[4];
  Put32(n, piece.Len());
  out.AppendData(n, 4);
  out.AppendData(piece.TouChars(), piece.Len());
}

// Takes a length and that many bytes off the front of [p, end). Returns 0,
// or -1 when they are not all there.
int TakePiece(const unsigned char*& p, const unsigned char* end,
              ConstString& piece) {
  if (end - p < 4) return -1;
  uint32_t n = Get32(p);
  p += 4;
  // Compares the length with the bytes left instead of computing p + n, which a damaged length
  // could carry far past the buffer.
  if (static_cast<uint64_t>(end - p) < n) return -1;
  piece.Set(p, n, 0);
  p += n;
  return 0;
}

// Checks that the changes of a batch all parse, before any is applied.
int CheckChanges(const unsigned char* p, const unsigned char* end,
                 unsigned long& count) {
  count = 0;
  ConstString key, record;
  while (p < end) {
    unsigned char op = *p++;
    if (op != STORE && op != DELETE) return -1;
    if (TakePiece(p, end, key) < 0) return -1;
    if (op == STORE && TakePiece(p, end, record) < 0) return -1;
    count++;
  }
  return 0;
}

// A start for the sequence that no earlier journal on this machine is likely
// to have used, so that stale batches left behind a reset can never pass
// for the continuation of new ones.
uint64_t FreshSequence() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t s = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
               static_cast<uint64_t>(now.tv_nsec);
  // The shift clears the low 16 bits for the process id to be mixed in; the top bits of the time
  // fall off, which unsigned arithmetic allows.
  return (s << 16) ^ static_cast<uint64_t>(getpid());
}

}  // namespace

Journal::Journal()
    : fd(-1), changes(0), sequence(FreshSequence()), size(0), commits(0),
      error(0) {
}

Journal::~Journal() { Close(); }

// Keeps errno before a later call can change it; the -1 lets callers write "return Fail()".
int Journal::Fail() {
  error = errno;
  return -1;
}

// A new object numbers batches from its own start, so a file still holding older batches must be
// emptied with Reset before the first Commit: Replay would end where the numbers break.
int Journal::Open(const String& file) {
  Close();
  path = file;
  fd = open(path.Chars(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail();
  struct stat info;
  if (fstat(fd, &info) < 0) {
    // Fail comes before Close, since close() may overwrite errno.
    Fail();
    Close();
    return -1;
  }
  size = static_cast<uint64_t>(info.st_size);
  return 0;
}

void Journal::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Store("a", "- = 1 YQ==") adds 1+4+1+4+10 = 20 bytes, which with the header make a batch of 40.
void Journal::Store(const StringBase& key, const StringBase& record) {
  batch += STORE;
  AppendPiece(batch, key);
  AppendPiece(batch, record);
  changes++;
}

void Journal::Delete(const StringBase& key) {
  batch += DELETE;
  AppendPiece(batch, key);
  changes++;
}

int Journal::Commit() {
  unsigned char head[HEADER];
  memcpy(head, MAGIC, sizeof MAGIC);
  Put32(head + 4, batch.Len());
  Put64(head + 8, sequence);
  // The sum starts after the magic, which Replay compares directly, and covers the length and the
  // sequence number (4+8 bytes) before the changes.
  uint32_t crc = Crc32c(0, head + 4, 12);
  crc = Crc32c(crc, batch.TouChars(), batch.Len());
  Put32(head + 16, crc);
  sequence++;

  // One append of header and changes: with O_APPEND a single writev lands
  // them together, and a write cut short is finished from where it stopped.
  struct iovec parts[2] = {
      {head, HEADER},
      {const_cast<unsigned char*>(batch.TouChars()), batch.Len()}};
  struct iovec* part = parts;
  int count = 2;
  int rc = 0;
  while (count > 0) {
    ssize_t n = writev(fd, part, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno, so one is supplied, and the loop ends instead of
      // spinning.
      if (n == 0) errno = EIO;
      rc = Fail();
      break;
    }
    size += static_cast<uint64_t>(n);
    size_t done = static_cast<size_t>(n);
    // Steps over the parts written completely. If 25 bytes of a 40-byte batch went out, the 20 of
    // the header are done and the changes go on from their byte 5, with 15 left. An empty part is
    // passed over too.
    while (count > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      part++;
      count--;
    }
    if (count > 0) {
      part->iov_base = static_cast<unsigned char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
  if (rc == 0 && fdatasync(fd) < 0) rc = Fail();
  batch.Left(0);
  changes = 0;
  if (rc == 0) commits++;
  return rc;
}

int Journal::Reset() {
  if (ftruncate(fd, 0) < 0) return Fail();
  // Set before the flush: the file is already empty even if flushing fails.
  size = 0;
  if (fdatasync(fd) < 0) return Fail();
  return 0;
}

int Journal::Replay(const String& file, ApplyChange apply, void* context,
                    ReplayReport& report) {
  report = ReplayReport();
  int in = open(file.Chars(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as an empty journal; another error fails the replay.
  if (in < 0) return errno == ENOENT ? 0 : -1;
  String text;
  for (;;) {
    text.EnsureFreeOnEnd(1 << 16);
    ssize_t n = read(in, text.TailRoom(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int reason = errno;
      close(in);
      errno = reason;
      return -1;
    }
    if (n == 0) break;
    text.Extend(static_cast<unsigned>(n));
  }
  close(in);

  const unsigned char* p = text.TouChars();
  const unsigned char* end = p + text.Len();
  Boolean first = 1;
  uint64_t expected = 0;
  while (p < end) {
    // The size test comes first, so that neither the comparison nor the header fields read past
    // the end.
    if (end - p < static_cast<long>(HEADER) || memcmp(p, MAGIC, 4) != 0) break;
    uint32_t len = Get32(p + 4);
    uint64_t seq = Get64(p + 8);
    // The length is not yet verified, so it must fit the bytes left before the checksum runs over
    // them.
    if (static_cast<uint64_t>(end - p - HEADER) < len) break;
    uint32_t crc = Crc32c(0, p + 4, 12);
    crc = Crc32c(crc, p + HEADER, len);
    if (crc != Get32(p + 16)) break;
    // The first batch may carry any number, as each journal starts at its own; those after it must
    // count up by one.
    if (!first && seq != expected) break;
    const unsigned char* changes = p + HEADER;
    const unsigned char* stop = changes + len;
    unsigned long count;
    if (CheckChanges(changes, stop, count) < 0) break;
    ConstString key, record;
    while (changes < stop) {
      unsigned char op = *changes++;
      // The result needs no test: CheckChanges has already walked these same bytes.
      TakePiece(changes, stop, key);
      if (op == STORE) {
        TakePiece(changes, stop, record);
        // Stopping here leaves the changes already handed over in place, and the report counts
        // only the batches before this one.
        if (apply(context, key, &record) < 0) return -1;
      } else if (apply(context, key, nullptr) < 0) {
        return -1;
      }
    }
    report.batches++;
    report.changes += count;
    first = 0;
    expected = seq + 1;
    p = stop;
  }
  // p still stands at the start of the refused batch, so 40 stray bytes after the last good one
  // give 40, and a journal read to its end gives 0.
  report.dropped = static_cast<unsigned long>(end - p);
  return 0;
}
