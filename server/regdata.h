#ifndef SERVER_REGDATA_H
#define SERVER_REGDATA_H

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/list.h"
#include "ntypes/lrucache.h"
#include "ntypes/string.h"
#include "server/nodestore.h"

class DBM;
class Node;

// The chain of an address in the host-name cache: the address as a number.
inline unsigned LRUkeyHash(const IPAddr& address) {
  return address.GetShort();
}

// The daemon's registry store. It owns the configuration tree and keeps it
// in the GDBM database <home>/etc/reg.data, one record per node under the
// node's full key: the tree writes every change through SaveNode and
// DeleteNode before the change returns. It also creates the keys that every
// registry must have, writes the connection file <home>/etc/reg.info through
// which local clients find the daemon, and holds the four admission lists
// that AllowClient consults.
//
// The daemon makes exactly one at start-up and points regdata and pdata at
// it. Destroying it closes the database; the tree is deliberately left
// alive, since the process ends or re-executes right after.
//
// A "1" answer promises that the change is on disk. GDBM's synchronised mode
// alone does not keep that promise for every store, so the daemon's loop
// asks SyncIfChanged once per pass, before any response of that pass can
// leave. A write that fails (a full disk, the file size limit, an I/O
// error), in a store, a delete or that sync, stops the program at once
// through FATAL, after a "fatal:" line in the request log: the message names
// the file and GDBM's and the system's reasons and says what to do. No
// answer of that pass goes out, so nothing unwritten is ever acknowledged.
class RegData : public NodeStore {
 public:
  enum connection_type { web_connection = 0, registry_connection = 1 };

  // Empty: no tree, no database, empty lists, an empty host cache of 100
  // entries that never expire.
  RegData();
  // Closes the database and empties the lists; the tree stays.
  ~RegData() override;

  // --- Start-up -------------------------------------------------------------

  // Creates the root, finds the installation directory, loads the database
  // (printing "Loading registry database " and " - done"), adds the branch
  // "dynamic", reads the admission lists, writes the connection file with
  // `port` and tells the client library in this process where the daemon
  // is. Every failure stops the program through FATAL.
  // Requires: pdata points at this store.
  void Init(int port);

  // Creates the required keys: the branches "conf", "conf!reg" and
  // "conf!paths", and "conf!paths!norvhome" holding the installation
  // directory, rewritten at every start. When "conf!reg!users!admin" does
  // not exist and <home>/etc/reg.admin does, its first line (the base64
  // text of the administrator's 16-byte password digest) becomes that user.
  // Returns 0, or -1 with the reason in `error` when the file is readable by
  // others than its owner, unreadable, or not such a digest; the caller
  // stops the start-up with that message. The digest is never shown.
  int PostInit(String& error);

  // Opens the database at path, or creates it and fills it from the seed
  // file (the path with "data" replaced by "dist") when it did not exist,
  // then builds the tree from its records with the tree's bulk load. A file
  // that a failed write left inconsistent is rebuilt first (saying so on
  // standard error), keeping the old one beside it. While it loads,
  // SaveNode writes nothing. A second thread reads the file while this one
  // builds the tree; it has ended when Load returns. A progress mark turns
  // on standard output every progress_records records (regdata.cc) and is
  // erased again at the end.
  // Returns 0, or -1 when the database can be neither opened nor created,
  // nor rebuilt.
  int Load(const String& path);

  // Writes the connection file: "host=127.0.0.1\nport=<port>\n". 0 or -1.
  int CreateConfigFile(const String& path, int port);

  // --- Admission lists ------------------------------------------------------

  // Rereads the four lists from the values "conf!reg!allow!DNS",
  // "conf!reg!allow!IP", "conf!reg!allowweb!DNS" and
  // "conf!reg!allowweb!IP"; a missing key or a branch gives an empty list.
  void GetAccessControl();

  // Replaces list with the words of value, commas counting as blanks and
  // double quotes enclosing a word (so "" is an empty item).
  void SetList(List<String>& list, const StringBase& value);

  // Whether a client at `address` may connect as `type`: 1 to admit, 0 to
  // refuse. The lists are reread first when they are more than 2 seconds
  // old. With both lists of the type empty every client is admitted; else a
  // client is admitted when an item of the prefix list begins its dotted
  // address, when an item of the suffix list ends its host name, or when it
  // is 127.0.0.1. The host name is looked up once per address and kept in
  // hostcache; it counts only when the name's own addresses include the
  // client's, since whoever runs the reverse zone of an address can give it
  // any name. Otherwise the dotted address stands in for it. A lookup that
  // misses the cache blocks the daemon for as long as the resolver takes.
  int AllowClient(IPAddr address, connection_type type);

  // 1 when some item of list is a prefix (a suffix) of text, byte for byte;
  // 0 otherwise and for an empty list.
  int StartsWithSearch(List<String>& list, const StringBase& text);
  int EndsWithSearch(List<String>& list, const StringBase& text);

  // Makes sure every ancestor of path exists, adding missing ones from the
  // top down as branches.
  void CheckParent(const StringBase& path);

  // --- NodeStore --------------------------------------------------------------

  // The record of key, or the empty string when there is none.
  String GetNode(const StringBase& key) override;
  // Removes key's record; a missing record is no error. A delete that GDBM
  // could not write stops the program (see above).
  void DeleteNode(const StringBase& key) override;
  // Stores the record under key, replacing an earlier one; nothing while
  // loading, and nothing for the empty key, which is never stored. A store
  // that GDBM could not write stops the program (see above).
  void SaveNode(const StringBase& key, const StringBase& record) override;

  // --- Loading ----------------------------------------------------------------

  // A stored record decoded for the tree, as a load's reader thread hands
  // it over: no tree is touched in decoding.
  struct DecodedRecord {
    enum { left_out = 0, branch_record = 1, value_record = 2 };
    int kind;           // one of the above; a value of an unknown type is
                        // left out of the tree
    int type;           // Node::types of a value
    Boolean has_access; // the record names an access list (maybe empty)
    String access;      // its names, joined by blanks
    String value;       // a value's bytes
  };
  // Decodes record into out; any text decodes to something.
  static void DecodeRecord(const StringBase& record, DecodedRecord& out);

  // --- Upkeep -----------------------------------------------------------------

  // Syncs, reorganises the file without the space of old records, syncs.
  void Compact();

  // Whether records were written or removed since the last sync.
  Boolean Unsynced() const { return changes != synced; }
  // Syncs the database when records were written or removed since the last
  // sync; a no-op otherwise. A failed sync stops the program (see above).
  void SyncIfChanged();
  // Records written or removed since the store was made; the syncs so far
  // are db->SyncCount().
  unsigned Changes() const { return changes; }

  // 1 while Load fills the tree; SaveNode writes nothing then.
  int loading;
  // The tree's root: a branch with the empty name, made by Init, never freed.
  Node* root;
  // Reverse lookups of admission: address to lower-cased host name.
  LRUcache<IPAddr, String> hostcache;
  // <home>/etc/reg.data
  String dbpath;
  List<String> allowIP;
  List<String> allowDNS;
  List<String> allowwebIP;
  List<String> allowwebDNS;
  // The open database; owned.
  DBM* db;

 private:
  RegData(const RegData&) = delete;
  RegData& operator=(const RegData&) = delete;

  int AddInitialAdmin(const String& home, String& error);
  int Recover();
  void Seed(const String& path);
  // The spinner that a load turns.
  struct Progress {
    unsigned count = 0;
    unsigned turn = 0;
    void Tick();
  };
  // Loads every record of database with a reader thread beside this one.
  // Returns 0, or -1 (nothing loaded) when no thread could be started.
  int LoadInParallel(DBM& database, Progress& progress);
  // Adds one decoded record to the tree (see DecodedRecord).
  void AddRecord(const StringBase& key, int kind, int type, Boolean has_access,
                 const StringBase& access, const StringBase& value);
  // Decodes and adds one stored record, with scratch for the decoding.
  void LoadRecord(const StringBase& key, const StringBase& record,
                  DecodedRecord& scratch);

  unsigned changes;     // records written or removed
  unsigned synced;      // `changes` as of the last sync
  unsigned lists_read;  // clock when the admission lists were last read
};

// The daemon's one store; its tree is the one that requests see.
extern RegData* regdata;

#endif
