#ifndef SERVER_SNAPSHOT_H
#define SERVER_SNAPSHOT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "ntypes/string.h"
#include "server/tree/node.h"
#include "server/store/registryid.h"

// A snapshot: the whole tree written as a new registry database file, one
// node record (server/tree/noderecord.h) per node under its full key, as the
// database always held them, plus one mark record that no key can be:
//
//   key "!registry"   value "id=<32 hex digits> journal=<N> revision=<R>"
//
// saying which registry the file is, that it holds every change of the
// journal's segments 1 to N (see server/store/journal.h), and the revision R
// of the registry it holds. A database of an older release has no mark: no
// identity, and no segment covered; one of a release without revisions has
// no "revision=", which reads as 0.
//
// The file is written beside the database and put in place by its owner
// (JournaledStore) once whole and flushed: the database in use is never
// written in place, so a power loss at any moment leaves it whole.

// What a database's mark says.
struct DatabaseMark {
  RegistryId id;         // none (all zeros) in an older database
  uint64_t covered = 0;  // every segment up to this one is in the file
  uint64_t revision = 0;  // the registry's revision in the file
};

// The mark's key; keys of the tree never begin with the separator.
extern const char database_mark_key[];

// The mark's value, and back. ParseDatabaseMark returns 0, or -1 (out
// unchanged) for a value not of that form.
String DatabaseMarkRecord(const DatabaseMark& mark);
int ParseDatabaseMark(const StringBase& value, DatabaseMark& out);

// Records that a load read under a key but could not show in the tree (a
// type this release does not know): carried into every snapshot, so that
// they stay in the database as they always did.
typedef std::vector<std::pair<std::string, std::string>> CarriedRecords;

// Writes every record of `carried` (may be null), then every node below
// root (not root itself, and replacing a carried record of the same key),
// and the mark, into a new
// GDBM file at path (a file there is replaced), flushes it and closes it.
// Safe in a child forked from the daemon: it allocates, but touches no
// descriptor of the daemon's and prints nothing. Returns 0 with the count
// of records written, or -1 with the reason in `error` (GDBM's and the
// system's, without the path; the file is then removed).
int WriteSnapshot(const Node* root, const CarriedRecords* carried,
                  const String& path, const DatabaseMark& mark,
                  unsigned long& records, String& error);

#endif
