#ifndef SERVER_REGCONNECTION_H
#define SERVER_REGCONNECTION_H

#include <string>
#include <vector>

#include "ntypes/ioworker.h"
#include "ntypes/socket.h"
#include "ntypes/string.h"
#include "proto/regproto.h"
#include "server/serving/reginterpreter.h"
#include "server/serving/answerchild.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"
#include "server/serving/outputqueue.h"
#include "server/daemon/mainloop.h"

struct Follower;

// One client connection of the daemon: the bytes, the queues and the
// lifetime of a client, around the request interpreter
// (server/serving/reginterpreter.h) that it feeds one complete line at a
// time, and the commands that speak a stream rather than one answer:
// "slave", "export", "watch" and "import".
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
// Memory: a buffer that a large request or answer grew is freed once that
// answer has left. A response queued by a
// Read leaves only when the loop calls SendAnswers, which it does at the end
// of the pass, after the journal holds the changes of the pass that made it;
// what the socket does not take then follows on write readiness.
//
// Made without a socket, a connection is a bare interpreter that also
// serves the stream commands: Do and Respond work, nothing is sent.
//
// Large answers (an "export", a watch's snapshot, a "display" or a "list"
// of more than inline_nodes nodes or inline_bytes bytes): Do only marks
// the answer due, and a child that the loop forks once the pass is durable
// renders and sends it (server/serving/answerchild.h), while the
// connection waits. A "slave" whose dump would pass the served tree's
// max_render is refused with 3.
//
// Replication (regconnection_slave.cc): a connection that sent "slave" with
// the administrator's credentials from an address that
// "conf!reg!allow!slaves" admits (or "slave" alone from an address listed
// there) becomes a follower of the whole tree (server/changes/fanout.h)
// and gets the whole tree as dump lines;
// any other is answered "6", logged with its address and closed. Only the
// administrator may change that value. The dump is rendered a piece at a
// time, whenever the replica's queue runs low (server/replication/dumpwalk.h),
// and every successful change is published (fanout.Publish) to every
// follower that needs it. Both go into the follower's OutputQueue, which
// the loop sends as the socket takes it, like any answer: nothing towards a
// replica ever waits. A follower whose queue passes its bound is dropped
// and logged; it leaves the fan-out when it is destroyed or dropped. The
// stream is described in proto/slaveproto.h.
//
// Watchers (regconnection_watch.cc): "export" answers a subtree in the
// lines of that stream; "watch" answers the same and then makes the
// connection a follower of that subtree in the same request, so that the
// snapshot and the changes behind it meet without a gap. The changes reach
// watchers as they reach replicas, through the fan-out, and go into the
// watcher's OutputQueue as a replica's do. A watcher whose queue passes
// connection_limits.watch_bytes is dropped and logged; any further request
// line ends a watch. "import" takes the N lines
// that follow its request line, checks them all, and applies them in the
// same pass, so that one journal commit covers them.
class RegConnection : public IOWorker, public RegInterpreter {
 public:
  // An answer of at most this many nodes and bytes is rendered within its
  // request: it costs the loop about a millisecond, less than starting a
  // child would.
  static const unsigned long inline_nodes = 4096;
  static const unsigned long inline_bytes = 1ul << 20;
  // The most bytes a connection keeps while it waits for a newline. A
  // client that never sends one would grow the daemon without end; past
  // this bound it is closed like any broken request.
  static const unsigned input_limit = reg_line_limit;
  // The most bytes of a child's answer that an encrypted connection holds
  // while the child renders (AnswerChild::Relayed).
  static const unsigned relay_bytes = 1u << 20;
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

  // Ends every watch once the changes already queued for it have left: a
  // replica calls this when a fresh download takes the place of the tree
  // they watched, since the stream of one tree cannot go on as the stream
  // of another. Their clients watch again and get the new tree's snapshot.
  static void EndWatches();

  // What the fan-out of changes (server/changes/fanout.h) asks of a
  // follower's connection. Follow queues lines of the stream for sending
  // at the end of the pass; it answers 0, sending nothing, once the queue
  // holds more than `bound` bytes, and the fan-out then drops it.
  Boolean Follow(const StringBase& lines, unsigned long bound);
  unsigned long Queued() const { return stream.Pending(); }
  const Socket* Peer() const { return sock; }
  // Ends a replica or a watcher that fell behind: out of the fan-out, its
  // queue freed, its connection closed by SendAnswers.
  void DropFollower();

  // What the interpreter asks of its connection: whether it watches (a
  // request line then ends it), that an answer waits to be sent, and
  // whether the answer of the request for n is large enough to be
  // rendered by a child, which it then waits for (render_due).
  Boolean Watching() const;
  void AnswerWaiting();
  Boolean RenderAside(Node* n, AnswerChild::WholeAnswer render);

  // The change whose answer waits for the replicas (sync_waits,
  // server/replication/syncwait.h) is confirmed by enough of them, or the
  // bound passed without (then its answer is result_not_replicated): the
  // answer leaves, and the connection takes its next request.
  void Replicated(Boolean confirmed);

  // Closes every connection that has been idle for
  // connection_limits.idle_seconds at `now` (Time::MonotonicSeconds); none
  // when that is 0.
  // Replicas and watchers only listen, and never count as idle.
  static void CloseIdle(unsigned now);

 protected:
  Socket* sock;     // the client's, owned; null for a bare interpreter
  OutputQueue stream;  // what follows a replica: dump pieces, update lines
  String input;     // bytes received and not yet cut into lines
  // The request line as it came, kept while some user's checks take turns,
  // so that a request held for its turn can be made again.
  String parked;

 private:
  // The stream commands are in the interpreter's command table.
  friend class RegInterpreter;

  // The handler of "slave": the dump, then the following of the tree.
  void Slave();
  const char* ReplicationRefusal(Node* root);
  // "replicate" (proto/slaveproto.h): the master's nonce and proof, then
  // the replica's proof as the next line (TakeProof), then what "slave"
  // gives.
  struct Challenge;
  void Replicate();
  void TakeProof();
  // Makes the connection a replica's. With `revisions`, the replica is
  // told each revision ("rev N"); it is named in the stats by the port it
  // serves on (0: none named; server/changes/fanout.h). `resume`, when
  // not null, is where the replica asked to resume from: it is told the
  // lineage first, then either only the changes it lacks or a download.
  struct ResumePoint;
  void JoinReplicas(Boolean revisions, int listening_port = 0,
                    const ResumePoint* resume = nullptr);
  void DestroyChallenge();
  // Answers 6 and ends the link, logging why.
  void RefuseReplica(const char* why);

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
  // The answer of "watch" with a revision to resume from.
  int ResumeWatch(const StringBase& top, Boolean admin,
                  const StringBase& from);
  // Makes the connection a follower of the subtree at top (empty: the
  // root).
  void JoinWatchers(const StringBase& top, Boolean admin);
  // Starts the child that renders a large export, snapshot, display or list, and begins
  // the watch with it; called by SendOutput once the pass is durable.
  void StartRender();
  // Lets the first connection that waits for a child start its own.
  static void NextRender();
  void LeaveRenderQueue();
  // The child is done (AnswerChild::Done).
  static void AnswerDone(void* connection, int outcome, const String& said);
  static Boolean Relayed(void* connection, const unsigned char* data,
                         unsigned size);
  void RenderDone(int outcome, const String& said);

  // Out of the fan-out, if in it.
  void LeaveFollowers();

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

  // A connection ended by a refusal (drain, of the interpreter) reads and
  // throws away what the client still sends for a while (DrainInput).
  Boolean draining;  // doing that now, since drain_began
  unsigned drain_began;
  Boolean writing;   // registered with mx for write readiness
  Boolean reading;   // registered with mx for read readiness
  Boolean dropped;   // to be closed by SendAnswers, sending nothing more
  // The answer of a change waits for the replicas to confirm it: nothing
  // is sent or read meanwhile.
  Boolean sync_waiting;
  // A replica's confirmation, "ack REV" (proto/slaveproto.h).
  void TakeConfirmation();
  // While the connection replicates or watches, owned; else null. A
  // replica's dump in progress is the follower's.
  Follower* follow;
  ImportBatch* import;  // the lines of an import being read, owned
  // A "replicate" whose proof is the next line, owned; else null.
  Challenge* challenge;
  // A large export or watch's snapshot waits for its child (StartRender):
  // the subtree's key (empty: the root), whether the administrator asked,
  // and whether a watch follows it.
  Boolean render_due;
  std::string render_key;
  Boolean render_admin;
  Boolean render_watch;
  Boolean render_told;  // the watch's stream tells revisions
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

  // The connections whose request waits for its check's turn: a deadline
  // of the loop, registered while any waits.
  struct HeldChecks : LoopTimer {
    std::vector<RegConnection*> held;
    bool registered = false;
    void Hold(RegConnection* c);
    void Forget(RegConnection* c);
    int NextDeadline() override;
    void Expire() override;
  };
  static HeldChecks held_checks;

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


#endif
