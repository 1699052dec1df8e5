#ifndef SERVER_OPTIONS_H
#define SERVER_OPTIONS_H

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"
#include "server/serving/connectionlimits.h"

// The command line of registryd. Reading it changes nothing in the
// process: main acts on the result.
struct ServerOptions {
  int port = 0;                   // -b; 0: the system picks one
  IPAddr address = IPADDR_ANY;    // -a; every local address by default
  Boolean open = 0;               // -p: every user and password pair valid
  Boolean foreground = 0;         // -g
  Boolean slave = 0;              // -s given
  IPAddr master;                  // -s address
  int master_port = 0;            // -s port
  // -c, -A, -i, -o and -r; their defaults are those of ConnectionLimits.
  ConnectionLimits limits;
  // -K, -D and -R, the bounds of the tree (server/tree/node.h); 0 keeps the
  // tree's default.
  unsigned max_key = 0;
  unsigned max_depth = 0;
  unsigned max_render = 0;
  // --accept-journal-loss: start from the changes before damage in the
  // middle of the journal (server/store/journaledstore.h), losing those after.
  Boolean accept_journal_loss = 0;
  // --resolver: the name server asked for clients' host names, "IP:PORT";
  // empty: those of /etc/resolv.conf.
  String resolver;
  // --tls-cert and --tls-key (both or neither): the port speaks TLS with
  // this certificate chain and key. --tls-ca, for a replica: the
  // authorities that the master's certificate must chain to.
  // --history MB: the recent changes kept for watches that resume
  // (server/changes/history.h); 0 keeps none.
  unsigned long history_mb = 64;
  // -S N: a change is answered once N replicas confirm it, or with
  // result_not_replicated after --sync-timeout MS (server/replication/syncwait.h).
  unsigned sync_replicas = 0;
  unsigned sync_timeout_ms = 1000;
  String tls_cert;
  String tls_key;
  String tls_ca;
  // --http ADDR:PORT: serve /metrics and /health over HTTP there
  // (server/http/httplistener.h); port 0 lets the system pick one.
  Boolean http = 0;
  IPAddr http_address = IPADDR_ANY;
  int http_port = 0;
};

// The text of registryd --help: every option and what it does. The manual
// page registryd(8) describes the same options, and a test keeps the two
// in step.
extern const char* const registryd_usage;

// What ReadServerOptions found.
enum options_result {
  options_run = 0,      // start the daemon with the options
  options_help = 1,     // --help: print registryd_usage, exit 0
  options_version = 2,  // --version: print the version, exit 0
  options_invalid = -1  // `error` says what; the start-up stops
};

// Reads argv[1..argc-1]. An option's argument may be attached (-b7950) or
// the next word (-b 7950); the last of a repeated option wins. On
// options_invalid, `error` holds the message that stops the start-up:
// "Invalid registry port", "Invalid listening address", "Invalid master
// register location (-shostip:port)", a message naming the limit or bound
// whose number is out of its range, "Invalid name server (--resolver
// IP[:PORT])", "Invalid HTTP address (--http ADDR:PORT)", or "Invalid
// argument" and what is wrong with it (an unknown option, a --tls-cert
// without --tls-key, a --tls-ca without -s).
options_result ReadServerOptions(int argc, char** argv, ServerOptions& options,
                                 String& error);

#endif
