#ifndef SERVER_CHANGES_HISTORYFILE_H
#define SERVER_CHANGES_HISTORYFILE_H

#include <stdint.h>

#include "ntypes/installdir.h"
#include "ntypes/string.h"
#include "server/changes/history.h"
#include "server/store/registryid.h"

// The change history kept across a clean stop, <home>/etc/reg.history, so
// that a watcher resumes after a restart of the daemon as it does while
// the daemon runs, and gets exactly the changes it missed.
//
// A clean stop (SIGTERM, SIGINT, the restart of SIGHUP) writes the history
// after the final snapshot, when the database alone is the registry at the
// revision the history ends at. The next start takes it back only when the
// file is whole, carries this registry's identity and ends at exactly the
// revision the start loaded from the database and the journal; anything
// else is said and ignored, and the start goes on with an empty history,
// as it does without the file. A file is never applied in part.
//
// Every start removes the file (durably) before it serves, whether it used
// it or not: from then on changes are made that the file does not hold,
// and a later kill followed by changes that happen to reach the file's
// revision again (a database put back from a backup, say) must not make a
// stale file look current. While the daemon runs there is no such file, so
// a kill, or a power loss, leaves none behind, and the next start begins an
// empty history. The file is put in place whole (written beside as
// reg.history.new, flushed, renamed, the directory flushed), so a power
// loss during the stop leaves no file or the whole new one.
//
// It is the owner's alone (mode 0600): its lines carry the users' password
// digests, as the journal does.
//
// File format, integers little-endian:
//   header  60 bytes: "NRH1"; the registry's identity (16 bytes); the
//           lineage the history belongs to (16 bytes, server/changes/
//           lineage.h: the master's own, or on a replica its master's;
//           zeros for none); Since()
//           and Last() of the history (8 bytes each); the number E of
//           revisions kept with lines (8 bytes)
//   entry   E of them, oldest first: the revision (8 bytes), each above
//           the one before, above Since() and at most Last(); the length L
//           of its lines (8 bytes); L bytes, the lines
//   trailer 4 bytes: CRC-32C of every byte before it. Nothing follows.

// Writes h into path as above, carrying `id` and `lineage`, put in place
// whole. Returns 0, or -1 with errno; the file beside it is then removed
// and whatever was at path is left as it was. Prints nothing.
int WriteHistoryFile(const String& path, const ChangeHistory& h,
                     const RegistryId& id,
                     const RegistryId& lineage = RegistryId());

// Reads the file at path into `into`, for a registry of identity `id` that
// is at `revision`: everything the file holds is kept again as the
// history's (the newest that fit within into's bound, as if each revision
// had been made in turn under that bound). Returns 0; 1 when there is no
// file at path; -1 with the reason in `why` (`into` unchanged) when it
// cannot be read, is not such a file, is cut short, fails its checksum,
// or is of another registry or another revision. On 0 the lineage it
// carries goes to *lineage when that is not null. Prints nothing and
// removes nothing.
int ReadHistoryFile(const String& path, const RegistryId& id,
                    uint64_t revision, ChangeHistory& into, String& why,
                    RegistryId* lineage = nullptr);

// The daemon's start, once the registry (of identity `id`) is loaded at
// `revision`: the global `history` begins at `revision`, or takes back
// the file dir.History() when it fits; the file goes either way, and a
// line at information or warning severity says what became of it.
// Returns 1 when the file was taken back, with the lineage it carries in
// `lineage`; else 0, `lineage` unknown.
int TakeKeptHistory(const InstallDir& dir, const RegistryId& id,
                    uint64_t revision, RegistryId& lineage);

// The daemon's clean stop, after its final snapshot left the registry of
// identity `id` at `revision`: writes the global `history` into
// dir.History() when it ends at `revision`, with `lineage`. A failure (a full disk) is
// said at error severity and costs only the history: the next start has
// none. Nothing without a history (--history 0) or an installation
// directory.
void KeepHistory(const InstallDir& dir, const RegistryId& id,
                 uint64_t revision, const RegistryId& lineage);

#endif
