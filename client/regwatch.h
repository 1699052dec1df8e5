#ifndef CLIENT_REGWATCH_H
#define CLIENT_REGWATCH_H

// A watch of one subtree of the registry: a connection of its own on which
// the daemon sent a snapshot of the subtree and then sends one line per
// change at or below its key, in the order the changes were applied, with
// no gap between the snapshot and the first change.
//
// Registry::Watch makes the object after the whole snapshot has arrived:
// Snapshot() holds its lines, and Next hands out the changes that followed
// it, one at a time. The library starts no thread: Next waits at most as
// long as it is told (0: not at all), and a program with a loop of its own
// polls Descriptor() for reading and calls Next(event, 0) until it answers
// 0. A change line is taken apart by ChangeLine::Parse; a rename arrives as
// the "del" of the old key followed by the lines of the subtree under its
// new key.
//
// The readiness of the descriptor announces only bytes still on their way:
// changes that arrived already wait inside the object, and over TLS inside
// the encrypted connection too (ntypes/tlssocket.h), where no readiness
// shows them. Next answers 0 only after a read of the connection found
// nothing more to take, so that nothing is left inside at that point: a
// loop that polls only once Next(event, 0) has answered 0 misses no change,
// while one that polls after a 1 may wait with changes at hand. Reading
// readiness is all the loop needs also over TLS: the watch sends nothing
// after its request, so the socket always has room for the protocol's own
// replies.
//
// Every change has the revision of the request that made it. The watch
// knows the revision of what it has handed out (Revision): the snapshot's,
// and then, as the daemon tells it ("rev N" after the lines of revision N),
// each later one. When the connection ends, the watch resumes by itself
// from that revision on a new connection (Registry::ResumeWatch), once for
// each end (at most once a second), so that a dropped connection loses and
// repeats nothing; only
// when the daemon cannot be reached, or no longer keeps the changes after
// it (result_history_gone), does the watch end, and its owner takes a new
// snapshot.
//
// The caller owns the object; destroying it closes the connection, which
// ends the watch at the daemon. Not locked: one thread at a time.

#include <stdint.h>

#include "proto/changeline.h"
#include "ntypes/string.h"

class Socket;

class RegWatch {
 public:
  // Takes ownership of a connected socket on which the snapshot has been
  // read; `pending` holds the bytes that arrived after it.
  RegWatch(Socket* socket, const StringBase& snapshot,
           const StringBase& pending);
  ~RegWatch();

  // The snapshot's lines, each ended by "\n"; none for a watch that
  // resumed from a revision.
  const String& Snapshot() const { return snapshot; }

  // The revision of the changes handed out so far (0 from a daemon that
  // tells none), to resume from.
  uint64_t Revision() const { return revision; }

  // What the watch asked for, so that it can ask again from Revision();
  // Registry's watches call this.
  void Follow(const StringBase& key, const StringBase& user,
              const StringBase& password, uint64_t from);

  // The next change into `event`: 1 when one was there or came within
  // timeout_ms (negative: no limit), 0 when none came in that time (event
  // untouched), -1 once the watch has ended: the daemon closed the
  // connection, it failed, or it sent a line that is not of the format
  // (the connection is then closed, since no later line can be trusted).
  // After -1 every call answers -1 at once; error_msg says why, and
  // result_code is -1.
  int Next(ChangeLine& event, int timeout_ms);

  // The connection's descriptor, to poll for reading once Next(event, 0)
  // has answered 0; -1 once the watch has ended.
  int Descriptor() const;

  // Whether the connection has ended; Next still hands out the complete
  // lines that came before its end, then answers -1.
  Boolean Ended() const { return ended; }

  int result_code;   // 1 while the watch lives, -1 once it has ended
  String error_msg;  // why it ended

 private:
  // Ends the watch with `why`, closing the connection. -1.
  int End(const char* why);
  // Takes a complete line off `pending` into `event`: 1, 0 when no whole
  // line is there, -1 when the line is refused.
  int TakeLine(ChangeLine& event);
  // Reads what the socket holds without waiting: 1 when bytes came, 0 when
  // none were there, -1 when the connection ended.
  int ReadSome();
  // On a new connection from `revision`: 1 when resumed, else -1 with the
  // watch ended and why.
  int Resume();

  RegWatch(const RegWatch&) = delete;
  RegWatch& operator=(const RegWatch&) = delete;

  Socket* socket;    // owned; null once ended
  String snapshot;
  String pending;    // bytes received and not yet handed out
  unsigned scanned;  // bytes of `pending` known to hold no newline
  Boolean ended;
  uint64_t revision;
  long long resumed_at;  // the interval clock's ms of the last resumption
  String key, user, password;  // of the request; key empty: none to resume
};

#endif
