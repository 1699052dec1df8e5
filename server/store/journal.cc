/*
 * Store and Delete gather changes in memory, and Commit frames them with a header and checksum,
 * appends them to the open segment and flushes it. Create has to succeed before Commit, which
 * writes to the descriptor that Create opened. Going the other way, Read loads a file whole and
 * walks it from the front with GoodBatch to fix good_end. Apply then walks the same bytes up to
 * that mark without checking them again, and Replay joins the two.
 */
#include "server/store/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ntypes/crc32c.h"
#include "ntypes/durablefile.h"

namespace {

const unsigned char MAGIC[4] = {'N', 'R', 'J', '1'};
const unsigned char SEGMENT_MAGIC[4] = {'N', 'R', 'S', '1'};
const unsigned char STORE = 'S';
const unsigned char DELETE = 'D';

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// Working by bytes also lets p be unaligned.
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

// The explicit length lets a key or record hold any byte, zero included: "ab" becomes 02 00 00 00
// 61 62.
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
  // Compares the length with the bytes that remain, since p + n could run past the buffer for a
  // corrupt n.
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

// Whether a whole, good batch starts at p: magic, length within the file,
// checksum, changes that parse. Its end goes to `stop`.
Boolean GoodBatch(const unsigned char* p, const unsigned char* end,
                  const unsigned char*& stop, unsigned long& count) {
  if (end - p < static_cast<long>(Journal::HEADER) ||
      memcmp(p, MAGIC, 4) != 0)
    return 0;
  uint32_t len = Get32(p + 4);
  // The length has to be checked before the checksum, which reads len bytes after the header.
  if (static_cast<uint64_t>(end - p - Journal::HEADER) < len) return 0;
  // The 12 bytes are the length and the sequence number; the magic and the checksum field itself
  // stay out. Commit must cover the same bytes in the same order.
  uint32_t crc = Crc32c(0, p + 4, 12);
  crc = Crc32c(crc, p + Journal::HEADER, len);
  if (crc != Get32(p + 16)) return 0;
  stop = p + Journal::HEADER + len;
  return CheckChanges(p + Journal::HEADER, stop, count) == 0;
}

// The first good batch at or after p, or null. A batch of the right form
// after bad bytes tells damage from a torn last write.
const unsigned char* NextGoodBatch(const unsigned char* p,
                                   const unsigned char* end) {
  const unsigned char* stop;
  unsigned long count;
  for (; end - p >= static_cast<long>(Journal::HEADER); p++) {
    // The first magic byte can also occur inside keys and records, so each hit gets the full
    // GoodBatch check, and a failed one resumes one byte further on.
    p = static_cast<const unsigned char*>(memchr(p, MAGIC[0], end - p));
    if (p == nullptr) return nullptr;
    if (GoodBatch(p, end, stop, count)) return p;
  }
  return nullptr;
}

void SegmentHeader(unsigned char* head, const RegistryId& id,
                   uint64_t number) {
  memcpy(head, SEGMENT_MAGIC, 4);
  memcpy(head + 4, id.bytes, RegistryId::SIZE);
  Put64(head + 20, number);
  // Covers the 24 bytes from offset 4: the identity up to 20 and the number up to 28, where this
  // checksum goes.
  Put32(head + 28, Crc32c(0, head + 4, 24));
}

}  // namespace

const unsigned Journal::HEADER;
const unsigned Journal::SEGMENT_HEADER;

Journal::Journal()
    : fd(-1), changes(0), number(0), sequence(1), size(0), commits(0),
      error(0) {}

Journal::~Journal() { Close(); }

// Has to run straight after the failing call, before another one overwrites errno.
int Journal::Fail() {
  error = errno;
  return -1;
}

int Journal::Create(const String& file, const RegistryId& id,
                    uint64_t segment) {
  // Closing first means that a Create that fails leaves the journal closed. Changes not yet
  // committed stay in the batch and go to the new segment.
  Close();
  path = file;
  unsigned char head[SEGMENT_HEADER];
  SegmentHeader(head, id, segment);
  if (WriteFileDurably(path, ConstString(head, SEGMENT_HEADER), 0600) < 0)
    return Fail();
  fd = open(path.Chars(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail();
  size = SEGMENT_HEADER;
  number = segment;
  // Read expects a segment's first batch to bear number 1.
  sequence = 1;
  return 0;
}

void Journal::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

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

// An empty batch is still written, as a bare 20-byte header with its own sequence number; Pending
// tells a caller whether there is anything to commit.
int Journal::Commit() {
  unsigned char head[HEADER];
  memcpy(head, MAGIC, sizeof MAGIC);
  Put32(head + 4, batch.Len());
  Put64(head + 8, sequence);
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
      // A writev that returns 0 sets no errno, so Fail needs one supplied.
      if (n == 0) errno = EIO;
      rc = Fail();
      break;
    }
    size += static_cast<uint64_t>(n);
    size_t done = static_cast<size_t>(n);
    // Skips the parts written in full. With a 20-byte header, 50 bytes of changes and n = 30, done
    // drops to 10 and the next write starts 10 bytes into the changes, with 40 left. The >= also
    // steps over an empty changes part.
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

int Journal::Read(const String& file, Contents& out) {
  out = Contents();
  int in = open(file.Chars(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  String& text = out.bytes;
  for (;;) {
    text.EnsureFreeOnEnd(1 << 16);
    ssize_t n = read(in, text.TailRoom(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, which the caller needs from the read.
      int reason = errno;
      close(in);
      errno = reason;
      return -1;
    }
    if (n == 0) break;
    text.Extend(static_cast<unsigned>(n));
  }
  close(in);

  const unsigned char* begin = text.TouChars();
  const unsigned char* end = begin + text.Len();
  const unsigned char* p = begin;
  // Without a valid header p stays at 0 and the file is read as the older kind. A segment with a
  // corrupt header then fails at its first bytes, and any good batch further on marks it damaged.
  if (end - p >= static_cast<long>(SEGMENT_HEADER) &&
      memcmp(p, SEGMENT_MAGIC, 4) == 0 &&
      Crc32c(0, p + 4, 24) == Get32(p + 28)) {
    out.segment = 1;
    memcpy(out.id.bytes, p + 4, RegistryId::SIZE);
    out.number = Get64(p + 20);
    p += SEGMENT_HEADER;
  }
  Boolean first = 1;
  uint64_t expected = 1;
  while (p < end) {
    const unsigned char* stop;
    unsigned long count;
    if (!GoodBatch(p, end, stop, count)) break;
    uint64_t seq = Get64(p + 8);
    // The first batch of the older single file may bear any number.
    if (seq != expected && !(first && !out.segment)) break;
    out.batches++;
    out.changes += count;
    first = 0;
    expected = seq + 1;
    p = stop;
  }
  out.good_end = static_cast<uint64_t>(p - begin);
  out.dropped = static_cast<uint64_t>(end - p);
  if (p < end) {
    // For example, with batches at 32, 72 and 118 in a 148-byte file, a bad byte in the second
    // gives good_end 72, dropped 76 and valid_at 118.
    const unsigned char* later = NextGoodBatch(p + 1, end);
    if (later != nullptr) {
      out.damaged = 1;
      out.valid_at = static_cast<uint64_t>(later - begin);
    }
  }
  return 0;
}

int Journal::Apply(const Contents& in, ApplyChange apply, void* context) {
  const unsigned char* begin = in.bytes.TouChars();
  const unsigned char* p = begin + (in.segment ? SEGMENT_HEADER : 0);
  const unsigned char* end = begin + in.good_end;
  ConstString key, record;
  while (p < end) {
    uint32_t len = Get32(p + 4);
    const unsigned char* changes = p + HEADER;
    const unsigned char* stop = changes + len;
    while (changes < stop) {
      unsigned char op = *changes++;
      // The result needs no check because GoodBatch has parsed these bytes, so `in` must come
      // unchanged from Read.
      TakePiece(changes, stop, key);
      if (op == STORE) {
        TakePiece(changes, stop, record);
        // Changes handed over before a stop are not undone, even within one batch.
        if (apply(context, key, &record) < 0) return -1;
      } else if (apply(context, key, nullptr) < 0) {
        return -1;
      }
    }
    p = stop;
  }
  return 0;
}

int Journal::Replay(const String& file, ApplyChange apply, void* context,
                    Contents& found) {
  if (Read(file, found) < 0) {
    if (errno != ENOENT) return -1;
    found = Contents();
    return 0;
  }
  int rc = Apply(found, apply, context);
  // Frees the file's text once it is applied; the counts and the damage report remain for the
  // caller.
  found.bytes = String();
  return rc;
}
