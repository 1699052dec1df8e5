/*
 * Defines the store interface's virtual destructor, which has nothing to release.
 */
#include "server/tree/nodestore.h"

NodeStore::~NodeStore() {}
