#ifndef SERVER_SLAVE_H
#define SERVER_SLAVE_H

// The replicator: `registryd -s<hostip>:<port>` mirrors the registry of the
// daemon at that address. It downloads the master's dump into a fresh
// temporary database and a fresh tree, puts that database in place of its
// own registry database, detaches, writes its pid file and then applies the
// master's update lines for as long as the master is there. The stream it
// reads is described in proto/slaveproto.h.
//
// It runs in the daemon's loop (server/daemon/mainloop.h) as the loop's task: its
// link to the master is a non-blocking worker of the multiplexer beside the
// listener and the clients, the pause before a retry is a deadline the loop
// waits for, and the database it writes is committed once per pass, as the
// master's is. Signals only set a flag that the loop reads between passes,
// so a stop never lands inside a write of the database.
//
// Given a port (-b), a replica also serves clients, once its first download
// is in place: it listens (on the -a address), writes its connection file
// and answers every request that only reads from its own tree, with the
// master's admission lists, masking, limits and request log, since those
// all live in the tree it copied. Every request that would change the tree,
// and "slave" (a replica serves no replicas), is answered 8, read-only
// (RegConnection::SetReadOnly). The update lines it applies go on to its own
// fan-out (server/changes/fanout.h), as a master's changes go to its.
//
// Losing the master is not fatal. When the link ends or fails, the
// replicator settles and closes its registry database (every line applied
// stays in it), keeps its tree and goes on serving it, and reaches for the
// master again after a pause that grows from about a second to about
// thirty, without end: a replica started before its master, or whose master
// restarts, crashes or is upgraded, comes back by itself. Each time it
// downloads the whole tree again into a tree and a database of their own;
// readers are served the previous tree meanwhile, and the fresh tree and
// database take its place only once the dump is complete, so a download cut
// off leaves the previous tree and registry database whole. What it says
// about the link it says once for each change of state, not for each
// attempt; "stats" shows the link's state and since when it is lost.
//
// What retrying cannot mend is fatal, with a message and status 1: a master
// that refuses to replicate (or is itself a replica), a line that does not
// apply, a database that cannot be written.

#include "ntypes/boolean.h"
#include "ntypes/dbm.h"
#include "ntypes/ipaddr.h"
#include "ntypes/socket.h"
#include "ntypes/tlssocket.h"
#include "ntypes/string.h"
#include "proto/regproto.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"
#include "server/store/journaledstore.h"
#include "server/serving/admission.h"
#include "server/daemon/mainloop.h"
#include "ntypes/ioworker.h"

// The replicator's node store. During the download it writes the fresh
// database <home>/etc/reg.data.tmp straight, without a journal: a download
// that fails is thrown away. FinishLoad flushes it, moves it over
// <home>/etc/reg.data in one rename and reopens it with its change journal
// for the updates, as the master keeps its own (see JournaledStore): the
// daemon's loop commits the journal once per pass, so the registry holds
// every line applied in a pass that ended, even after a kill. Both
// files are readable and writable by the owner only, as the master's: they
// hold every user's password digest.
class PersistentSlaveData : public JournaledStore {
 public:
  // No database yet.
  PersistentSlaveData();
  // Closes the database if one is open.
  ~PersistentSlaveData() override;

  // Finds the installation directory, removes a temporary database left
  // behind by an earlier download and creates a new one, which the
  // download's changes go straight into. Fatal when there is no
  // installation directory or the file cannot be created.
  void StartLoad();

  // Marks the temporary database with the registry's identity (the kept
  // database's, or a new one) and as covering every journal segment there
  // is, flushes it, puts it in place over the registry database durably,
  // drops the segments it covers and opens the next for the updates.
  // Requires: tree points at the downloaded tree. Fatal when a step fails.
  void FinishLoad();

  // Closes and removes the temporary database of a download that did not
  // complete; the registry database is left as it was.
  void Discard();

  // Opens the registry database, which holds `root` with the journal
  // segments beside it, for the updates of a link that resumes at
  // `revision`: the journal is read as a start reads it (its changes are
  // in `root` already) and the next segment opened. Returns 0, or -1 with
  // the reason in `error`, nothing opened.
  int Reopen(Node* root, uint64_t revision, String& error);

  // Reads the registry that an earlier run left, database and journal, into
  // `root`, an empty branch, with the tree's bulk load; nothing is written.
  // Answers the count of records, 0 when there is no registry database, or
  // -1 with the reason in `error` when it cannot be read whole (the caller
  // then frees what `root` holds).
  long LoadKept(Node* root, String& error);

  // The store operations of the tree.
  // Requires: an open database (fatal assertion "slave" otherwise).
  String GetNode(const StringBase& key) override;
  void DeleteNode(const StringBase& key) override;
  void SaveNode(const StringBase& key, const StringBase& record) override;

  const String& Home() const { return home; }

 private:
  PersistentSlaveData(const PersistentSlaveData&) = delete;
  PersistentSlaveData& operator=(const PersistentSlaveData&) = delete;

  void FindPaths();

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

// Applies one line of the stream, without its newline, to `tree`: every
// change goes through the tree into its store. Answers 0, or -1 with
// the replicator's fatal message in `error`: the line followed by
// " failed, : " and the tree's result code, or by " failed, key not found"
// for a "del" of a missing key, or "Unknown slave command in line : " and
// the line.
int SlaveApplyLine(const RegTree& tree, const StringBase& line,
                   String& error);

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
  // Lines are applied to `tree`, which the caller owns and keeps alive.
  explicit SlaveStream(const RegTree& tree);

  // From now on lines are applied to `tree`: the replicator hands over the
  // served tree once the download it received into has taken its place.
  void Retarget(const RegTree& target) { tree = &target; }

  // Twice the master's own cap on a request line (proto/regproto.h).
  static const unsigned line_limit = 2 * reg_line_limit;

  // The bytes received and not yet applied; reads append here.
  String& Input() { return input; }

  // Whether Apply has work: a complete line waits, or the line in Input()
  // has passed line_limit without its end. Looks at new bytes only.
  Boolean LineWaiting();

  // Applies the complete lines at the front of Input(). Answers 0, or -1
  // with the fatal message in `error` when a line fails or the line that
  // waits has passed line_limit; the lines before it stay applied (and
  // not_the_master, see ExpectChallenge). A
  // master that refused to replicate answers "6" in place of the dump,
  // which fails here with the refusal message: by default one naming the
  // value to set on the master. A master that turned the connection away
  // says "6 refused-WORD ..." (proto/regproto.h), which fails as a refusal
  // with a message that quotes it. A replica answers "8", which fails with a
  // message saying that -s must name the master.
  int Apply(String& error);

  // Sets the message of a refusal, which says what to mend for the way the
  // replicator asked.
  void ExplainRefusal(const StringBase& text) { refusal = text; }

  // The replicator asked with "replicate" (proto/slaveproto.h): the first
  // line must be the master's nonce and its proof for `user`'s password
  // word `word`. Apply then checks it and leaves the replica's proof, with
  // its newline, in Reply() for the replicator to send; a master that does
  // not prove that it knows the word fails Apply with not_the_master, and
  // no line of it is applied.
  void ExpectChallenge(const StringBase& user, const StringBase& word,
                       const StringBase& nonce);
  String& Reply() { return reply; }
  static const int not_the_master = -2;

  // The replicator asked to resume ("resume" after its nonce): the first
  // line after the proofs may name the master's lineage ("history ID"),
  // and the next may say that no dump follows ("resume REV"). A master that
  // knows nothing of resuming sends neither, and the dump comes as ever.
  void ExpectLineage() { awaiting_lineage = 1; }
  // The lineage the master named; unknown when it named none.
  const RegistryId& Lineage() const { return told_lineage; }
  // Whether the master asked for confirmations ("history ID acks"): it
  // waits for replicas (-S) and reads them.
  Boolean Confirms() const { return confirm; }
  // Whether the master resumes the link from Resumed(), the revision the
  // replicator asked from: then DumpDone() is set with nothing of a dump,
  // and Apply stopped right after that line, as at the end of a dump.
  Boolean Resumed() const { return resumed; }
  uint64_t ResumedFrom() const { return resumed_from; }
  // Whether the lines applied end with a whole revision: no update line
  // was applied since the last "rev N". A link that ends otherwise leaves
  // part of a revision applied, which no resume may send again.
  Boolean Whole() const { return whole; }

  // Whether the dump's empty line has been applied.
  Boolean DumpDone() const { return dumpdone; }

  // Whether Apply failed because the master refused to replicate.
  Boolean Refused() const { return refused; }

  // From now on Apply hands every update line it applied (after the dump,
  // without its newline) to `next`; null stops that.
  void Forward(void (*next)(const StringBase& line)) { forward = next; }
  // ... and every revision the master tells after them ("rev N") to
  // `next`.
  void ForwardRevisions(void (*next)(uint64_t revision)) { revised = next; }

 private:
  const RegTree* tree;
  String input;
  unsigned scanned;  // bytes at the front of input known to hold no newline
  Boolean dumpdone;
  Boolean started;  // a line of the dump has been seen
  Boolean refused;
  String refusal;
  void (*forward)(const StringBase& line);
  void (*revised)(uint64_t revision);
  // While the master's proof is awaited: the user, his word and this
  // side's nonce.
  Boolean challenged;
  String challenge_user, challenge_word, challenge_nonce;
  String reply;
  int TakeChallenge(const StringBase& line, String& error);
  // Resuming: a "history" line may come, then a "resume" line may.
  Boolean awaiting_lineage = 0;
  Boolean awaiting_resume = 0;
  Boolean resumed = 0;
  uint64_t resumed_from = 0;
  Boolean whole = 1;
  Boolean confirm = 0;
  RegistryId told_lineage;
};

// The replicator, one per replica process, as the task of the daemon's loop
// (DaemonLoop) and the worker of its link. It prints what it does on
// standard output, downloads the master's registry into this installation
// and follows the master's changes, downloading again after each loss of
// the master. It asks for the dump as the user of the first line of
// <home>/etc/reg.admin (which must be readable by its owner only; fatal
// otherwise), "USER DIGEST" or the administrator's digest alone, proving
// that it knows the digest and having the master prove it first, or
// without credentials when there is no such file (proto/slaveproto.h). Once the first download is in place it
// calls `ready`, where the process detaches, listens and writes its files;
// the starting command of a detaching replica without a registry database
// of its own thus waits for that first download, however long the master
// takes to appear.
//
// A link that ends after whole revisions is resumed: the next request
// names the master's lineage and the revision applied, and a master that
// still holds the changes after it sends only those (proto/slaveproto.h),
// into the served tree and its own database. Otherwise, and always at the
// replica's own start, it downloads.
//
// It owns the served tree object (Served): the daemon's connections are
// pointed at it (RegConnection::SetTree) at Start, and each download that
// takes its place is swapped into that one object, root and store together,
// so that requests, the stream of updates and the store always agree.
// `limits` are the bounds of the served tree and of every download.
// `replaced`, when not null, is called each time a tree takes the place of
// the served one (a kept registry or a download), after the swap and
// before the previous tree is freed: whatever keeps pointers into the old
// tree, or state that followed it update by update, lets go of it or
// starts afresh there.
class Replicator : public IOWorker, public LoopTask {
 public:
  Replicator(IPAddr master, int port, const TreeLimits& limits,
             void (*ready)(), void (*replaced)() = nullptr);
  // Settles and closes the databases (Stop).
  ~Replicator() override;

  // Says that it starts, makes the daemon's connections read-only and has
  // the first attempt made at the next pass. A registry database that an
  // earlier run left here (every one comes from a complete download) is
  // loaded and served at once, calling `ready`, so that a replica restarted
  // while its master is away still serves what it had. Requires: mx. Fatal
  // without an installation directory.
  void Start();

  // The admission lists of the served tree, reread from each tree that
  // takes its place; for the listener (RegServer::SetAdmission).
  Admission& Lists() { return admission; }

  // Speaks TLS to the master, believing it only with a certificate for
  // the master's address that chains to the context's authorities (see
  // ntypes/tlssocket.h); plain text without. Not owned. Requires: before
  // Start.
  void SetTls(TlsContext* context) { link.SetContext(context); }

  // The port this replica serves clients on (its -b), which it names to
  // the master when it asks with "replicate" (proto/slaveproto.h); 0, the
  // default, names none. Requires: before Start.
  void SetListeningPort(int port) { listening_port = port; }

  // The served tree: no root until a kept registry or a download is in
  // place; a store only while the master is there (changes come only from
  // its stream).
  RegTree& Served() { return served; }

  // LoopTask: a due attempt, the wait until the next; the store's commit
  // and checkpoint; a clean stop, which settles the registry database and
  // throws a download in progress away.
  int Prepare() override;
  void Commit() override;
  void WriteChanges() override;
  void Stop() override;

  // IOWorker: the link is connected (or refused), has bytes (or ended),
  // or failed.
  void Write() override;
  void Read() override;
  void Except() override;

 private:
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  enum states { waiting, connecting, handshaking, downloading, following };

  void ServeKept();
  // Swaps the tree of `download` into the served one, with `with` as its
  // store, and frees the tree it replaced.
  void Replace(PersistentSlaveData* with);
  void Connect();
  // The TLS handshake goes on; the request once it is done.
  void Shake();
  void SendRequest();
  void Apply();
  void PutDownloadInPlace();
  // The master resumed the link: the served tree takes the updates again,
  // without a download.
  void ResumeInPlace();
  // Throws the download under way away, its temporary database and tree.
  void DiscardDownload();
  // The link follows now (a download in place, or resumed).
  void Following();
  // The first tree is served: `ready`, once.
  void FirstServed();
  // With `why`, a download is thrown away for that reason, said as it is.
  void LinkEnded(const char* why = nullptr);
  void AttemptFailed(const String& why);
  String LinkFailure();
  void Pause();

  IPAddr master;
  int port;
  void (*ready)();
  void (*replaced)();
  String home;
  TlsSocket link;
  states state;
  // The served tree, and the store that holds its database open while the
  // master is there (null between connections: closed, journal settled);
  // `served` holds the same store.
  RegTree served;
  PersistentSlaveData* store;
  SlaveStream* stream;
  // A download in progress: its tree, written through the store of
  // etc/reg.data.tmp.
  RegTree download;
  PersistentSlaveData* loaded;

  Admission admission;
  Boolean first;  // nothing served yet: `ready` is still to be called
  int step_ms;    // the step of the backoff
  // What was last said about the link, so that each change is said once and
  // a run of failed attempts to reach the master is said once: 0 nothing
  // yet or a download complete, 1 the master cannot be reached, 2 a
  // download was cut off.
  int said;
  String failure;  // the reason of the last failed attempt said
  // waiting: the next attempt; connecting and handshaking: give up
  long long due_ms;
  int listening_port;  // named to the master; 0 for none
  // The master's lineage that the served tree holds revisions of
  // (server/changes/lineage.h), unknown until a link told one, and whether
  // the served tree ends with a whole revision of it: then the next link
  // asks to resume from the served revision.
  RegistryId lineage;
  Boolean resumable;
  // The revision last confirmed to the master, and the part of its line
  // ("ack REV") the link has not taken yet.
  uint64_t confirmed = 0;
  String unconfirmed;
};

#endif
