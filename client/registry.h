#ifndef CLIENT_REGISTRY_H
#define CLIENT_REGISTRY_H

#include <stdint.h>

#include <initializer_list>

#include "ntypes/boolean.h"
#include "ntypes/conststring.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

class RegWatch;
class Socket;
class TlsContext;
class TlsSocket;

// The client library's view of the registry. The static part below holds
// the two process-wide facts every program needs first: where the
// installation directory ("home") is, and at which address the daemon
// listens. The daemon itself uses only this part.
//
// An object is one connection to a running daemon, which it owns: the
// operations send request lines over it and read the answers, strictly one
// after the other. Every operation leaves its result code and error text in
// the public result_code and error_msg. The password-digest memo and the
// client cache are process-wide. Nothing here is locked: an object, the
// address, the memo and the cache belong to one thread at a time.
//
// The library changes no signal disposition and needs none changed: its
// writes never raise SIGPIPE, so a write to a connection that the daemon
// closed fails like any other (see WriteReq for what follows).
class Registry {
 public:
  // --- Installation directory and the daemon's address --------------------

  // The installation directory: the first candidate that holds a valid
  // marker file ".ninfo" (its contents begin with the bytes of ninfo_msg).
  // When NORVHOME is set, also to the empty text, it alone decides: its
  // value exactly as it stands when valid, otherwise the empty text, and
  // `fatal` has no effect. Else the candidates are $HOME/norv (when HOME is
  // set), /usr/local/norv, /opt/norv, /var/lib/norv and /norv. Without a
  // valid one the answer is the empty text, or, with `fatal` 1, FATAL with
  // a message that asks for NORVHOME ("Hippo's ate the fatal!" should FATAL
  // return).
  // Nothing is cached: every call reads the environment and the markers
  // again.
  static String GetHome(Boolean fatal);

  // Sets the daemon's address directly; the daemon calls it at start-up so
  // that client code in its own process needs no connection file.
  static void SetRegistry(const IPAddr& host, int port);

  // The daemon's address and TCP port; port 0 means not yet known.
  static IPAddr host;
  static int port;

  // The 32 bytes with which a valid marker file begins:
  // "Norv Info file.  Do NOT delete.\n".
  static const ConstString ninfo_msg;

  // The type of a value as callers name it. The numbers are the client's
  // own; on the wire a type travels as its word.
  enum RegType {
    text = 0,              // "text", stored as given
    binary = 1,            // "binary", stored as given
    boolean = 2,           // "boolean", checked and normalised by the daemon
    integer = 3,           // "integer", checked by the daemon
    encrypted = 4,         // "encrypted": a secret in clear, stored as its
                           // digest (base64 of PWhash)
    encrypted_digest = 5,  // "encrypted": already such a digest, stored as
                           // given (what Copy uses)
  };

  // The name with which a value of this type travels: the protocol's type
  // name (proto/regproto.h), "encrypted" for both encrypted types.
  // Requires: type is one of the RegType numbers.
  static const char* TypeName(RegType type);

  // An unconnected object: no socket, no remembered listing, result_code 1
  // and an empty error_msg. Connecting is a separate step.
  Registry();
  // Closes the connection and frees the remembered listing.
  ~Registry();

  // --- The daemon's address and the connection ---------------------------

  // Sets host and port from NORVREG ("address:port"; without ":" the port
  // is 0) or, when that is unset, from the connection file: <home>/reg.info,
  // which every user may read, or where that cannot be opened
  // <home>/etc/reg.info. Its "host" and "port" lines (names in any case,
  // blanks round names and values) set them; other lines are ignored and
  // missing ones leave them as they were. 0, or -1 when neither file can
  // be opened, also when NORVHOME names no installation; result_code and
  // error_msg are not touched. When the search for an installation
  // directory finds none, that is fatal.
  static int ReadConfigFile();

  // The address that Connect would use, read first (ReadConfigFile) while
  // port is 0. 0, or -1 when that read fails.
  static int GetRegistry(IPAddr& host, int& port);

  // --- Time-outs ------------------------------------------------------------
  //
  // A client never waits for ever: a listener that accepts and never
  // answers or never reads, or a daemon that stopped, costs at most these
  // many seconds. Connecting waits at most ConnectTimeout() seconds for the
  // connection to be made. Writing a request waits at most AnswerTimeout()
  // seconds in all for the daemon to take the whole of it, and the whole
  // answer must then arrive within AnswerTimeout() seconds, however many
  // reads it takes: a signal that interrupts a wait does not start it
  // again. Every interval is measured on the monotonic clock, so setting
  // the system's time neither shortens nor stretches one. Each time-out is,
  // first to last: the value the program set (SetTimeouts), the environment
  // (NORVREG_CONNECT_TIMEOUT, NORVREG_ANSWER_TIMEOUT: a positive number of
  // seconds, read at each Connect), or the default
  // (default_connect_timeout, default_answer_timeout).
  static constexpr int default_connect_timeout = 5;
  static constexpr int default_answer_timeout = 30;
  // Sets the program's time-outs for the connections made from then on; a
  // value of 0 or less leaves that one to the environment or the default.
  static void SetTimeouts(int connect_seconds, int answer_seconds);
  static int ConnectTimeout();
  static int AnswerTimeout();

  // --- TLS -------------------------------------------------------------------
  //
  // A daemon started with --tls-cert speaks TLS alone. A client speaks it
  // when it has a file of authorities (PEM certificates) to verify the
  // daemon against: the file the program set (SetTlsAuthorities), else the
  // one that NORVREG_TLS_CA names, read at each Connect. With neither it
  // speaks plain TCP, exactly as a client that knows nothing of TLS.
  //
  // The daemon is believed only with a certificate that chains to one of
  // the authorities and carries the name that NORVREG_TLS_NAME gives (a
  // host name, or an address), or without it the dotted address connected
  // to, as an IP subject alternative name. A file is read once per process,
  // at the first Connect that needs it, and what was read serves every
  // later connection; a file that could not be read is tried again at the
  // next Connect.

  // Sets the program's file of authorities for the connections made from
  // then on; null or "" leaves it to NORVREG_TLS_CA. `named_by` is how the
  // texts of failures name the setting ("--tls-ca" for regctl); null says
  // "the program's CA file".
  static void SetTlsAuthorities(const char* ca_file,
                                const char* named_by = nullptr);
  // The file in force: the program's, else NORVREG_TLS_CA's; null for
  // plain TCP.
  static const char* TlsAuthorities();

  // (Re)connects this object: reads the address while port is 0, closes
  // any earlier connection and connects a new blocking TCP socket within
  // ConnectTimeout(); its requests and answers keep the AnswerTimeout() of
  // this moment. 0, or -1 when the address cannot be read (no socket is
  // made) or the daemon cannot be reached (the unconnected socket stays, so
  // later operations fail when they write, after one more attempt to
  // connect). A connection that was not made in time sets result_code -1
  // and error_msg "Registry did not accept the connection within N
  // seconds".
  //
  // With TLS the handshake is completed too, within the same
  // ConnectTimeout() from the start of the connect, before anything is
  // sent; transfers then go through the TLS connection, with the same
  // deadlines and texts as plain ones. Connect fails with result_code -1
  // and an error_msg that names the cause and what to check, and keeps no
  // connection (a later operation connects again and fails the same way,
  // with the same text), when:
  // - the file of authorities cannot be read: "Cannot connect to the
  //   registry: cannot read the TLS authorities of FILE: ...; NORVREG_TLS_CA
  //   must name a PEM file of the authority that signed the registry's
  //   certificate" (or the program's name for the setting);
  // - the daemon's certificate is refused: "Registry at ADDRESS:PORT could
  //   not be verified as NAME (the server's certificate was refused:
  //   REASON); check NORVREG_TLS_CA (the authority that signed its
  //   certificate) and NORVREG_TLS_NAME (a name it carries)";
  // - the handshake fails otherwise, as with a daemon that speaks plain
  //   text: "TLS with the registry at ADDRESS:PORT failed (REASON); does it
  //   speak TLS (registryd --tls-cert)?";
  // - the handshake is not done in time: "Registry at ADDRESS:PORT did not
  //   complete the TLS handshake within N seconds; does it speak TLS
  //   (registryd --tls-cert)?".
  int Connect();

  // --- Codes and texts ----------------------------------------------------

  // Sets error_msg to text.
  void Error(const String& text);

  // Turns result_code into error_msg, the text that registry_connection.cc
  // gives the code: empty for success, and one for -1, for each failure
  // code the daemon sends and for the end of a listing. A code without a
  // text there leaves the previous text.
  void SetError();

  // --- Requests, and the one second sending -----------------------------
  //
  // A daemon closes a connection that an object holds when the connection
  // stays idle past the daemon's idle time-out (registryd -i), and when the
  // daemon stops or restarts. The object learns of it in one of two ways:
  //
  // - Writing the next request fails, because the kernel already knows the
  //   connection is gone. The request did not reach the daemon whole (the
  //   newline that ends it was never sent), so WriteReq connects anew and
  //   writes it once more, whatever the request.
  // - The write succeeds, since the kernel takes the bytes, and the first
  //   read of the answer finds the end of the connection (or a reset)
  //   before any byte of the answer. The daemon may then have applied the
  //   request or not: a daemon that stopped between applying a change and
  //   answering it looks the same as one that closed an idle connection.
  //   Such a request is sent once more, on a new connection, when it was
  //   written on a connection that had carried an earlier request and its
  //   Resend is resend_safe. A connection made for this very request (or
  //   by a Connect not yet followed by a request) is not tried again: a
  //   daemon that closes a new connection unanswered is turning the client
  //   away, and would do so again.
  //
  // A request is resend_safe when the daemon leaves the same registry and
  // gives the same answer whether it applies it once or twice: the reads
  // (get, getaccess, list, display, stats, ping, validate, export), and
  // the changes that give a key a state stated in full: set and setaccess,
  // and add, which replaces the value of a key that exists as set does.
  // The other changes are resend_never: a second del or rename of a change
  // already made is answered "Not Found", a second addbr "Key already
  // exists" (a caller would take the key for one made by someone else),
  // and an import may hold del lines and is as large as its lines. When
  // the answer to one of them finds the connection closed before any byte
  // of it, the operation fails with result_code -1 and CLOSED_UNANSWERED
  // as error_msg: whether the change was made is for the caller to find
  // out, by reading the keys, before sending it again.
  //
  // An answer that breaks off after its first byte is never sent for
  // again: the daemon was answering, and so had applied the request.
  enum Resend {
    resend_never = 0,
    resend_safe = 1,
  };
  // "Registry closed the connection without answering; the request may or
  // may not have been applied: look at the keys before sending it again"
  static const char* const CLOSED_UNANSWERED;

  // Writes one request line (the request and "\n") and starts the wait for
  // its answer (GetOKResp, and the operations' own reads). When the write
  // fails it connects anew and writes once more, as above: -1 with "Lost
  // the connection to the registry at ADDRESS:PORT, and cannot connect
  // again: is registryd running?" when reconnecting fails, or "Nasty.
  // socket->Write still failed after reconnect" when the second write
  // fails too. When the daemon has not taken the whole request within
  // AnswerTimeout() seconds: -1 with "Registry did not take the request
  // within N seconds", and the connection is closed, so that the part
  // written never becomes the start of a later request; a request that
  // the daemon does not read is not written again. result_code -1 in each
  // case. A request is never sent more than twice. 0 on success.
  int WriteReq(const StringBase& request, Resend resend = resend_never);

  // Reads a plain status answer: one line, however many reads it takes
  // (in pieces of at most READ_PIECE bytes, registry_connection.cc) and
  // through reads that a signal interrupted. 0 for code 1, which leaves
  // error_msg alone; -1 with SetError for any other code. When the
  // connection ends, the request goes out once more where WriteReq's
  // Resend allows; else -1 with result_code -1 and CLOSED_UNANSWERED for a
  // resend_never request that got no byte of its answer, ClosedText() for
  // another, or, when part of the line had arrived, "The registry at
  // ADDRESS:PORT closed the connection in the middle of its answer
  // ("PART"): is registryd running?". A connection the daemon refused
  // gives code 6 and the refusal's text (TakeStatus). -1 with
  // result_code -1 and "Registry did not answer within N seconds" when the
  // answer was not complete AnswerTimeout() seconds after its request was
  // written.
  //
  // When an answer does not come in time, this object's connection is
  // closed, so that no late rest of that answer is ever taken for the
  // answer to a later request: the next request connects afresh.
  int GetOKResp();

  // --- Operations ---------------------------------------------------------
  //
  // Each returns 0 on success and -1 on failure with result_code and
  // error_msg set as above. Each one first checks its keys, user name, new
  // name or access names (see AcceptableWord): one that does not fit fails
  // with result_code 3 and "Invalid Key" before anything is sent. Each one
  // that talks to the daemon then checks that the object has a socket, and
  // otherwise fails with result_code -1 and "No registry connection"
  // without sending anything. Requests that change the registry carry the
  // user name (or "-" when it is empty) and the digest of the password in
  // clear (or "-" when it is empty): the password itself never travels.
  // Keys and names travel as they are; values travel as base64. A request
  // whose connection the daemon had closed goes out once more or fails
  // with CLOSED_UNANSWERED, as told under "Requests" above. Every
  // operation reads the first line of its answer as GetOKResp does: a
  // connection closed before it gives ClosedText(), a refused connection
  // its refusal's text, and a 6 "Access denied: wrong user name or
  // password, or no right to this key (see its access list, and those
  // above it)"; for the requests that only the credentials can
  // refuse (Validate, Stats, Export, Watch) "Access denied: wrong user
  // name or password".

  // Whether a key, a user name or a name can travel as one word of a
  // request: no byte at or below the blank (blanks, tabs, line breaks and
  // other control characters) and no double quote. The daemon splits a
  // request at such bytes and reads a double quote as the start of a
  // quoted word, so a key holding one would be read as a shorter key
  // followed by words of the caller's choosing, or, with a line break, as
  // a second request. The empty text fits.
  static Boolean AcceptableWord(const StringBase& word);
  // The same for an access list: names separated by single blanks or
  // runs of them, each name an acceptable word.
  static Boolean AcceptableNames(const StringBase& names);

  // Reads a value. With `type`, also its type (a type word unknown to the
  // client gives binary). When a cache is set (SetCache) and holds its
  // copy, a key below its branch and no `type` is answered from the cache
  // without a request (users' digests aside: client/clientcache.h). On
  // failure `value` is empty.
  int Get(const StringBase& key, String& value, Registry::RegType* type);

  // Reads a key's own access list: user names separated by blanks, empty
  // when there are none. `access` is untouched on failure.
  int GetAccess(const StringBase& key, String& access);

  // Tests a user and password pair. The password word is always a digest,
  // also of the empty password, and the user word is sent as given, so an
  // empty user name leaves the daemon reading the digest as the user name.
  int Validate(const StringBase& user, const StringBase& password);

  // Replaces the value of an existing value key.
  int Set(const StringBase& key, const StringBase& value,
          const StringBase& user, const StringBase& password);

  // Replaces a key's access list with the names in `access` (blank
  // separated); an empty text removes it.
  int SetAccess(const StringBase& key, const StringBase& access,
                const StringBase& user, const StringBase& password);

  // Deletes a key and everything below it.
  int Delete(const StringBase& key, const StringBase& user,
             const StringBase& password);

  // The daemon's rendering of the subtree below `key` into `out`, one line
  // per node and access list, each ended by "\n" ("Socket read" when the
  // connection failed; `out` then keeps the lines read so far).
  int Display(const StringBase& key, String& out);

  // A cursor over the children of `key`: `name` becomes the index-th child's
  // name and *isbranch (when isbranch is not null) 1 for a branch, 0 for a
  // value. The first call for a key fetches the whole listing, later calls
  // for the same key answer from it without a request (until another key is
  // listed on this object, so a walk sees one consistent listing). Past the
  // last child: -1 with result_code 10 and error_msg unchanged. A listing
  // whose reading failed belongs to no key and is fetched again next time.
  int List(const StringBase& key, int index, String& name, int* isbranch);

  // Creates a value of `type` at `key`, or replaces the value of an existing
  // value key (the daemon checks it against the key's own type). A type
  // above encrypted_digest fails at once with the codes unchanged. With
  // makeparents, a refusal for a missing parent (code 2) creates the missing
  // ancestors, topmost first, and adds once more.
  int Add(const StringBase& key, const StringBase& value,
          const StringBase& user, const StringBase& password,
          Registry::RegType type, Boolean makeparents);

  // Creates a branch. An existing key counts as success, with result_code 4
  // and "Key already exists". The empty key succeeds at once without a
  // request. With makeparents, missing ancestors are created as for Add.
  int AddBranch(const StringBase& key, const StringBase& user,
                const StringBase& password, Boolean makeparents);

  // Gives a key a new last component.
  int Rename(const StringBase& key, const StringBase& newname,
             const StringBase& user, const StringBase& password);

  // Copies every branch and value below `from` to the same relative keys
  // below `to`, which must exist. Encrypted values keep their stored digest;
  // access lists are not copied; existing values below `to` are replaced.
  // A `from` that does not exist copies nothing and succeeds. A `to` at or
  // below `from` (or a `from` that is the root, "!") is refused with code
  // 3, "Invalid Key", before anything is sent. A failure part-way leaves
  // what was copied.
  int Copy(const StringBase& from, const StringBase& to,
           const StringBase& user, const StringBase& password);

  // The daemon's counters: one "name value" line each, ended by "\n" (see
  // server/daemon/regstats.h for the names). Needs no credentials. With the
  // administrator's, the answer also names each replica the daemon serves
  // by its address and what waits for it (replica_queued_bytes); other
  // valid credentials get the counters alone, wrong ones code 6.
  int Stats(String& out);
  int Stats(String& out, const StringBase& user, const StringBase& password);

  // 0 when the daemon answers "ping" with "1": it serves requests.
  int Ping();

  // Reads the path setting `key` and expands each "%name%" in it: "norvhome"
  // from NORVHOME when that is set and not empty, any name from the setting
  // "conf!paths!name". A reference whose setting is missing stays as it is.
  // Replacements are expanded in turn; -1 (codes untouched) for a "%"
  // without its closing one, and when more than MAX_PATH_REPLACEMENTS
  // (registry_ops.cc) would be needed, as with settings that refer to each
  // other; `path` then keeps what was expanded so far.
  int GetPath(const StringBase& key, String& path);

  // --- Export, import and watch (registry_export.cc) ----------------------
  //
  // Subtrees travel as lines of the export format (proto/changeline.h),
  // each ended by "\n", every node after its parent and each access line
  // right after its node. Values below "conf!reg!users!" (the users'
  // digests) reach the administrator "admin" alone: anyone else gets the
  // other lines without them. An empty user and password read as the
  // anonymous user, who may export and watch.

  // The lines of `key` and everything below it ("!" for the whole tree)
  // into `lines`. `lines` is emptied first and, on failure, holds what
  // arrived before it. With `revision`, also the revision of the tree the
  // lines show (0 from a daemon that tells none), from which a watch
  // resumes to follow on from the export with nothing lost or repeated.
  int Export(const StringBase& key, const StringBase& user,
             const StringBase& password, String& lines,
             uint64_t* revision = nullptr);

  // Loads lines of the export format (the last may lack its "\n") as the
  // administrator: the daemon checks every line before it applies any, and
  // then applies them all, creating missing parents and replacing what
  // exists. Either everything is applied or nothing is. A line that would
  // not survive the trip (unfit key, unknown word or type, bad base64) is
  // refused here before anything is sent, with result_code 3 and an
  // error_msg "line L: reason" (L counts from 1); a line that the daemon
  // refuses gives its code and its "line L: reason" in error_msg. A
  // refusal of the user (6) also closes the connection, as the daemon
  // does, and the next operation connects afresh.
  int Import(const StringBase& lines, const StringBase& user,
             const StringBase& password);

  // Opens a watch of `key` over a connection of its own (this object's
  // connection is neither used nor disturbed), waits for the snapshot
  // (within AnswerTimeout(), as any answer) and hands over an
  // object that delivers every later change at or below `key`
  // (client/regwatch.h). 0 with *watch set, owned by the caller; or -1 with
  // *watch null and this object's result_code and error_msg set.
  int Watch(const StringBase& key, const StringBase& user,
            const StringBase& password, RegWatch** watch);
  // The same from revision `from` (a watch's Revision(), or one that a
  // program kept): no snapshot, every change after it that the daemon
  // still keeps, then the live changes. A daemon that no longer keeps them
  // (or has not reached `from`) answers result_history_gone (7): take a
  // new snapshot with Watch.
  int ResumeWatch(const StringBase& key, const StringBase& user,
                  const StringBase& password, uint64_t from,
                  RegWatch** watch);

  // --- The client cache (one per process, shared by all objects) ----------

  // Replaces the cache by a copy of the branch `key`, filled by a watch of
  // the branch on a connection of its own and kept current by it
  // (client/clientcache.h). When the daemon cannot be reached the cache
  // stays set without a copy: reads below `key` go to the daemon until a
  // later read fills it.
  static void SetCache(const StringBase& key);
  // Drops the cache, if any.
  static void ClearCache();

 private:
  // Whether dir + "/.ninfo" can be read and begins with ninfo_msg.
  static Boolean CheckHome(const StringBase& dir);

  // The password's digest as requests carry it: the base64 text of its
  // PWhash. The last password and its digest are remembered, so a series of
  // requests with one password digests it once.
  static String DigestPassword(const StringBase& password);

  // Fails an operation that finds no socket: result_code -1, "No registry
  // connection", -1.
  int NoConnection();
  // Sets result_code from the status line of an answer: 0 for code 1; -1
  // with SetError for any other, and for the line of a refused connection
  // ("6 WHY", proto/regproto.h) a text that names the refusal and what to
  // do, and the connection closed, as the daemon closed it.
  int TakeStatus(const StringBase& line);
  // "The registry at ADDRESS:PORT closed the connection before answering:
  // is registryd running? (Its log says why it closes a connection.)"
  static String ClosedText();
  // For a request that only its credentials can have refused: a 6 says
  // "Access denied: wrong user name or password" instead of the text of
  // SetError, which names the access lists too. Answers `status`.
  int CredentialsOnly(int status);
  // "stats" followed by `credentials` (empty, or " user digest"), and its
  // answer's lines into out.
  int StatsAnswer(String& out, const StringBase& credentials);
  // Closes the connection after a request or its answer timed out; the
  // socket stays, so the next WriteReq fails and reconnects. A connection
  // that failed otherwise (the daemon closed it) is left to fail again.
  void Disconnect();
  // Fails the exchange whose request or answer did not move in time:
  // result_code -1, "Registry did not `what` within N seconds", the
  // connection closed (Disconnect), -1.
  int TimedOut(const char* what);
  // Connect, answering -2 for a failure of TLS, whose text must stand
  // (result_code -1 and error_msg set), and -1 for the others.
  int Open();
  // What a new connection speaks, read at each Connect (registry_tls.cc):
  // `context` null for plain TCP, else the context of the authorities in
  // force, with `name` the name that the daemon's certificate must carry
  // and `source` the name of the setting, for texts. 0; -1 with `why` set
  // when the file of authorities cannot be read.
  static int TlsInForce(TlsContext*& context, String& name, String& source,
                        String& why);
  // Completes the TLS handshake of the connection just made, waiting for
  // the readiness it names until deadline_ms on the monotonic clock
  // (`seconds` after the connect began). 0; or -2 with result_code -1 and
  // error_msg told (see Connect) and the connection closed.
  int Shake(TlsSocket& tls, const StringBase& name, const StringBase& source,
            long long deadline_ms, int seconds);
  // Connects anew and writes the request there: 0, or -1 with result_code
  // -1 and the text of WriteReq for what failed; a failure of TLS keeps
  // the text of Connect.
  int SendOnNewConnection(const StringBase& request);
  // Reads from the socket until `received` holds a newline at or after
  // `scanned`, which then is its offset, within the answer's time. When
  // the connection ends before the first byte of the answer, the request
  // goes out again where its Resend allows (WriteReq). 0; -1 when the
  // connection failed, for the caller to say so; -2 when the failure is
  // told already (result_code -1 and error_msg set): the time-out, a
  // failed second sending, or CLOSED_UNANSWERED.
  int ReadToNewline(String& received, unsigned& scanned);
  // Fails an operation whose key or name would not travel as one word:
  // result_code 3, "Invalid Key", -1.
  int BadWord();
  // Whether every one of the words is acceptable (AcceptableWord); fails
  // the operation with BadWord when one is not.
  int CheckWords(std::initializer_list<ConstString> words);
  // Writes the request and "\n", waiting at most AnswerTimeout() seconds
  // in all for the daemon to take them. 0; -1 when the write failed or
  // there is no connection; -2 when the time ran out.
  int SendLine(const StringBase& request);
  // Takes the next line of an answer off `received` into `line`, reading
  // from the socket until a whole line is there; each read's new bytes
  // alone are searched for the newline, so a long line costs one pass. -1
  // with result_code -1 and `failure` as the text when a read fails, or the
  // time-out's text (TimedOut) when it waited AnswerTimeout() in vain.
  int ReadLine(String& received, String& line, const char* failure);
  // Appends the user word, the password word and a blank after each.
  void AppendCredentials(String& request, const StringBase& user,
                         const StringBase& password);

  // The steps that the operations share. Each fails as NoConnection, sending
  // nothing, when the object has no socket, and as WriteReq when the write
  // fails.
  //
  // Query sends the request of a command that only reads: the command word,
  // a blank and the key; it is resend_safe.
  int Query(const char* command, const StringBase& key);
  // Reads the status line of an answer into `line` (ReadLine, with
  // `failure`) and sets result_code from it: 0 for code 1, -1 with SetError
  // for any other.
  int ReadStatus(String& received, String& line, const char* failure);
  // Sends the request of a command that changes the registry and reads its
  // status answer (GetOKResp): the command word, a blank, the credentials
  // (AppendCredentials), then `words` separated by single blanks; `resend`
  // says whether it may go out twice (WriteReq).
  int Change(const char* command, Resend resend, const StringBase& user,
             const StringBase& password,
             std::initializer_list<ConstString> words);
  // Fetches the listing of `key` into the remembered listing.
  int FetchListing(const StringBase& key);
  int OpenWatch(const StringBase& key, const StringBase& user,
                const StringBase& password, const uint64_t* from,
                RegWatch** watch);
  // Sends a request that carries credentials and then the key, and reads
  // an answer of "1 N" and N lines into `lines`, each with its "\n";
  // `received` keeps whatever came after them. With `from`, its word
  // follows the key. `revision`, when given, gets the answer's third word
  // ("1 N REV"; 0 without one). The request only reads, and is
  // resend_safe.
  int RequestLines(const char* command, const StringBase& user,
                   const StringBase& password, const StringBase& key,
                   String& received, String& lines,
                   uint64_t* revision = nullptr,
                   const StringBase* from = nullptr);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  String* list_entries;  // the remembered listing, "B name" or "N name"
  String list_key;       // whose listing it is; empty for none
  int list_count;        // entries in it
  Socket* socket;        // the connection; null until Connect
  Boolean carried;       // a request was written on this connection

  // The request under way, from WriteReq until its answer is read.
  struct Exchange {
    Resend resend = resend_never;
    Boolean held = 0;       // written on a connection that had carried one
    Boolean resent = 0;     // written a second time already
    Boolean answered = 0;   // a byte of the answer arrived
    long long deadline_ms = 0;  // on the monotonic clock: the answer's end
    String request;         // kept only while it may go out again
  } exchange;

 public:
  int result_code;   // code of the last operation; 1 at construction
  String error_msg;  // text of the last failed operation
};

#endif
