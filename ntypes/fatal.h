#ifndef NTYPES_FATAL_H
#define NTYPES_FATAL_H

// The one way to stop on an unrecoverable error.
//
// A null message counts as "NULL". With a file, the report is
// "<message> at <file>:<line>", otherwise the message alone. When a handler
// has been installed with SetFatal, it receives the report and FATAL returns
// to its caller; otherwise the report and a newline go to standard error and
// the process exits with status 1 through exit(), so exit handlers run.
void FATAL(const char* message, const char* file, int line);

// Installs the process-wide handler that FATAL calls instead of ending the
// process; a null handler restores the default. Neither program installs one.
void SetFatal(void (*handler)(const char* report));

// A failed internal check: a broken invariant or a caller's misuse, never
// ordinary input. `source` names the file that holds the check, as in
// ASSERT(i < len, "ntypes/stringbase").
#define ASSERT(cond, source)                          \
  do {                                                \
    if (!(cond)) FATAL("ASSERT FAILED", source, __LINE__); \
  } while (0)

#endif
