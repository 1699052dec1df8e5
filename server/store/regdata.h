#ifndef SERVER_REGDATA_H
#define SERVER_REGDATA_H

#include "ntypes/boolean.h"
#include "ntypes/installdir.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"
#include "server/serving/admission.h"
#include "server/store/journaledstore.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"

// The daemon's registry store. It owns the configuration tree and keeps it
// in the GDBM database <home>/etc/reg.data, one record per node under the
// node's full key: the tree object `registry` holds the root, this store
// and the bounds, so that every change made through it is written through
// SaveNode and DeleteNode before the change returns. It also creates the
// keys that every registry must have, writes the connection file
// <home>/reg.info (and its copy <home>/etc/reg.info) through which local
// clients find the daemon, and
// owns the daemon's admission (server/serving/admission.h), which reads its
// lists from this tree.
//
// The daemon makes exactly one at start-up, sets the bounds of its
// `registry` from the options, and hands that tree object to the serving
// connections (RegConnection::SetTree) and the store itself to the loop
// (DaemonLoop). Destroying it closes the database; the tree is deliberately
// left alive, since the process ends or re-executes right after.
//
// A "1" answer promises that the change survives any kill. The store is a
// JournaledStore: every change goes first into the change journal
// <home>/etc/reg.journal, which the daemon's loop commits once per pass
// before any response of that pass can leave, and then into the database.
// A write that fails stops the program at once (see JournaledStore), so
// nothing unwritten is ever acknowledged.
class RegData : public JournaledStore {
 public:
  // Empty: no tree (a `registry` without a root, written through this
  // store, with the default bounds), no database, an admission without
  // lists.
  RegData();
  // Closes the database and ends the admission; the tree stays.
  ~RegData() override;

  // --- Start-up -------------------------------------------------------------

  // Creates the root, finds the installation directory, loads the database
  // (printing "Loading registry database " and " - done"), adds the branch
  // "dynamic", has admission read its lists, writes the connection file with
  // `host` and `port` (the address at which clients of this machine reach
  // the daemon) and tells the client library in this process where the
  // daemon is. Every failure stops the program through FATAL.
  void Init(int port, IPAddr host = LOCALHOST);

  // Creates the required keys: the branches "conf", "conf!reg" and
  // "conf!paths", and "conf!paths!norvhome" holding the installation
  // directory, rewritten at every start. When "conf!reg!users!admin" does
  // not exist and <home>/etc/reg.admin does, its first line (the base64
  // text of the administrator's 16-byte password digest) becomes that user.
  // Returns 0, or -1 with the reason in `error` when the file is readable by
  // others than its owner, unreadable, or not such a digest; the caller
  // stops the start-up with that message. The digest is never shown.
  int PostInit(String& error);

  // Reads the administrator's password digest from the first line of the
  // file at path (as <home>/etc/reg.admin holds it): 1 with the digest, 0
  // when there is no such file, -1 with the reason in `error` when the file
  // is readable by others than its owner, unreadable, or its first line is
  // not a digest. The digest is never put into `error`. A first line of two
  // words names a user and his digest (a replica's replication user); the
  // first form then answers 0 for any user but "admin", and the second
  // gives both (the user empty for a line of the digest alone).
  static int ReadAdminFile(const String& path, String& digest, String& error);
  static int ReadAdminFile(const String& path, String& user, String& digest,
                           String& error);

  // Takes the registry's lock, then reads the database at path, or creates
  // it from the seed file (the path with "data" replaced by "dist") when it
  // does not exist and no journal says it did, and the change journal
  // beside it (JournaledStore::ReadJournal), and builds the tree with the
  // tree's bulk load: the database's records, less those that the journal
  // changed later, plus the journal's. A file that GDBM finds inconsistent,
  // or in which the load meets damage, is rebuilt into a copy and read from
  // there (saying what was found); the database itself is never written,
  // and a start that rebuilt replaces it with a snapshot. Records that
  // cannot be keys of the tree (an empty key, garbage from a rebuild, a
  // damaged type) are left out, and their count said. Then the journal is
  // started (JournaledStore::StartJournal). While it loads, SaveNode
  // writes nothing. A second thread reads the file while this one builds
  // the tree; it has ended when Load returns. A progress mark turns on
  // standard output every progress_records records (regdata.cc) and is
  // erased again at the end.
  // Returns 0, or -1 with the message in `error` (naming the file, what was
  // wrong and what to do): another daemon serves the registry, the file
  // exists but holds no bytes, a journal refuses (see ReadJournal), or the
  // database can be neither read, nor rebuilt, nor created.
  int Load(const String& path, String& error);

  // Writes the connection file, "host=<host>\nport=<port>\n", in the two
  // places where clients look, each put in place whole: dir.Info() inside
  // the private etc/ (0644 less the umask), where clients of earlier
  // releases look, and the public dir.PublicInfo(), mode 0644 whatever the
  // umask, from which the clients of every local user read it. Returns 0
  // when both are written; -1 with errno when the one in etc/ cannot be
  // (the public one is then left as it was); 1 when only the one in etc/
  // is: the installation directory refused the public one, errno says why,
  // and an older public file is removed where that is allowed.
  static int CreateConfigFile(const InstallDir& dir, IPAddr host, int port);

  // --- The tree -------------------------------------------------------------

  // Makes sure every ancestor of path exists, adding missing ones from the
  // top down as branches.
  void CheckParent(const StringBase& path);

  // --- NodeStore --------------------------------------------------------------

  // Stores the record under key as JournaledStore does; nothing while
  // loading.
  void SaveNode(const StringBase& key, const StringBase& record) override;

  // --- Upkeep -----------------------------------------------------------------

  // The daily compaction: commits, then, when the journal holds changes
  // the database lacks, starts a snapshot in the background
  // (StartSnapshot), which writes the database anew without the space of
  // old records; a snapshot under way does the same. Returns 0, or -1 when
  // no snapshot could be started (said at warning severity; the journal
  // keeps every change).
  int Compact();

  // 1 while Load fills the tree; SaveNode writes nothing then.
  int loading;
  // The tree: its root, a branch with the empty name made by Init (or by
  // whoever calls Load without Init) and never freed; this store; the
  // bounds of requests, which the daemon sets from its options.
  RegTree registry;
  // Who may connect; its lists are read from root (see Init).
  Admission admission;
  // --accept-journal-loss: a start on a journal damaged in the middle
  // takes the changes before the damage (see JournaledStore::ReadJournal).
  Boolean accept_journal_loss;

 private:
  RegData(const RegData&) = delete;
  RegData& operator=(const RegData&) = delete;

  int AddInitialAdmin(const String& home, String& error);
  // Reads the database's mark, if it has one, into out.
  void ReadMark(DatabaseMark& out);
  // Rebuilds a damaged database into a copy beside it and opens the copy
  // for the load (see regdata.cc). Returns 0, or -1 with the message.
  int Rebuild(const StringBase& found, String& error);
  // Makes the database at path, which does not exist, filled from the seed
  // file beside it (see Load): whole or not at all, since it is filled and
  // flushed under another name (path + ".seed") and only then linked into
  // place. A start killed half way through leaves no registry database, and
  // the next start seeds afresh; a database left at path that lacked part
  // of the seed would never be seeded again. Returns 0, or -1 with the
  // message in `error`.
  int CreateSeeded(const String& path, String& error);
  // The spinner that a load turns.
  struct Progress {
    unsigned count = 0;
    unsigned turn = 0;
    void Tick();
  };
  // Builds the tree from every record of the database (the bulk load) and
  // the changes of the journal that it does not hold (`pending`), and
  // answers the count of records that the tree could not use.
  unsigned long Scan(Progress& progress, const Pending& pending);
  // Loads every record of database with a reader thread beside this one,
  // counting in `skipped` the records the tree could not use; keys that
  // `pending` holds are left to AddPending. Returns 0, or -1 (nothing
  // loaded) when no thread could be started.
  int LoadInParallel(DBM& database, const Pending& pending,
                     Progress& progress, unsigned long& skipped);
  // Adds the stores of pending to the tree; answers the count it could not.
  unsigned long AddPending(const Pending& pending);
  int lock_fd;  // holds <home>/etc/reg.lock for the life of the process
  // Adds one record, as ParseNodeRecord read it, to the tree.
  void AddRecord(const StringBase& key, Node::kinds kind, Node::types type,
                 const StringBase& access, const StringBase& value);

};

#endif
