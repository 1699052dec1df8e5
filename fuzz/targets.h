#ifndef FUZZ_TARGETS_H
#define FUZZ_TARGETS_H

// The fuzz targets: each entry function takes any bytes, drives one part of
// the registry with them and checks what that part promises. A broken
// promise prints what broke on standard error and aborts, so libFuzzer
// (fuzz/*_fuzz.cc, built by fuzz/run) and the corpus replay test
// (tests/fuzzcorpus_test.cc) notice it alike; sanitizer reports and FATAL
// stops count as failures too. Each returns 0.
//
// A target may keep process-wide state between calls (an open database, a
// listening socket); it is made on the first call and leaves every input
// where the previous one started.

#include <stddef.h>

// Request lines through the daemon's interpreter against a small tree kept
// in a GDBM file; afterwards the tree and the file's records must agree.
int FuzzRequests(const unsigned char* data, size_t size);

// Records ("key", a tab, "record", one per line) written into a fresh GDBM
// file, then the daemon's bulk load of that file; the tree must be sound.
int FuzzLoad(const unsigned char* data, size_t size);

// Any bytes as the change journal beside a database that holds only its
// mark (after a valid segment header, or whole as the older single file),
// then the daemon's load: no batch is taken whose checksum fails, damage
// before valid batches is refused naming the file, and no value is loaded
// from a record the codec refuses.
int FuzzJournal(const unsigned char* data, size_t size);

// Bytes of a replication stream applied by the replicator's line applier;
// the tree and the records it wrote must agree.
int FuzzSlaveLines(const unsigned char* data, size_t size);

// ChopWord, ChopLine, StreamedChopLine and PemDecode on any text.
int FuzzStrings(const unsigned char* data, size_t size);

// Any bytes as the daemon's answers to the client library's operations and
// as the rendering that the client cache parses.
int FuzzClientAnswers(const unsigned char* data, size_t size);

// The old configuration that n1upgrade reads: the text of an INI file, and
// the text of a db file with its restrict lines taken apart.
int FuzzIniFile(const unsigned char* data, size_t size);
int FuzzDbFile(const unsigned char* data, size_t size);

// A target by name, for the corpus replay: fuzz/corpus/<name>/ holds its
// inputs.
struct FuzzTarget {
  const char* name;
  int (*run)(const unsigned char* data, size_t size);
};
extern const FuzzTarget fuzz_targets[];
extern const unsigned fuzz_target_count;

#endif
