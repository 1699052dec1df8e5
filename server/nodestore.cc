/*
 * Defines the tree's store pointer, null until set, and NodeStore's destructor.
 */
#include "server/nodestore.h"

NodeStore* pdata = nullptr;

NodeStore::~NodeStore() {}
