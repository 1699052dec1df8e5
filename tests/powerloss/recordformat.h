#ifndef TESTS_POWERLOSS_RECORDFORMAT_H
#define TESTS_POWERLOSS_RECORDFORMAT_H

/*
 * What the recording library (shim.c, preloaded into the program under
 * test) writes into its record directory and what the image builder
 * (powerloss.h) reads back: both include this header and nothing else
 * states the format. C, since the library is C.
 *
 * The environment of the program under test:
 *
 *   NORV_POWERLOSS_DIR     the watched directory, an absolute path. Only the
 *                          files directly in it are watched (matched on the
 *                          resolved path of their directory), and the
 *                          directory itself. Unset: the library does nothing.
 *   NORV_POWERLOSS_RECORD  the record directory: must exist and be empty at
 *                          the start of a run; every process of the run
 *                          (forked or executed) joins the same record.
 *   NORV_POWERLOSS_STOP    N: the power fails at the Nth event. That event
 *                          and every later one never happen: the process
 *                          that reaches it kills every process of the run
 *                          with SIGKILL, itself last. Unset or 0: record only.
 *
 * The record directory:
 *
 *   base.list   written once, by the first process of the run, before any
 *               event: the watched directory and every regular file in it,
 *               all taken as durable at that moment:
 *                 "dir" PATH DEV INO
 *                 "file" ID NAME DEV INO SIZE      (one line per file)
 *   base/ID     the bytes of file ID at that moment.
 *   events.log  one line per event, in the one order of all processes,
 *               words separated by single blanks:
 *                 INDEX PID RESULT KIND ID NAME [FIELDS...]
 *               INDEX counts the events from 1. RESULT is "ok", "err"
 *               (the call failed; nothing changed) or "stop" (the power
 *               failed here: the call never happened; the last line but
 *               the "mapcheck" lines after it). ID is the file's number in
 *               this record (0 for none), NAME its name in the watched
 *               directory, percent-encoded ("%20" for a blank; "-" when the
 *               file has no name there), and FIELDS by KIND:
 *                 create       DEV INO      a new file of no bytes
 *                 trunc        LENGTH       ftruncate, or O_TRUNC (0)
 *                 write        OFFSET LENGTH
 *                 flush        SIZE MINSIZE COUNT DATAOFFSET
 *                              fsync or fdatasync of the file: from now on
 *                              its durable bytes are its SIZE bytes. They
 *                              are the durable bytes before, cut to MINSIZE
 *                              (the smallest size since the last flush; -1
 *                              when it never shrank), brought to SIZE with
 *                              zeros, and COUNT pages laid over that, each
 *                              an 8-byte little-endian page number and
 *                              PL_PAGE bytes, at DATAOFFSET in pages.dat.
 *                 dirflush                  fsync of the watched directory
 *                 rename       TO REPLACEDID   NAME is moved to TO
 *                 link         TO
 *                 unlink
 *                 mmap         MAPID        a shared writable mapping
 *                 munmap       MAPID VERDICT   "clean": no page under the
 *                              mapping changed while it lived; "changed"
 *                 unsupported  WHAT         a change the record cannot
 *                              follow (WHAT says which): no image may be
 *                              built past it
 *               After a "stop" line, "- PID mapcheck MAPID VERDICT" tells,
 *               for each mapping still alive in the stopping process, what
 *               the check found at the stop, and "- PID mapcheck 0 other"
 *               names a process that held a mapping it could not check.
 *   pages.dat   the pages of the flushes.
 *   state       the state that the processes of the run share (mapped).
 */

#define PL_ENV_DIR "NORV_POWERLOSS_DIR"
#define PL_ENV_RECORD "NORV_POWERLOSS_RECORD"
#define PL_ENV_STOP "NORV_POWERLOSS_STOP"

#define PL_BASE_LIST "base.list"
#define PL_BASE_DIR "base"
#define PL_EVENTS "events.log"
#define PL_PAGES "pages.dat"
#define PL_STATE "state"

/* The unit of writeback: after a power loss each page written since the
 * last flush holds either its durable bytes or its latest ones. */
#define PL_PAGE 4096

#define PL_RESULT_OK "ok"
#define PL_RESULT_ERR "err"
#define PL_RESULT_STOP "stop"

#define PL_KIND_CREATE "create"
#define PL_KIND_TRUNC "trunc"
#define PL_KIND_WRITE "write"
#define PL_KIND_FLUSH "flush"
#define PL_KIND_DIRFLUSH "dirflush"
#define PL_KIND_RENAME "rename"
#define PL_KIND_LINK "link"
#define PL_KIND_UNLINK "unlink"
#define PL_KIND_MMAP "mmap"
#define PL_KIND_MUNMAP "munmap"
#define PL_KIND_UNSUPPORTED "unsupported"
#define PL_KIND_MAPCHECK "mapcheck"

#define PL_VERDICT_CLEAN "clean"
#define PL_VERDICT_CHANGED "changed"
#define PL_VERDICT_OTHER "other"

#endif
