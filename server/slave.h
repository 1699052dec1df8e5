#ifndef SERVER_SLAVE_H
#define SERVER_SLAVE_H

// The replicator: `registryd -s<hostip>:<port>` mirrors the registry of the
// daemon at that address. It downloads the master's dump into a fresh
// temporary database and a fresh tree, puts that database in place of its
// own registry database, detaches, writes its pid file and then applies the
// master's update lines for as long as the master is there. It serves no
// clients: no listening socket, no connection file, no main loop. The
// stream it reads is described in proto/slaveproto.h.
//
// Losing the master is not fatal. When the link ends or fails, the
// replicator settles and closes its registry database (every line applied
// stays in it), keeps its tree, and reaches for the master again after a
// pause that grows from about a second to about thirty, without end: a
// replica started before its master, or whose master restarts, crashes or
// is upgraded, comes back by itself. Each time it downloads the whole tree
// again, and the fresh tree and database take the place of the old ones
// only once the dump is complete, so a download cut off leaves the previous
// registry database whole. What it says about the link it says once for
// each change of state, not for each attempt.
//
// What retrying cannot mend is fatal, with a message and status 1: a master
// that refuses to replicate, a line that does not apply, a database that
// cannot be written.

#include "ntypes/boolean.h"
#include "ntypes/dbm.h"
#include "ntypes/ipaddr.h"
#include "ntypes/socket.h"
#include "ntypes/string.h"
#include "proto/regproto.h"
#include "server/node.h"
#include "server/journaledstore.h"

// The replicator's node store. During the download it writes the fresh
// database <home>/etc/reg.data.tmp straight, without a journal: a download
// that fails is thrown away. FinishLoad flushes it, moves it over
// <home>/etc/reg.data in one rename and reopens it with its change journal
// for the updates, as the master keeps its own (see JournaledStore). Both
// files are readable and writable by the owner only, as the master's: they
// hold every user's password digest.
class PersistentSlaveData : public JournaledStore {
 public:
  // No database yet.
  PersistentSlaveData();
  // Closes the database if one is open.
  ~PersistentSlaveData() override;

  // Finds the installation directory, with `settle` applies a change
  // journal left by a replicator that was killed to the database it belongs
  // to (so that no stale journal meets the download), removes a temporary
  // database left behind by an earlier download and creates a new one. The
  // replicator settles at its start only: it settles the database itself
  // each time its link ends. Fatal when there is no installation directory
  // or a file cannot be created or written.
  void StartLoad(Boolean settle = 1);

  // Flushes and closes the temporary database, renames it over the registry
  // database and opens that, with its journal, for the updates. Fatal when
  // the flush, the rename or the reopening fails.
  void FinishLoad();

  // Closes and removes the temporary database of a download that did not
  // complete; the registry database is left as it was.
  void Discard();

  // The store operations of the tree.
  // Requires: an open database (fatal assertion "slave" otherwise).
  String GetNode(const StringBase& key) override;
  void DeleteNode(const StringBase& key) override;
  void SaveNode(const StringBase& key, const StringBase& record) override;

  // Commits what has been stored to the journal and writes it into the
  // database. The replicator calls it after each read's worth of update
  // lines, so that its registry holds every line it applied even when it
  // ends through a fatal error or a kill.
  // Requires: an open database.
  void Sync();

  const String& Home() const { return home; }

 private:
  PersistentSlaveData(const PersistentSlaveData&) = delete;
  PersistentSlaveData& operator=(const PersistentSlaveData&) = delete;

  // Applies and empties the journal of an existing registry database.
  void SettleExisting();

  String tmppath;  // <home>/etc/reg.data.tmp
  String path;     // <home>/etc/reg.data
  String home;
};

enum waitevent { wait_read = 0, wait_write = 1 };

// Waits until the socket is ready for the event. Answers 1 when it became
// ready without an error condition, 0 on time-out or when the descriptor
// reports an error (a refused connect does); the end of the stream counts as
// readable. Any descriptor number works, also above 1023. A failing poll is
// fatal ("Select error " and errno).
int Wait(Socket& socket, waitevent event, int seconds, int microseconds);

// Applies one line of the stream, without its newline, to the tree below
// root; every change goes through the tree into pdata. Answers 0, or -1 with
// the replicator's fatal message in `error`: the line followed by
// " failed, : " and the tree's result code, or by " failed, key not found"
// for a "del" of a missing key, or "Unknown slave command in line : " and
// the line.
int SlaveApplyLine(Node* root, const StringBase& line, String& error);

// Turns the bytes that the master sends into applied lines, however the
// reads split them: only complete lines are applied, and the rest waits in
// Input() for the next read. The search for a newline looks only at the
// bytes that arrived since the last search, so a long line costs its length
// once, not once per read. A line longer than line_limit fails as a broken
// stream: no master sends one, and waiting for its end would let a peer grow
// the replicator without bound.
//
// The stream starts in the dump. The dump's empty line ends it: Apply stops
// right after that line, so update lines that arrived with the end of the
// dump stay in Input() until the caller has put the downloaded database in
// place and calls Apply again.
class SlaveStream {
 public:
  // Lines are applied below root, which the caller owns.
  explicit SlaveStream(Node* root);

  // Twice the master's own cap on a request line (proto/regproto.h).
  static const unsigned line_limit = 2 * reg_line_limit;

  // The bytes received and not yet applied; reads append here.
  String& Input() { return input; }

  // Whether Apply has work: a complete line waits, or the line in Input()
  // has passed line_limit without its end. Looks at new bytes only.
  Boolean LineWaiting();

  // Applies the complete lines at the front of Input(). Answers 0, or -1
  // with the fatal message in `error` when a line fails or the line that
  // waits has passed line_limit; the lines before it stay applied. A master that refused to replicate answers "6" in place of
  // the dump, which fails here with the refusal message: by default one
  // naming the value to set on the master.
  int Apply(String& error);

  // Sets the message of a refusal, which says what to mend for the way the
  // replicator asked.
  void ExplainRefusal(const StringBase& text) { refusal = text; }

  // Whether the dump's empty line has been applied.
  Boolean DumpDone() const { return dumpdone; }

  // Whether Apply failed because the master refused to replicate.
  Boolean Refused() const { return refused; }

 private:
  Node* root;
  String input;
  unsigned scanned;  // bytes at the front of input known to hold no newline
  Boolean dumpdone;
  Boolean started;  // a line of the dump has been seen
  Boolean refused;
  String refusal;
};

// The replicator. Prints what it does on standard output, downloads the
// master's registry into this installation and follows the master's
// changes, downloading again after each loss of the master; it never
// returns. It asks for the dump as the administrator,
// with the digest on the first line of <home>/etc/reg.admin (which must be
// readable by its owner only; fatal otherwise), or without credentials
// when there is no such file (proto/slaveproto.h). With detach 1 (the default) it detaches from
// the terminal once the download is complete, and the command that started
// it ends with status 0; with detach 0 it stays in the foreground, for a
// supervisor that wants its exit status and messages. The starting command
// of a detaching replicator waits for that first download, however long the
// master takes to appear.
void Slave(IPAddr master, int port, Boolean detach = 1);

#endif
