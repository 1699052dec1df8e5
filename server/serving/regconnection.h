#ifndef SERVER_REGCONNECTION_H
#define SERVER_REGCONNECTION_H

#include <string>

#include "ntypes/ioworker.h"
#include "ntypes/socket.h"
#include "ntypes/string.h"
#include "proto/regproto.h"
#include "server/serving/answerchild.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"
#include "server/serving/outputqueue.h"
#include "server/tree/ptrset.h"

class DumpWalk;
struct Watcher;

// Every user and password pair is valid while this is set (0 by default);
// the user name still decides the access checks. The daemon sets it for its
// option -p.
extern int no_access_control;

// One client connection of the daemon. Do takes one complete request line,
// checks the credentials where the command carries them, applies the request
// to the served tree and queues exactly one response in `output`.
//
// As a worker of the daemon's multiplexer (mx) a connection owns its
// client's socket and itself: the listener creates it for an admitted
// client, Read gathers the bytes that arrive, TakeArrivedLines cuts them
// into lines and hands each to Do,
// Write sends the queued response as fast as the client takes it, and the
// connection destroys itself (unregistering before its socket is closed)
// when the client goes away, a send fails, a request breaks the protocol, a
// line grows past input_limit without its newline, its unread output passes
// connection_limits.output_bytes, it stays idle past
// connection_limits.idle_seconds (server/serving/connectionlimits.h), or, once its
// answer is out, when its peer has failed too many credential checks (see
// CheckCredentials). A connection that is to end once its answer is out
// reads nothing more. The socket is non-blocking: no client can make the
// daemon wait.
//
// Memory: the buffers of a request and its answer are kept from request to
// request while small, so that a busy connection allocates nothing; one
// that a large request or answer grew is freed once that answer has left. A response queued by a
// Read leaves only when the loop calls SendAnswers, which it does at the end
// of the pass, after the journal holds the changes of the pass that made it;
// what the socket does not take then follows on write readiness.
//
// Made without a socket, a connection is a bare interpreter: Do and Respond
// work, nothing is sent.
//
// The protocol, one line each way: a command word, for "add", "addbr", "set",
// "del", "rename", "setaccess" and "validate" then a user name and a password
// word ("-" "-" is the anonymous user), then the key and what the command
// needs after it. Values travel in base64. Responses start with the result
// code of proto/regproto.h in decimal.
//
// Secrets: the password word of a request and any "encrypted" value never
// reach the request log in the clear (also in a line whose command word is
// unknown, where the third word is masked as a password word would be), and
// a registry user's stored digest
// (every value below "conf!reg!users!") is never answered to "get" nor shown
// by "display": whoever holds it can act as that user.
//
// Each request is complete, tree and store included, before Do returns;
// nothing of it survives but its effect and the queued response, and the
// answers of recent "display" requests, which are kept until the tree
// changes (server/serving/displaycache.h). The exception is a large answer (an
// "export", a watch's snapshot, a "display" or a "list" of more than a few
// thousand nodes or a megabyte): Do only marks it due, and a child that
// the loop forks once the pass is durable renders and sends it
// (server/serving/answerchild.h), while the connection waits. A "display" whose
// answer would pass the served tree's max_render is refused with 3, and so is a
// "slave" whose dump would.
//
// Replication (regconnection_slave.cc): a connection that sent "slave" with
// the administrator's credentials from an address that
// "conf!reg!allow!slaves" admits (or "slave" alone from an address listed
// there) becomes a member of slaveset and gets the whole tree as dump lines;
// any other is answered "6", logged with its address and closed. Only the
// administrator may change that value. The dump is rendered a piece at a
// time, whenever the member's queue runs low (server/replication/dumpwalk.h), and every
// successful change queues its update line for every member that needs it.
// Both go into the member's OutputQueue, which the loop sends as the socket
// takes it, like any answer: nothing towards a replica ever waits. A member
// whose queue passes connection_limits.replica_bytes is dropped and logged;
// a member leaves the set when it is destroyed or dropped. The stream is
// described in proto/slaveproto.h.
//
// Watchers (regconnection_watch.cc): "export" answers a subtree in the
// lines of that stream; "watch" answers the same and then makes the
// connection a member of watchset (server/watch/watchset.h) in the same request,
// so that the snapshot and the changes behind it meet without a gap. The
// changes reach watchers through SendSlaves, the one entry point of every
// update line, and go into the watcher's OutputQueue as a replica's do. A
// watcher whose queue passes connection_limits.watch_bytes is dropped and
// logged; any further request line ends a watch. "import" takes the N lines
// that follow its request line, checks them all, and applies them in the
// same pass, so that one journal commit covers them.
class RegConnection : public IOWorker {
 public:
  // The most bytes a connection keeps while it waits for a newline. A
  // client that never sends one would grow the daemon without end; past
  // this bound it is closed like any broken request.
  static const unsigned input_limit = reg_line_limit;
  // How long a connection ended by a refusal reads on (see drain).
  static const unsigned drain_seconds = 10;

  // A bare interpreter, without a socket.
  RegConnection();
  // Takes over an admitted client's socket: switches it to non-blocking mode
  // and registers for reading with mx.
  explicit RegConnection(Socket* socket);
  // Unregisters from mx and closes the socket.
  ~RegConnection() override;

  // The socket is readable (or hung up): reads at most read_chunk bytes
  // (regconnection_io.cc) and interprets every complete line they complete.
  // May destroy this object.
  void Read() override;
  // The socket can take more: sends what it takes of the queued response,
  // and stops asking to write once all of it is gone. May destroy this
  // object.
  void Write() override;

  // Sends the response and stream of every connection that queued one
  // since the last call, as far as each socket takes it at once; a
  // connection whose socket is full asks for write readiness and sends the
  // rest from Write. A connection that was dropped is closed here. The loop
  // calls this once per pass, after the sync that covers the pass's
  // changes, so one answer costs one send and no wait for readiness. Each
  // connection goes at most once per call, and one whose send fails is
  // destroyed.
  static void SendAnswers();

  // Interprets the lines that arrived on every connection since the last
  // call: first, when the tree is as the last commit left it (Committed),
  // those of the connections whose every complete line only reads, whose
  // answers then leave at once, since all they read is durable already and
  // no reader need wait for a flush of others' changes; then all the
  // others, whose answers wait for the commit. The loop calls this once per
  // pass, after the ready workers ran and before the commit.
  static void TakeArrivedLines();
  // The loop has made the tree's changes so far durable.
  static void Committed();

  // The tree object that requests are served from, changed through and
  // bounded by; not owned. The daemon sets it to its registry store's tree
  // once the store is loaded, a replica to its replicator's, which gets a
  // new root with each download and is set again then. Requires (for Do):
  // set, with a root, and with a store for every request that changes it.
  // Setting it drops the answers kept for "display", which point into the
  // tree that was served before.
  static void SetTree(RegTree* tree);
  // The served tree object, or null.
  static RegTree* Served();
  // The root of the served tree, or null when none is set or it has none.
  static Node* Tree();

  // A read-only replica's connections (off by default): every command that
  // changes the tree, "slave" among them, is answered result_read_only
  // without being carried out, before its credentials are checked; the
  // requests that only read are served as a master serves them. Which
  // commands are refused is a column of the command table.
  static void SetReadOnly(Boolean on);
  static Boolean ReadOnly();
  // The database whose size "stats" reports: the registry store's, or a
  // replica's.
  static void SetStatsDatabase(const String& path);

  // Interprets the current request line. Answers 0 when the connection stays
  // open and -1 when the caller must close it at once without sending
  // anything: an empty line, an unknown command, a command without its key,
  // or an "add" whose type word is not a type name.
  int Do();
  // Makes request the current line and interprets it.
  int Do(const StringBase& request);

  // 1 when the pair is valid: no_access_control is set, or both words are
  // "-", or the value at "conf!reg!users!<user>" is not empty and equals the
  // password word byte for byte. 0 otherwise.
  int Validate(const StringBase& user, const StringBase& password);

  // Queues text as the response, replacing whatever was queued before, and
  // logs it, or `logged` in its place when that is given (a response that
  // carries a secret is logged masked). A connection with a socket registers
  // for writing; the response is sent from a later pass of the loop.
  void Respond(const StringBase& text, const StringBase* logged = nullptr);

  // The response waiting to be sent.
  const String& Output() const { return output; }
  // The result code of the last request.
  int Result() const { return result; }

  // Queues the update lines of one change at `key` for every member of
  // slaveset whose dump has passed that key (all those whose dump is
  // complete); `subtree` when the change makes or removes the subtree at
  // key (server/replication/dumpwalk.h). A member whose queue then passes
  // connection_limits.replica_bytes is dropped: it leaves the set at once
  // and its connection ends in SendAnswers.
  // Watchers get the same change, as far as it concerns their subtree
  // (SendWatchers).
  static void SendSlaves(const String& text, const StringBase& key,
                         Boolean subtree);
  // One stats line for each member of slaveset, in `count`: the name
  // replica_queued_bytes{address="<address>:<port>"} and the bytes its
  // queue holds.
  static String QueuedForSlaves(int& count);
  // Queues the lines of one change (as SendSlaves has them) for every
  // watcher whose subtree it touches: those at or above key, and with
  // `subtree` those below it, for whom a "del" of an ancestor becomes the
  // "del" of their own key and only the lines within their subtree pass.
  static void SendWatchers(const String& text, const StringBase& key,
                           Boolean subtree);
  // Whether any connection watches.
  static Boolean HasWatchers();
  // Ends every watch once the changes already queued for it have left: a
  // replica calls this when a fresh download takes the place of the tree
  // they watched, since the stream of one tree cannot go on as the stream
  // of another. Their clients watch again and get the new tree's snapshot.
  static void EndWatches();
  // Whether an update line must be built at all: someone replicates or
  // watches.
  static Boolean HasListeners() { return HasSlaves() || HasWatchers(); }
  // Whether any connection is a member of slaveset.
  static Boolean HasSlaves();
  // The members of slaveset: the replicas served now.
  static unsigned SlaveCount();

  // Renders the next piece of the dump of one member whose dump is in
  // progress and whose queue has run low, the members taking turns, and
  // queues it for SendAnswers. The loop calls this once per pass, before
  // SendAnswers.
  static void ContinueDumps();
  // Whether ContinueDumps has a piece to render now: the loop then polls
  // without waiting.
  static Boolean DumpsWaiting();

  // Closes every connection that has been idle for
  // connection_limits.idle_seconds at `now` (Time::MonotonicSeconds); none
  // when that is 0.
  // Replicas and watchers only listen, and never count as idle.
  static void CloseIdle(unsigned now);

 protected:
  Socket* sock;     // the client's, owned; null for a bare interpreter
  String user;      // of the current request
  String password;  // of the current request
  String output;    // the response waiting to be sent
  OutputQueue stream;  // what follows a replica: dump pieces, update lines
  String input;     // bytes received and not yet cut into lines
  String line;      // the request line; handlers consume it word by word
  Node::types type;  // named by an "add" request
  int result;        // of the current request

 private:
  struct Command;
  static const Command commands[];
  static const Command* FindCommand(const StringBase& word);
  static int LoggedNeeds(const StringBase& word);

  // Each takes the key word from the line (none: result 9) and sets the
  // result code; on success it has responded itself.
  void Get();
  void GetAccess();
  void Display();
  void Set();
  void SetAccess();
  void Del();
  void Add(Node::kinds kind);
  void AddValue() { Add(Node::value); }
  void AddBranch() { Add(Node::branch); }
  void Listit();
  void Rename();
  void JustOKit();
  // The handler of "stats": the daemon's counters (server/daemon/regstats.h).
  void Stats();
  // The handler of "slave": the dump, then membership of slaveset.
  void Slave();
  const char* ReplicationRefusal(Node* root);

  // Export, watch and import (regconnection_watch.cc).
  struct ImportBatch;
  void Export();
  void Watch();
  void Import();
  // Takes one line of an import in progress; applies the import once the
  // last line is in.
  void TakeImportLine();
  void FinishImport();
  void DropImport();
  void RefuseImport(int code, unsigned long number, const char* why);
  // The answer of "export" and "watch" for the request's key: 0 with the
  // answer responded (and, `watching`, the watch begun), 1 when a child is
  // to render it (render_due), or -1 with the result set.
  int RespondExport(Boolean& admin, Boolean watching);
  // Makes the connection a watcher of the subtree at top (empty: the root).
  void JoinWatchers(const StringBase& top, Boolean admin);
  // Starts the child that renders a large export, snapshot, display or list, and begins
  // the watch with it; called by SendOutput once the pass is durable.
  void StartRender();
  // Lets the first connection that waits for a child start its own.
  static void NextRender();
  void LeaveRenderQueue();
  // Whether the answer to the request for n would be large enough to be
  // rendered by a child, and then makes it wait for one (render_due).
  Boolean RenderAside(Node* n, AnswerChild::WholeAnswer render);
  // The whole answers of "display" (aux: the users' branch, whose values
  // are masked) and "list" (AnswerChild::WholeAnswer).
  static int DisplayAnswer(Node* n, const Node* users, String& answer);
  static int ListAnswer(Node* n, const Node* unused, String& answer);
  // The child is done (AnswerChild::Done).
  static void AnswerDone(void* connection, int outcome, const String& said);
  void RenderDone(int outcome, const String& said);
  void LeaveWatchers();

  // The update line of a handler's successful change, sent to the slaves.
  // Those that carry a value are built only when there are slaves.
  void ReplicateSet();
  void ReplicateSetAccess();
  void ReplicateDel();
  void ReplicateAdd(Node::kinds kind);
  void ReplicateRename();
  Boolean NewKeyFits();
  void LeaveSlaves();
  // Ends a replica or a watcher that fell behind: out of its set, its
  // queue freed, its connection closed by SendAnswers.
  void DropFollower();

  // The socket side (regconnection_io.cc).
  void QueueAnswer();
  void LeaveAnswers();
  void SendOutput();
  void Close();
  // Stops asking for read readiness: a connection that is to end reads
  // nothing more, so nothing a client sends after that can grow it.
  void StopReading();
  // Stops asking for readiness while a child writes to the socket, keeping
  // the bytes read; ResumeReading asks again, and the complete lines that
  // waited are taken in this pass (TakeArrivedLines).
  void PauseIO();
  void ResumeReading();
  // Reads and throws away what arrives (see drain); ends the connection at
  // the client's end, or once drain_seconds have passed.
  void DrainInput();
  // Interprets the complete lines of `input` until one of them must wait
  // for its answer to leave. Answers -1 when the connection was destroyed.
  int TakeLines();
  // Puts the connection on the list of TakeArrivedLines, once.
  void LinesArrived();
  // TakeLines, and what follows it: the end of reading for a connection
  // that is to end, the bound on a line without its newline. May destroy
  // this object.
  void TakeArrived();
  // Whether every complete line waiting is a request that only reads (at
  // most a few dozen are looked at).
  Boolean OnlyReadsWaiting();
  // Frees the buffers a large request or answer left behind (see Memory).
  void ReleaseRequestBuffers();

  // Validate of the request's user and password, counted against the peer
  // when it fails (server/serving/guessthrottle.h); a peer that has failed too
  // often is refused without a check, and its connection ends once the
  // answer is out.
  Boolean CheckCredentials();

  Boolean TakeKey();
  // What the handlers that look their key up do first: take the key word
  // (TakeKey) and find its node. Null, with the result set, when there is
  // no key word (9) or no such node (2), or, for the second, when the node
  // is of the kind `refused` (3).
  Node* KeyNode();
  Node* KeyNode(Node::kinds refused);
  Boolean Allowed();
  // Whether the request's user may change key k (Node::CheckAccess), and
  // for the value "conf!reg!allow!slaves" whether he is the administrator.
  Boolean MayChange(const StringBase& k);
  // Queues the answer of a request carried out without an answer of its
  // own: "1".
  void RespondOk();
  void RespondCode();
  void LogRequest();
  Boolean SecretValue(const StringBase& key, const StringBase& typeword);
  const Node* UsersBranch();

  ConstString key;   // the key word, pointing into line
  Boolean keytaken;  // the key word has been taken off the line
  Boolean haskey;    // ... and there was one
  String value;      // the decoded value of "add" and "set"
  String reply;      // where a handler may build its response
  Boolean hangup;    // end the connection once the queued response is sent
  // ... and then, rather than closing, read and throw away what the client
  // still sends for a while (DrainInput): a client that is still writing
  // the lines of a refused import can then finish and read its answer,
  // which a close with unread bytes would reset.
  Boolean drain;
  Boolean draining;  // doing that now, since drain_began
  unsigned drain_began;
  // Another complete line waits behind the current one, so the current
  // one's response would be replaced before it could leave. A request that
  // only reads is then not carried out: otherwise a client that sends
  // requests and never reads could have the daemon render large answers for
  // nobody, as many as one read brings, while every other client waits.
  Boolean superseded;
  Boolean writing;   // registered with mx for write readiness
  Boolean reading;   // registered with mx for read readiness
  Boolean dropped;   // to be closed by SendAnswers, sending nothing more
  DumpWalk* dump;    // a replica's dump in progress, owned; else null
  Watcher* watch;    // while the connection watches, owned; else null
  ImportBatch* import;  // the lines of an import being read, owned
  // A large export or watch's snapshot waits for its child (StartRender):
  // the subtree's key (empty: the root), whether the administrator asked,
  // and whether a watch follows it.
  Boolean render_due;
  std::string render_key;
  Boolean render_admin;
  Boolean render_watch;
  // ... or, for the other large answers ("display", "list"), what renders
  // them whole, with the key of the request; null for an export.
  AnswerChild::WholeAnswer render_whole;
  // The child writing that answer now, owned; null when none. While it
  // runs the connection neither reads nor writes.
  AnswerChild* render;
  // Children that write answers at once: each costs a process and the
  // pages the daemon changes while it runs, so that a crowd of exporters
  // must not multiply the daemon's memory. The others wait their turn,
  // in the order they asked, in `render_queue`.
  static const unsigned max_render_children = 16;
  static unsigned render_children;
  Boolean render_waiting;  // in render_queue
  Boolean lines_arrived;   // on the list of TakeArrivedLines
  // Seconds of the interval clock (Time::MonotonicSeconds), as drain_began.
  unsigned last_active;  // when the client last sent or took bytes
  unsigned drained_at;   // when a watcher's queue was last empty

  // Every connection with a socket, for the idle sweep.
  RegConnection* conn_prev;
  RegConnection* conn_next;
  static RegConnection* conns_first;

  // The connections with a response for SendAnswers, in the order they
  // queued them; a connection is linked at most once.
  RegConnection* answer_prev;
  RegConnection* answer_next;
  Boolean answer_queued;
  static RegConnection* answers_first;
  static RegConnection* answers_last;
};

// The connections that asked for replication; created at program start with
// first_slave_slots slots (regconnection_slave.cc). Members are RegConnection
// pointers, not owned.
extern PtrSet slaveset;

// Whether every name of an access text can be stored as one name (see
// SetAccess in regconnection.cc).
Boolean AcceptableAccessNames(const StringBase& names);

#endif
