#ifndef NTYPES_SYSUTIL_H
#define NTYPES_SYSUTIL_H

// Two small wrappers round the C library that programs use when they report
// a failure or wait.

// The system's text for an errno value, or "Unknown error" when the system
// has none for it. The text is static: callers never free it.
const char* nerror(int error_number);

// Sleeps for `seconds` plus `microseconds`. A signal may cut the sleep short.
void nsleep(int seconds, int microseconds);

#endif
