#ifndef SERVER_CHANGES_LINEAGE_H
#define SERVER_CHANGES_LINEAGE_H

#include <stdint.h>

#include "ntypes/boolean.h"
#include "server/store/registryid.h"

// Which revisions a replica may share with this daemon: the history's
// lineage. A replica that lost its link asks to resume from the revision
// it applied, naming the lineage it was told; the master lets it resume
// only when that revision is surely one of its own, and sends a download
// otherwise.
//
// A revision number alone does not say that: a master put back from a
// backup, or one that lost its history, makes new revisions under numbers
// a replica already holds other changes for. So every start of the master
// begins a lineage of its own, a fresh random id, and a start that carries
// on a history kept by the one before (server/changes/history.h) also
// vouches for the lineage of that one, up to the revision the history was
// kept at: a replica of the earlier run at or below it holds exactly what
// this daemon held there. Nothing later of the earlier lineage is shared.
//
// Single-threaded, like the whole daemon.
class HistoryLineage {
 public:
  // A lineage of its own, with nothing before it.
  void Begin();
  // A lineage of its own that carries on `prior` up to revision `until`.
  void Continue(const RegistryId& prior, uint64_t until);

  const RegistryId& Id() const { return id; }

  // Whether a replica told lineage `other` and holding its revision
  // `revision` holds exactly what this daemon held at that revision.
  Boolean Shares(const RegistryId& other, uint64_t revision) const;

 private:
  RegistryId id;
  RegistryId prior;
  uint64_t prior_until = 0;
};

extern HistoryLineage lineage;

#endif
