#ifndef SERVER_NODESTORE_H
#define SERVER_NODESTORE_H

#include "ntypes/string.h"

// Where the configuration tree persists: one record per node, stored under
// the node's full key (its component names joined with "!"). The tree calls
// these operations through pdata for every change, before the change returns;
// it never learns whether a write succeeded, which is the store's affair.
//
// The daemon's registry store implements this over the registry database;
// a replication slave installs its own while it downloads a master's tree.
class NodeStore {
 public:
  // The record stored under key; empty when there is none.
  virtual String GetNode(const StringBase& key) = 0;

  // Removes the record stored under key, if any.
  virtual void DeleteNode(const StringBase& key) = 0;

  // Stores record under key, replacing any earlier record.
  virtual void SaveNode(const StringBase& key, const StringBase& record) = 0;

  virtual ~NodeStore();
};

// The store that every change of the tree is written through. Not owned here:
// the daemon points it at its registry store at start-up, and it must be set
// before the first change of the tree (the bulk load writes nothing).
extern NodeStore* pdata;

#endif
