#ifndef NTYPES_DURABLEFILE_H
#define NTYPES_DURABLEFILE_H

#include "ntypes/string.h"

// Putting a file in place so that a power loss at any moment leaves either
// the old file or the whole new one under its name, never a mix and never
// nothing: the new contents go into a file of their own beside it, which is
// flushed, renamed (or linked) over the name, and then the directory is
// flushed, since a rename is durable only once its directory is. Every file
// that the registry puts in place goes this way: snapshots of the database,
// the first seeded database, a replica's download, journal segments, the
// connection file and the pid file.
//
// A reader of the name sees the old file or the new one whole at every
// moment, also without a power loss: the connection file is never seen
// empty by a client starting as it is rewritten.
//
// Every operation returns 0 or -1 with errno set by the system call that
// failed; nothing is printed here.

// Flushes the directory that holds path (the part before its last "/", or
// "." without one).
int SyncDirectoryOf(const String& path);

// Flushes the file at from, renames it over to and flushes the directory.
// On failure the rename may or may not have happened; from is left alone.
int DurableRename(const String& from, const String& to);

// Like DurableRename, but puts from in place by a link, so that a file that
// is already at to is kept (the result is then -1 with errno EEXIST). A file
// system without links gets a rename when to does not exist. from is
// removed once to holds it.
int DurableLink(const String& from, const String& to);

// Writes contents into path + ".new" (created with mode, less the umask),
// flushes it and renames it over path: DurableRename. A ".new" file left by
// a write that was cut short is replaced.
int WriteFileDurably(const String& path, const StringBase& contents,
                     int mode);

// Copies the file at from into a new file at to (replaced if there;
// created with mode 0600) and flushes it.
int CopyFile(const String& from, const String& to);

#endif
