/*
 * Turns the command line into a ServerOptions and tells the caller whether to run, show the help,
 * show the version or refuse. ReadServerOptions walks the words once from left to right; for an
 * option with an argument, Argument finds the text and may move the walk's index on, and ReadPort,
 * ReadAddress or ReadMaster checks it. The first bad word ends the walk with a message in error.
 * Fields that no option sets keep the values the caller put there.
 */
#include "server/options.h"

#include <arpa/inet.h>
#include <string.h>

#include "ntypes/conststring.h"

const char* const registryd_usage =
    "Usage: registryd [-p] [-g] [-b PORT] [-a ADDRESS] [-s HOST:PORT]\n"
    "       registryd --help | --version\n"
    "\n"
    "The registry daemon: keeps the tree of configuration keys of the\n"
    "installation directory ($NORVHOME, or the first of $HOME/norv,\n"
    "/usr/local/norv, /opt/norv, /norv that holds a valid .ninfo marker) in\n"
    "memory, writes every change to etc/reg.data and its journal, and serves\n"
    "it to clients over TCP. The port it listens on goes into the connection\n"
    "file etc/reg.info, where clients find it.\n"
    "\n"
    "Options (an option's argument may follow it attached or as the next\n"
    "word: -b 7950 and -b7950 are the same):\n"
    "  -b PORT       listen on this TCP port (1 to 65535); without it the\n"
    "                system picks a free port\n"
    "  -a ADDRESS    listen on this local IPv4 address only, such as\n"
    "                127.0.0.1 for this machine alone; without it every\n"
    "                local address\n"
    "  -g            stay in the foreground, as a service manager runs it;\n"
    "                SIGHUP then restarts the daemon in the same process\n"
    "  -p            accept every user and password pair (the user name\n"
    "                still decides what may be changed); for tests only\n"
    "  -s HOST:PORT  be a replica of the daemon at that address: keep a copy\n"
    "                of its registry instead of serving clients (-p, -a and\n"
    "                -b have no effect then); needs the administrator's\n"
    "                digest in etc/reg.admin\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Signals: SIGTERM and SIGINT stop the daemon cleanly; SIGHUP restarts it\n"
    "on the same port (detached: as a new process); SIGUSR1 reopens the\n"
    "request log named by $REGLOGFILE.\n";

namespace {

// The argument of an option: the rest of its word, or else the next word,
// which it then consumes. Null when there is none.
const char* Argument(int argc, char** argv, int& i) {
  // For -b7950 this is the text from the 7 on. For -b 7950 the next word is taken, whatever it
  // starts with, and i moves past it so that the caller's loop does not read 7950 as an option.
  if (argv[i][2] != 0) return argv[i] + 2;
  if (i + 1 < argc) return argv[++i];
  return nullptr;
}

// A TCP port is 1 to 65535; anything else would bind some other port than
// the one asked for.
int ReadPort(const char* text) {
  if (text == nullptr) return -1;
  int port = ConstString(text).ToInt();
  return port > 0 && port <= 65535 ? port : -1;
}

// A dotted IPv4 address, strictly: a listener bound to some other address
// than the one written would be a surprise.
int ReadAddress(const char* text, IPAddr& address) {
  // inet_pton answers 1 only for a full dotted address, so a short form such as 127.1 is refused,
  // and address is written only on success.
  struct in_addr parsed;
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return -1;
  // s_addr is in network byte order and is handed on unchanged.
  address = IPAddr(static_cast<unsigned>(parsed.s_addr));
  return 0;
}

// The argument of -s: a dotted address, ":" and a port.
int ReadMaster(const char* text, ServerOptions& options) {
  if (text == nullptr) return -1;
  ConstString location(text), rest(location), host;
  rest.ChopLine(host, ':');
  int port = rest.ToInt();
  if (host.Len() == 0 || port <= 0 || port > 65535 ||
      location.Find(':') == StringBase::NOT_FOUND)
    return -1;
  // Set only after the checks, so a refused location leaves the options as they were.
  options.slave = 1;
  options.master = IPAddr(host);
  options.master_port = port;
  return 0;
}

}  // namespace

options_result ReadServerOptions(int argc, char** argv, ServerOptions& options,
                                 String& error) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // The long words are compared before the switch, which would refuse their second dash. They
    // answer at once, so later words are not checked.
    if (strcmp(arg, "--help") == 0) return options_help;
    if (strcmp(arg, "--version") == 0) return options_version;
    // This also refuses a lone dash and an empty word, so the read of arg[2] below stays within
    // the string.
    if (arg[0] != '-' || arg[1] == 0) {
      error = "Invalid argument";
      return options_invalid;
    }
    Boolean bare = arg[2] == 0;
    switch (arg[1]) {
      case 'p':
      case 'g':
        // Flags cannot be joined: -pg is refused and does not set both.
        if (!bare) {
          error = "Invalid argument";
          return options_invalid;
        }
        if (arg[1] == 'p')
          options.open = 1;
        else
          options.foreground = 1;
        break;
      case 'b':
        // A refused port leaves -1 in the options, so they are not to be used after
        // options_invalid. When -b is repeated, the last one counts.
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
      default:
        error = "Invalid argument";
        return options_invalid;
    }
  }
  return options_run;
}
