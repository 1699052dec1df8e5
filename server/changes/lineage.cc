/*
 * Tells by id and revision whether a replica's past is also this daemon's.
 */
#include "server/changes/lineage.h"

HistoryLineage lineage;

void HistoryLineage::Begin() {
  id = RegistryId::Make();
  prior = RegistryId();
  prior_until = 0;
}

void HistoryLineage::Continue(const RegistryId& earlier, uint64_t until) {
  id = RegistryId::Make();
  prior = earlier;
  prior_until = until;
}

Boolean HistoryLineage::Shares(const RegistryId& other,
                               uint64_t revision) const {
  if (!other.Known()) return 0;
  if (other == id) return 1;
  // With prior_until 40, revision 40 of the prior lineage is shared and 41 is not.
  return prior.Known() && other == prior && revision <= prior_until;
}
