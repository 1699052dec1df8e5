#ifndef SERVER_NODESTORE_H
#define SERVER_NODESTORE_H

#include <stdint.h>

#include "ntypes/string.h"

// Where the configuration tree persists: one record per node, stored under
// the node's full key (its component names joined with "!"). A tree calls
// these operations through the store of its tree object (RegTree,
// server/tree/regtree.h) for every change, before the change returns; it
// never learns whether a write succeeded, which is the store's affair.
//
// The daemon's registry store implements this over the registry database;
// a replication slave has its own for each tree it downloads.
class NodeStore {
 public:
  // The record stored under key; empty when there is none.
  virtual String GetNode(const StringBase& key) = 0;

  // Removes the record stored under key, if any.
  virtual void DeleteNode(const StringBase& key) = 0;

  // Stores record under key, replacing any earlier record.
  virtual void SaveNode(const StringBase& key, const StringBase& record) = 0;
  // The registry's revision: the count of change requests acknowledged
  // since the registry was made, which a store that persists it keeps with
  // the records and never lets go back. A store that keeps none answers 0.
  virtual uint64_t Revision() const { return 0; }
  // The request that changed the tree makes the revision `revision`
  // (Revision() + 1), kept with the records it changed.
  virtual void SetRevision(uint64_t revision) { (void)revision; }

  virtual ~NodeStore();
};

#endif
