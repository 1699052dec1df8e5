#ifndef SERVER_REGCONNECTION_H
#define SERVER_REGCONNECTION_H

#include "ntypes/string.h"
#include "server/node.h"

// Every user and password pair is valid while this is set (0 by default);
// the user name still decides the access checks. The daemon sets it for its
// option -p.
extern int no_access_control;

// One client connection of the daemon, as far as the request interpreter is
// concerned: Do takes one complete request line, checks the credentials where
// the command carries them, applies the request to the served tree and queues
// exactly one response in `output`. The socket side (reading bytes into
// `input`, cutting lines, sending `output`, closing) belongs to the daemon's
// main loop, which calls Do once per line and sends whatever Do left queued.
//
// The protocol, one line each way: a command word, for "add", "addbr", "set",
// "del", "rename", "setaccess" and "validate" then a user name and a password
// word ("-" "-" is the anonymous user), then the key and what the command
// needs after it. Values travel in base64. Responses start with the result
// code of server/regproto.h in decimal.
//
// Secrets: the password word of a request and any "encrypted" value never
// reach the request log in the clear, and a registry user's stored digest
// (every value below "conf!reg!users!") is never answered to "get" nor shown
// by "display": whoever holds it can act as that user.
//
// Each request is complete, tree and store included, before Do returns;
// nothing of it survives but its effect and the queued response.
class RegConnection {
 public:
  RegConnection();
  virtual ~RegConnection();

  // The root of the tree that requests are served from; not owned. The
  // daemon sets it to its registry store's root once the store is loaded.
  // Requires (for Do): set.
  static void SetTree(Node* root);
  static Node* Tree();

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
  // carries a secret is logged masked).
  void Respond(const StringBase& text, const StringBase* logged = nullptr);

  // The response waiting to be sent.
  const String& Output() const { return output; }
  // The result code of the last request.
  int Result() const { return result; }

 protected:
  String user;      // of the current request
  String password;  // of the current request
  String output;    // the response waiting to be sent
  String input;     // bytes received and not yet cut into lines
  String line;      // the request line; handlers consume it word by word
  Node::types type;  // named by an "add" request
  int result;        // of the current request

 private:
  struct Command;
  static const Command commands[];
  static const Command* FindCommand(const StringBase& word);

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

  Boolean TakeKey();
  Boolean Allowed();
  void RespondCode();
  void LogRequest();
  Boolean SecretValue(const StringBase& key, const StringBase& typeword);
  const Node* UsersBranch();

  ConstString key;   // the key word, pointing into line
  Boolean keytaken;  // the key word has been taken off the line
  Boolean haskey;    // ... and there was one
  String value;      // the decoded value of "add" and "set"
};

#endif
