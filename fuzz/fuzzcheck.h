#ifndef FUZZ_FUZZCHECK_H
#define FUZZ_FUZZCHECK_H

// What the fuzz targets check on the configuration tree and its records.

#include <string>

#include "server/tree/node.h"
#include "server/tree/nodestore.h"

// Says which promise broke and where, then aborts: libFuzzer keeps the input
// as a crash, the replay test fails.
[[noreturn]] void FuzzFail(const char* target, const std::string& what);

// Walks the tree below root and checks what the tree promises: every child
// names its parent, a value has no children, only the root has the
// empty name, no name holds "!", siblings have distinct names, and every
// node is found again by its full key. Returns the number of nodes below
// root.
unsigned CheckTree(const char* target, Node* root);

// Checks that every node below root has its record in store, exactly the one
// the tree would write, under its full key.
void CheckRecords(const char* target, Node* root, NodeStore& store);

// A scratch directory of this process, made on the first call and removed,
// with the files that the targets leave in it, when the process exits.
const std::string& FuzzScratchDir();

// The bytes of a view as a std::string, for messages and maps.
std::string Str(const StringBase& s);

#endif
