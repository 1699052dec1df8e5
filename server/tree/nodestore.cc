#include "server/tree/nodestore.h"

NodeStore* pdata = nullptr;

NodeStore::~NodeStore() {}
