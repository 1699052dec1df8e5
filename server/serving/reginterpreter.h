#ifndef SERVER_REGINTERPRETER_H
#define SERVER_REGINTERPRETER_H

#include "ntypes/boolean.h"
#include "ntypes/conststring.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"
#include "proto/regproto.h"
#include "server/changes/change.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"

class RegConnection;

// Every user and password pair is valid while this is set (0 by default);
// the user name still decides the access checks. The daemon sets it for its
// option -p.
extern int no_access_control;

// The request interpreter: Do takes one complete request line, checks the
// credentials where the command carries them, applies the request to the
// served tree, publishes the change it made (server/changes/fanout.h) and
// keeps exactly one response in `output`. It knows nothing of sockets:
// the client connection (server/serving/regconnection.h) feeds it lines
// and sends what it answers, and the commands that speak a stream rather
// than one answer ("slave", "export", "watch", "import") are the
// connection's, which the interpreter hands them to. Made without a
// connection, an interpreter serves the requests of one answer and refuses
// those with 3.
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
// nothing of it survives but its effect and the response, and the answers
// of recent "display" requests, which are kept until the tree changes
// (server/serving/displaycache.h). The exception is a large answer (a
// "display" or a "list" of more than a few thousand nodes or a megabyte,
// and the connection's exports): the connection then has a child render
// it (RegConnection::RenderAside). A "display" whose answer would pass the
// served tree's max_render is refused with 3.
//
// Memory: the buffers of a request and its answer are kept from request to
// request while small, so that a busy connection allocates nothing; those a
// large request grew are freed after it.
class RegInterpreter {
 public:
  // Interprets for `conn`, which sends the answers and serves the stream
  // commands; null for a bare interpreter.
  explicit RegInterpreter(RegConnection* conn);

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

  // A read-only replica's interpreters (off by default): every command that
  // changes the tree, "slave" among them, is answered result_read_only
  // without being carried out, before its credentials are checked; the
  // requests that only read are served as a master serves them. Which
  // commands are refused is a column of the command table.
  static void SetReadOnly(Boolean on);
  static Boolean ReadOnly();
  // The database whose size "stats" reports: the registry store's, or a
  // replica's.
  static void SetStatsDatabase(const String& path);
  // The whole answer of "stats" ("1 N" and the lines,
  // server/daemon/regstats.h) for the served tree, with a line for each
  // replica served (which the request gives the administrator alone) when
  // `replicas` is set. Also what the daemon's /metrics renders
  // (server/http/).
  static String StatsAnswer(Boolean replicas);

  // Interprets the current request line. Answers 0 when the connection stays
  // open and -1 when the caller must close it at once without sending
  // anything: an empty line, an unknown command, a command without its key,
  // or an "add" whose type word is not a type name. Answers 1, with
  // nothing done nor answered, when the request's credentials must wait
  // for their turn (held, until held_until): the caller makes the same
  // line the current one again then, with turn_taken set, and calls Do.
  int Do();
  // Makes request the current line and interprets it.
  int Do(const StringBase& request);

  // 1 when the pair is valid: no_access_control is set, or both words are
  // "-", or the value at "conf!reg!users!<user>" is not empty and equals the
  // password word byte for byte. 0 otherwise.
  int Validate(const StringBase& user, const StringBase& password);

  // Keeps text as the response, replacing whatever was kept before, and
  // logs it, or `logged` in its place when that is given (a response that
  // carries a secret is logged masked); the connection, if any, is told
  // that an answer waits.
  void Respond(const StringBase& text, const StringBase* logged = nullptr);

  // The response waiting to be sent.
  const String& Output() const { return output; }
  // The result code of the last request.
  int Result() const { return result; }

  // Whether the command of a request line only reads (at most its first
  // word is looked at); 0 for an empty line or an unknown command.
  static Boolean OnlyReads(const StringBase& line);

 protected:
  // The peer whose failed credential checks count against it
  // (server/serving/guessthrottle.h); null for a bare interpreter, whose
  // checks count against nobody.
  const IPAddr* peer;
  String user;      // of the current request
  String password;  // of the current request
  String output;    // the response waiting to be sent
  String line;      // the request line; handlers consume it word by word
  Node::types type;  // named by an "add" request
  int result;        // of the current request
  ConstString key;   // the key word, pointing into line
  Boolean keytaken;  // the key word has been taken off the line
  Boolean haskey;    // ... and there was one
  String value;      // the decoded value of "add" and "set"
  String reply;      // where a handler may build its response
  Boolean hangup;    // end the connection once the queued response is sent
  // ... and then, rather than closing, read and throw away what the client
  // still sends for a while (RegConnection::DrainInput): a client that is
  // still writing the lines of a refused import can then finish and read
  // its answer, which a close with unread bytes would reset.
  Boolean drain;
  // Another complete line waits behind the current one, so the current
  // one's response would be replaced before it could leave. A request that
  // only reads is then not carried out: otherwise a client that sends
  // requests and never reads could have the daemon render large answers for
  // nobody, as many as one read brings, while every other client waits.
  Boolean superseded;
  // A check of the request's user waits for its turn
  // (server/serving/guessthrottle.h) until held_until, on the interval
  // clock in milliseconds; the request is made again then, with turn_taken.
  Boolean held;
  Boolean turn_taken;
  long long held_until;
  unsigned failed_checks;  // on this connection, since it opened

  // Validate of the request's user and password, counted against the user
  // when it fails (server/serving/guessthrottle.h). 0 with `held` set when
  // the check waits for its turn: the caller then returns at once, and Do
  // answers 1. A connection that has failed too often ends once the answer
  // is out.
  Boolean CheckCredentials();
  // Waits for the turn of checks of `turns` (a user's name, or empty for
  // any name that is no user's): 1 to check now, 0 with `held` set.
  Boolean TakeTurn(const StringBase& turns);
  Boolean TakeKey();
  // What the handlers that look their key up do first: take the key word
  // (TakeKey) and find its node. Null, with the result set, when there is
  // no key word (9) or no such node (2), or, for the second, when the node
  // is of the kind `refused` (3).
  Node* KeyNode();
  Node* KeyNode(Node::kinds refused);
  // Queues the answer of a request carried out without an answer of its
  // own: "1".
  void RespondOk();
  void RespondCode();
  // Frees the buffers a large request or answer left behind (see Memory).
  void ReleaseRequestBuffers();
  const Node* UsersBranch();

  // The whole answers of "display" (aux: the users' branch, whose values
  // are masked) and "list" (AnswerChild::WholeAnswer), also for the child
  // that renders a large one.
  static int DisplayAnswer(Node* n, const Node* users, String& answer);
  static int ListAnswer(Node* n, const Node* unused, String& answer);

 private:
  // What the interpreter does before the handler of a command runs.
  enum command_needs {
    needs_credentials = 1,  // user and password words follow the command
    needs_type = 2,         // then a type name
    needs_value = 4,        // the rest of the line after the key is base64
    only_reads = 8,         // changes nothing: its response is all it does
    // The line may carry a user and a password word, which the handler
    // checks itself; the request log masks the password word all the same.
    logs_password = 16,
    // Changes the tree, or asks for its stream of changes: a replica answers
    // it with result_read_only, since its tree follows its master's and a
    // replica of a replica would hear of changes that a download can lose.
    refused_by_replica = 32,
    // Takes no key: a request that only reads and is superseded is skipped
    // without looking for one.
    takes_no_key = 64,
  };
  struct Command {
    const char* word;
    void (RegInterpreter::*handler)();
    int needs;
    // The commands that speak a stream are the connection's.
    void (RegConnection::*stream)();
  };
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

  Boolean NewKeyFits();
  // Hands a successful change at k to the fan-out (server/changes/fanout.h),
  // with the node the tree now holds there.
  void Publish(Change::Op op, const StringBase& k);
  Boolean Allowed();
  // Whether the request's user may change key k (Node::CheckAccess), and
  // for the values "conf!reg!allow!slaves" and "conf!reg!allow!replicators"
  // whether he is the administrator.
  Boolean MayChange(const StringBase& k);
  void LogRequest();
  Boolean SecretValue(const StringBase& key, const StringBase& typeword);

  RegConnection* conn;  // not owned; null for a bare interpreter
};

// Empties s, and frees its buffer when it is large (see Memory above).
void ReleaseBuffer(String& s);

// Whether every name of an access text can be stored as one name (see
// SetAccess in reginterpreter.cc).
Boolean AcceptableAccessNames(const StringBase& names);

#endif
