#include "ntypes/diskfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "ntypes/fatal.h"

// Whole-file reads go through a buffer of this size on the stack.
static const unsigned READ_CHUNK = 16384;

static int OpenFlags(DiskFile::open_mode mode) {
  switch (mode) {
    case DiskFile::mode_write:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case DiskFile::mode_append:
      return O_WRONLY | O_CREAT | O_APPEND;
    case DiskFile::mode_readwrite:
      return O_RDWR | O_CREAT | O_TRUNC;
    default:
      return O_RDONLY;
  }
}

DiskFile::DiskFile() : fd(-1) {}

DiskFile::~DiskFile() {
  if (fd >= 0) Close();
}

int DiskFile::Open(const String& name, open_mode mode) {
  ASSERT(fd < 0, "diskfile");
  fd = open(name.Chars(), OpenFlags(mode) | O_CLOEXEC, 0666);
  return fd < 0 ? -1 : 0;
}

int DiskFile::Read(unsigned char* buffer, unsigned size) {
  ASSERT(fd >= 0, "diskfile");
  ssize_t n = read(fd, buffer, size);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINTR || errno == EAGAIN) return 0;
  return -1;
}

int DiskFile::Seek(int offset, int whence) {
  ASSERT(fd >= 0, "diskfile");
  return lseek(fd, offset, whence) < 0 ? -1 : 0;
}

int DiskFile::Close() {
  ASSERT(fd >= 0, "diskfile");
  // Linux releases the descriptor even when close(2) fails. Keeping the
  // number for a second try would close whatever file or socket is handed
  // that number next, so the object counts as closed in any case.
  int rc = close(fd);
  fd = -1;
  return rc < 0 ? -1 : 0;
}

int DiskFile::Write(const unsigned char* data, int length) {
  ASSERT(fd >= 0, "diskfile");
  int done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return 0;
}

int DiskFile::ReadString(String& out) {
  ASSERT(fd >= 0, "diskfile");
  unsigned char buffer[READ_CHUNK];
  out.Left(0);
  for (;;) {
    // Read answers 0 for an interrupted call as for the end of the file; a
    // signal arriving mid-file must not cut the text short, so errno tells
    // the two apart.
    errno = 0;
    int n = Read(buffer, sizeof buffer);
    if (n < 0) return -1;
    if (n == 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    out.AppendData(buffer, static_cast<unsigned>(n));
  }
}

int DiskFile::Write(const StringBase& text) {
  return Write(text.TouChars(), static_cast<int>(text.Len()));
}

int DiskFile::SetSeek(int offset) { return Seek(offset, SEEK_SET); }

int DiskFile::OpenReadString(const StringBase& name, String& out) {
  if (Open(String(name), mode_read) < 0) return -1;
  return ReadString(out);
}

int DiskFile::GetFD() { return fd; }
