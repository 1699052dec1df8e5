#ifndef NTYPES_DISKFILE_H
#define NTYPES_DISKFILE_H

#include "ntypes/string.h"

// One POSIX file descriptor, owned. Every file that a program reads or writes
// whole goes through here: the installation marker, the connection file, pid
// files, the request log, old configuration files and /etc/resolv.conf.
//
// The class is strict: Open requires a closed object and every other
// operation that touches the file requires an open one; misuse is a fatal
// assertion naming "diskfile". Results are 0 (or a count) on success and -1
// on failure, with errno left as the system set it so the caller can report
// its text. Nothing is printed here.
//
// The descriptor is close-on-exec: a daemon that re-executes itself keeps no
// file of its previous life open.
//
// The non-virtual operations reach the file only through the virtual ones,
// so a derived class that replaces Open, Read, Seek, Close or Write changes
// the whole family.
//
// Reading a whole file:  DiskFile f; if (f.OpenReadString(name, text) < 0) ...
// Writing a whole file:  Open(name, mode_write), one Write, then Close or the
// destructor.
class DiskFile {
 public:
  // Any other value opens read-only. Files that Open creates get the bits
  // 0666, reduced by the umask.
  enum open_mode {
    mode_read = 1,       // read-only
    mode_write = 2,      // write-only, created, truncated
    mode_append = 3,     // write-only, created, every write at the end
    mode_readwrite = 4,  // read-write, created, truncated
  };

  // A closed file.
  DiskFile();

  // Closes the file if it is open, ignoring the result.
  virtual ~DiskFile();

  // Opens name with the flags of mode. Returns 0, or -1 with errno set and
  // the object still closed.
  // Requires: the object is closed.
  virtual int Open(const String& name, open_mode mode);

  // One read(2) of at most size bytes into buffer. Returns the number read,
  // 0 at end of file and also when the call was interrupted (EINTR) or would
  // block (EAGAIN), and -1 on any other failure.
  // Requires: the file is open.
  virtual int Read(unsigned char* buffer, unsigned size);

  // lseek(2) with the POSIX whence values. Returns 0, or -1 when the system
  // refused or the new position would be negative.
  // Requires: the file is open.
  virtual int Seek(int offset, int whence);

  // Releases the descriptor. The object is closed afterwards also when
  // close(2) reported an error, since the system has let go of the
  // descriptor either way and its number may soon belong to another file;
  // the result is then -1 with errno set, otherwise 0.
  // Requires: the file is open.
  virtual int Close();

  // Writes all length bytes, going on after partial writes and retrying at
  // once after EINTR or EAGAIN. Returns 0 when everything was written
  // (a length of 0 or less writes nothing), -1 on failure.
  // Requires: the file is open.
  virtual int Write(const unsigned char* data, int length);

  // Replaces the contents of out with the rest of the file, read in chunks
  // of READ_CHUNK bytes (diskfile.cc). A read interrupted by a signal is
  // resumed; a read that would block ends the text as if the file had
  // ended. Returns 0, or -1 when a read failed, leaving in out what had
  // been read before it.
  // Requires: the file is open.
  int ReadString(String& out);

  // The virtual Write with the bytes and length of text.
  int Write(const StringBase& text);

  // The virtual Seek(offset, SEEK_SET).
  int SetSeek(int offset);

  // Opens name read-only and reads it whole into out. Returns -1, with out
  // untouched, when the file cannot be opened; otherwise the result of
  // ReadString. The file stays open until Close or the destructor.
  // Requires: the object is closed.
  int OpenReadString(const StringBase& name, String& out);

  // The descriptor, -1 while closed.
  int GetFD();

 protected:
  int fd;  // -1 while closed

 private:
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
};

#endif
