/*
 * Turns the command line of registryd into a ServerOptions, or into a message that says which
 * argument stopped it. ReadServerOptions walks argv once with an index that its helpers Argument
 * and LongOption move forward when an option takes the next word as its value. The ReadXxx helpers
 * check one value each and report a bad or missing one as a negative number, which the loop turns
 * into `error` and options_invalid. Rules that tie two options together are checked after the
 * loop, so the order of the options doesn't matter to them.
 */
#include "server/daemon/options.h"

#include <arpa/inet.h>
#include <string.h>

#include "ntypes/conststring.h"
#include "ntypes/resolver.h"

// Adjacent literals join into one string, so each line carries its own \n. The defaults in
// parentheses are plain text, not taken from the code: 64 for --history and 1000 for
// --sync-timeout repeat the initial values in ServerOptions, and a change to one needs the same
// change here.
const char* const registryd_usage =
    "Usage: registryd [-p] [-g] [-b PORT] [-a ADDRESS] [-s HOST:PORT]\n"
    "                 [-c N] [-A N] [-i SECONDS] [-o MB] [-r MB]\n"
    "                 [-w MB] [-W N] [-K BYTES] [-D LEVELS] [-R BYTES]\n"
    "                 [--resolver IP[:PORT]] [--accept-journal-loss]\n"
    "                 [--tls-cert FILE --tls-key FILE] [--tls-ca FILE]\n"
    "                 [--history MB] [--http ADDR:PORT]\n"
    "                 [-S N [--sync-timeout MS]]\n"
    "       registryd -h | --help | -V | --version\n"
    "\n"
    "The registry daemon: keeps the tree of configuration keys of the\n"
    "installation directory ($NORVHOME, or the first of $HOME/norv,\n"
    "/usr/local/norv, /opt/norv, /var/lib/norv, /norv that holds a valid\n"
    ".ninfo marker) in memory, writes every change to etc/reg.data and its\n"
    "journal, and serves it to clients over TCP. The port it listens on goes\n"
    "into the connection files reg.info (readable by every user) and\n"
    "etc/reg.info, where clients find it.\n"
    "\n"
    "Options (an option's argument may follow it attached or as the next\n"
    "word: -b 7950 and -b7950 are the same):\n"
    "  -b PORT       listen on this TCP port (1 to 65535); without it the\n"
    "                system picks a free port\n"
    "  -a ADDRESS    listen on this local address only, such as\n"
    "                127.0.0.1 for this machine alone; an IPv6 address\n"
    "                (::1, or [::1]) listens on IPv6, and :: on every\n"
    "                address of both families; without it every local\n"
    "                IPv4 address\n"
    "  -g            stay in the foreground, as a service manager runs it;\n"
    "                SIGHUP then restarts the daemon in the same process\n"
    "  -p            accept every user and password pair (the user name\n"
    "                still decides what may be changed); for tests only\n"
    "  -s HOST:PORT  be a replica of the daemon at that address: keep a copy\n"
    "                of its registry; with -b it also serves reads on that\n"
    "                port (on the -a address) and answers every change 8,\n"
    "                read-only; without -b it serves no clients (-p has no\n"
    "                effect); needs the administrator's digest in\n"
    "                etc/reg.admin\n"
    "\n"
    "Limits (each refusal is logged at most once a second per address):\n"
    "  -c N          at most N client connections at once (10000)\n"
    "  -A N          at most N client connections from one address (1000),\n"
    "                watchers not counted\n"
    "  -i SECONDS    close a connection that sends and takes nothing for\n"
    "                that long, and a watcher that leaves its changes\n"
    "                unread that long (0, the default: never); an export\n"
    "                left unread that long (300 s without -i) is given up\n"
    "  -o MB         close a client that leaves more than that much output\n"
    "                unread (64); also the largest answer a client is sent,\n"
    "                but for an export, which -R bounds\n"
    "  -r MB         drop a replica whose queue passes that much (64)\n"
    "  -w MB         drop a watcher whose changes waiting to be sent pass\n"
    "                that much (16)\n"
    "  -W N          at most N watchers from one address (1000)\n"
    "  -K BYTES      the longest key a request may make (65536)\n"
    "  -D LEVELS     the most components of a key a request makes (1000)\n"
    "  -R BYTES      the largest \"display\" or \"export\" answer the daemon\n"
    "                builds; a larger one is refused with 3 (268435456)\n"
    "                (-K and -D have no effect with -s)\n"
    "\n"
    "  --resolver IP[:PORT]\n"
    "                ask this DNS server (port 53 by default) for the host\n"
    "                names that conf!reg!allow!DNS needs, instead of those\n"
    "                of /etc/resolv.conf; /etc/hosts is read first either way\n"
    "  --accept-journal-loss\n"
    "                start although the change journal is damaged in the\n"
    "                middle: take the changes before the damage and lose\n"
    "                those after it (a copy of the journal is kept); without\n"
    "                it such a start is refused, naming the file and byte\n"
    "  --history MB  keep the changes of about that many MB (64; 0: none) in\n"
    "                memory, and across a clean stop in etc/reg.history, so\n"
    "                that a watch resumes from a revision (watch USER\n"
    "                PASSWORD KEY REV) without a new snapshot\n"
    "  -S N          answer a change only once N replicas confirm that their\n"
    "                journals hold it; one that fewer confirm within\n"
    "                --sync-timeout is answered 11 (applied here, not yet on\n"
    "                N replicas); reads never wait (0, the default: none)\n"
    "  --sync-timeout MS\n"
    "                how long a change waits for the replicas of -S (1000)\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                speak TLS only on the port, with the certificate chain\n"
    "                (PEM, the daemon's own first) and private key of these\n"
    "                files, read again on SIGHUP; a client speaking plain\n"
    "                text gets nothing\n"
    "  --tls-ca FILE with -s, speak TLS to the master and believe it only\n"
    "                with a certificate for the -s address that chains to\n"
    "                an authority of this file (PEM)\n"
    "  --http ADDR:PORT\n"
    "                also serve HTTP on this local address and port (0:\n"
    "                one the system picks), to the clients the admission\n"
    "                lists admit: /metrics, the stats in the Prometheus text\n"
    "                format, and /health, 200 while the daemon serves (a\n"
    "                replica: while it follows its master; with\n"
    "                ?max_lag_seconds=N, also for N seconds after it lost\n"
    "                it), else 503; the address goes into etc/reg.http\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Signals: SIGTERM and SIGINT stop the daemon cleanly; SIGHUP restarts it\n"
    "on the same port (detached: as a new process); SIGUSR1 reopens the\n"
    "request log named by $REGLOGFILE; SIGUSR2 starts a snapshot of the\n"
    "registry into etc/reg.data in the background.\n";

namespace {

// The argument of an option: the rest of its word, or else the next word,
// which it then consumes. Null when there is none.
const char* Argument(int argc, char** argv, int& i) {
  // Reading index 2 relies on the caller having checked that the word has a character after its
  // dash; for "-b" index 2 is then the terminator, and for "-b7950" it is the "7".
  if (argv[i][2] != 0) return argv[i] + 2;
  // `i` is the caller's loop index, so moving it here keeps the value from being read again as an
  // option. The next word is taken whatever it looks like, even one that starts with a dash.
  if (i + 1 < argc) return argv[++i];
  return nullptr;
}

// A TCP port is 1 to 65535; anything else would bind some other port than
// the one asked for.
int ReadPort(const char* text) {
  if (text == nullptr) return -1;
  int port = ConstString(text).ToInt();
  // The bad value is -1 and not 0, because 0 in ServerOptions::port already means that the system
  // picks the port.
  return port > 0 && port <= 65535 ? port : -1;
}

// A dotted IPv4 address or an IPv6 literal (bare or in brackets), strictly:
// a listener bound to some other address than the one written would be a
// surprise.
int ReadAddress(const char* text, IPAddr& address) {
  if (text == nullptr) return -1;
  ConstString written(text);
  // IPv6 text has to branch off before inet_pton, which is asked for AF_INET only and would refuse
  // it.
  if (IPAddr::LooksV6(written)) return address.Set(written);
  struct in_addr parsed;
  // inet_pton takes all four decimal parts and nothing else, so a short form such as "127.1" is
  // refused instead of being expanded. It returns 1 only on success, and `address` keeps its old
  // value on a failure here.
  if (inet_pton(AF_INET, text, &parsed) != 1) return -1;
  // s_addr is in network byte order and is handed on without conversion.
  address = IPAddr(static_cast<unsigned>(parsed.s_addr));
  return 0;
}

// The argument of --http: an address, ":" and a port, 0 among them; an IPv6
// address in brackets ("[::1]:8080").
int ReadHttp(const char* text, ServerOptions& options) {
  if (text == nullptr) return -1;
  String host, rest;
  // Any result other than 1 is refused, so both the address and the port must be written out.
  if (SplitHostPort(ConstString(text), host, rest) != 1) return -1;
  // The order of the tests matters: the port must be a plain number of at most five characters
  // before ToInt sees it, so a long run of digits can't overflow the conversion. Five digits still
  // reach 99999, hence the last comparison with 65535.
  if (ReadAddress(host.Chars(), options.http_address) < 0 ||
      !rest.ValidCardinal() || rest.Len() > 5 || rest.ToInt() > 65535)
    return -1;
  // HTTP is switched on only once both parts have passed. Port 0 gets this far on purpose, as it
  // asks the system to pick one.
  options.http = 1;
  options.http_port = rest.ToInt();
  return 0;
}

// The argument of -s: an address, ":" and a port; an IPv6 address in
// brackets ("[::1]:7950").
int ReadMaster(const char* text, ServerOptions& options) {
  if (text == nullptr) return -1;
  String host, rest;
  if (SplitHostPort(ConstString(text), host, rest) != 1) return -1;
  int port = rest.ToInt();
  // Unlike the port of --http, 0 is refused: this is a port to connect to, so there is nothing for
  // the system to pick.
  if (host.Len() == 0 || port <= 0 || port > 65535) return -1;
  // Parsed into a local first, so that `options` is changed only when the whole argument is good
  // and never holds an address without its port.
  IPAddr master;
  if (master.Set(host) < 0) return -1;
  options.slave = 1;
  options.master = master;
  options.master_port = port;
  return 0;
}

// The number of a limit or bound: digits only, from `least` to `most`.
// -1 when it is not.
long ReadNumber(const char* text, unsigned long least, unsigned long most) {
  // An empty text has to be refused here, since the loop would run zero times and leave 0, which
  // is a valid number for -i, -S and --history.
  if (text == nullptr || *text == 0) return -1;
  unsigned long n = 0;
  for (const char* c = text; *c != 0; c++) {
    // Testing n before it grows stops a long number early. With a `most` of 4095, "40960" goes 4,
    // 40, 409, 4096 and is refused at its last digit. A sign or a blank isn't a digit, so "-1" and
    // "+5" are refused too.
    if (*c < '0' || *c > '9' || n > most) return -1;
    n = n * 10 + static_cast<unsigned long>(*c - '0');
  }
  // The upper bound is tested again because the loop checks n only before adding a digit: "4096"
  // against 4095 leaves the loop with n at 4096.
  return n >= least && n <= most ? static_cast<long>(n) : -1;
}

// A long option with its argument, as "--name VALUE" or "--name=VALUE":
// 1 with `value` set (null when it is missing), 0 when arg is not `name`.
int LongOption(const char* name, int argc, char** argv, int& i,
               const char*& value) {
  size_t n = strlen(name);
  const char* arg = argv[i];
  // The name must end where the word does or at "=", so "--tls-certs" doesn't pass for
  // "--tls-cert". On a mismatch neither `i` nor `value` is touched, which lets the caller try one
  // name after another on the same word.
  if (strncmp(arg, name, n) != 0 || (arg[n] != 0 && arg[n] != '='))
    return 0;
  // With "=" the value is the rest of this word and `i` stays; otherwise the next word is
  // consumed, or the value is null at the end of argv.
  value = arg[n] == '=' ? arg + n + 1 : i + 1 < argc ? argv[++i] : nullptr;
  // An empty value counts as a missing one. The TLS checks at the end of ReadServerOptions build
  // on this: a file name of length 0 there means that the option wasn't given.
  if (value != nullptr && *value == 0) value = nullptr;
  return 1;
}

}  // namespace

// Tries the long options first, then the one-letter ones through the switch, and returns at the
// first bad argument. `options` is filled as the words are read, so after options_invalid it may
// hold part of the command line.
options_result ReadServerOptions(int argc, char** argv, ServerOptions& options,
                                 String& error) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // Help and version return at once: later words aren't read and the checks after the loop are
    // skipped. A bad argument before them has already ended the run with options_invalid.
    if (strcmp(arg, "--help") == 0) return options_help;
    if (strcmp(arg, "--version") == 0) return options_version;
    if (strcmp(arg, "--accept-journal-loss") == 0) {
      options.accept_journal_loss = 1;
      continue;
    }
    const char* value;
    if (LongOption("--resolver", argc, argv, i, value)) {
      // The null test must come first, so that ParseServer isn't called without a text.
      if (value == nullptr ||
          Resolver::ParseServer(value, options.resolver) < 0) {
        error = "Invalid name server (--resolver IP[:PORT])";
        return options_invalid;
      }
      continue;
    }
    if (LongOption("--history", argc, argv, i, value)) {
      long mb = ReadNumber(value, 0, 65536);
      if (mb < 0) {
        error = "Invalid history bound in MB (--history)";
        return options_invalid;
      }
      options.history_mb = static_cast<unsigned long>(mb);
      continue;
    }
    if (LongOption("--sync-timeout", argc, argv, i, value)) {
      // From 1 ms to one hour (3600000 ms). 0 is refused, so a change always has some time to
      // wait.
      long ms = ReadNumber(value, 1, 3600000);
      if (ms < 0) {
        error = "Invalid time a change waits for the replicas, in "
                "milliseconds (--sync-timeout)";
        return options_invalid;
      }
      options.sync_timeout_ms = static_cast<unsigned>(ms);
      continue;
    }
    if (LongOption("--http", argc, argv, i, value)) {
      if (ReadHttp(value, options) < 0) {
        error = "Invalid HTTP address (--http ADDR:PORT)";
        return options_invalid;
      }
      continue;
    }
    // Pairs each name with a pointer to the String member it fills, so another option that takes a
    // file needs just a row here.
    static const struct {
      const char* name;
      String ServerOptions::*file;
    } files[] = {{"--tls-cert", &ServerOptions::tls_cert},
                 {"--tls-key", &ServerOptions::tls_key},
                 {"--tls-ca", &ServerOptions::tls_ca}};
    Boolean named = 0;
    for (const auto& file : files) {
      if (!LongOption(file.name, argc, argv, i, value)) continue;
      if (value == nullptr) {
        error = String("Invalid argument: ") + file.name + " needs a FILE";
        return options_invalid;
      }
      options.*file.file = value;
      named = 1;
      break;
    }
    // The `break` above leaves only the inner loop, so `named` carries the match out to here.
    // Without it the word would go on to the one-letter options and be refused as unknown.
    if (named) continue;
    // Refuses plain words, an empty word and a lone "-". What passes has at least one character
    // after the dash, which makes reading arg[2] below and in Argument valid.
    if (arg[0] != '-' || arg[1] == 0) {
      error = "Invalid argument '";
      error += arg;
      error += "': registryd takes options only";
      return options_invalid;
    }
    Boolean bare = arg[2] == 0;
    // Only the bare forms count: "-hx" falls through to the switch and is refused there as
    // unknown.
    if (bare && (arg[1] == 'h' || arg[1] == 'V'))
      return arg[1] == 'h' ? options_help : options_version;
    switch (arg[1]) {
      case 'p':
      case 'g':
        // One-letter options can't be bundled: "-pg" is refused, not read as -p and -g.
        if (!bare) {
          error = "Invalid argument: -";
          error += arg[1];
          error += " takes no value (";
          error += arg;
          error += ")";
          return options_invalid;
        }
        if (arg[1] == 'p')
          options.open = 1;
        else
          options.foreground = 1;
        break;
      case 'b':
        // A missing argument comes back null from Argument and becomes -1 in ReadPort, so one test
        // covers a missing port and a bad one.
        options.port = ReadPort(Argument(argc, argv, i));
        if (options.port < 0) {
          error = "Invalid registry port";
          return options_invalid;
        }
        break;
      case 'a':
        if (ReadAddress(Argument(argc, argv, i), options.address) < 0) {
          error = "Invalid listening address";
          return options_invalid;
        }
        break;
      case 's':
        if (ReadMaster(Argument(argc, argv, i), options) < 0) {
          error = "Invalid master register location (-shostip:port)";
          return options_invalid;
        }
        break;
      case 'c':
      case 'A':
      case 'i':
      case 'o':
      case 'r':
      case 'w':
      case 'W':
      case 'K':
      case 'D':
      case 'S':
      case 'R': {
        // One row per letter, with its inclusive range and its message. A new numeric option needs
        // a case label above, a row here and an assignment below; without the row it would always
        // be refused with the general message.
        static const struct {
          char letter;
          unsigned long least, most;
          const char* message;
        } numbers[] = {
            {'c', 1, 10000000, "Invalid connection limit (-c)"},
            {'A', 1, 10000000, "Invalid limit per address (-A)"},
            {'i', 0, 100000000, "Invalid idle time-out (-i)"},
            {'o', 1, 4095, "Invalid output bound in MB (-o)"},
            {'r', 1, 4095, "Invalid replica queue bound in MB (-r)"},
            {'w', 1, 4095, "Invalid watcher queue bound in MB (-w)"},
            {'W', 1, 10000000, "Invalid watchers per address (-W)"},
            {'K', 1, 2147483647, "Invalid longest key (-K)"},
            {'D', 1, 2147483647, "Invalid most levels of a key (-D)"},
            {'R', 1, 2147483647, "Invalid largest answer (-R)"},
            {'S', 0, 1000, "Invalid count of replicas a change waits for (-S)"},
        };
        char letter = arg[1];
        long n = -1;
        const char* message = "Invalid argument";
        for (const auto& number : numbers) {
          // Argument may consume a word, so it must run just once per option. Skipping the other
          // rows first ensures that, as each letter has a single row.
          if (number.letter != letter) continue;
          n = ReadNumber(Argument(argc, argv, i), number.least, number.most);
          message = number.message;
        }
        // The test is for below zero because 0 is a valid value of -i and -S.
        if (n < 0) {
          error = message;
          return options_invalid;
        }
        unsigned long value = static_cast<unsigned long>(n);
        ConnectionLimits& limits = options.limits;
        if (letter == 'c') limits.max_connections = value;
        if (letter == 'A') limits.max_per_address = value;
        if (letter == 'i') limits.idle_seconds = static_cast<unsigned>(value);
        // Megabytes to bytes. The limit of 4095 in the table keeps the result within 32 bits: 4095
        // << 20 is 4293918720, while 4096 << 20 would be 2 to the power 32.
        if (letter == 'o') limits.output_bytes = value << 20;
        if (letter == 'r') limits.replica_bytes = value << 20;
        if (letter == 'w') limits.watch_bytes = value << 20;
        if (letter == 'W') limits.max_watchers_per_address = value;
        // 0 in max_key, max_depth and max_render means that the tree keeps its default, and the
        // table starts these three at 1, so a given value can't be mistaken for that. Their upper
        // limit, 2147483647, fits an unsigned.
        if (letter == 'K') options.max_key = static_cast<unsigned>(value);
        if (letter == 'D') options.max_depth = static_cast<unsigned>(value);
        if (letter == 'R') options.max_render = static_cast<unsigned>(value);
        if (letter == 'S') options.sync_replicas = static_cast<unsigned>(value);
        break;
      }
      // Unknown long options end here as well, since their second character is "-" and no case
      // matches it.
      default:
        error = "Invalid argument: unknown option ";
        error += arg;
        return options_invalid;
    }
  }
  // Compares whether each is set, so it fails when exactly one of the two is given. It has to wait
  // until the loop is done, because the certificate and the key may come in either order.
  if ((options.tls_cert.Len() > 0) != (options.tls_key.Len() > 0)) {
    error = "Invalid argument: --tls-cert and --tls-key go together";
    return options_invalid;
  }
  // Checked last for the same reason: -s may follow --tls-ca on the command line.
  if (options.tls_ca.Len() > 0 && !options.slave) {
    error = "Invalid argument: --tls-ca is for a replica (-s)";
    return options_invalid;
  }
  return options_run;
}
