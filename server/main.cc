// registryd: the registry daemon.
//
//   registryd [-p] [-g] [-b<port>] [-s<hostip>:<port>] [-c<n>] [-a<n>]
//             [-i<seconds>] [-o<MB>] [-r<MB>] [-K<bytes>] [-D<levels>]
//             [-R<bytes>]
//
//   -p        every user and password pair is valid (the user name still
//             decides what it may change)
//   -g        stay in the foreground instead of detaching
//   -b<port>  listen on that port; without it the system picks one, and the
//             connection file <home>/etc/reg.info tells clients which
//   -s<hostip>:<port>
//             replicate the registry of the daemon at that address instead
//             of serving clients; -p and -b have no effect then, and -g
//             keeps the replicator in the foreground
//   -c<n>     at most n client connections at once (10000)
//   -a<n>     at most n client connections from one address (1000)
//   -i<seconds>
//             close a connection that sends and takes nothing for that long
//             (0, the default: never)
//   -o<MB>    close a client that leaves more than that much output unread
//             (64); also the largest answer a client can be sent
//   -r<MB>    drop a replica whose queue passes that much (64)
//   -K<bytes>  the longest key a request may make (default 65536); -K and
//              -D have no effect with -s
//   -D<levels> the most components a key a request makes may have
//              (default 1000)
//   -R<bytes>  the largest "display" answer or replication dump the daemon
//              builds; a larger one is refused with 3 (default 268435456)

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "client/registry.h"
#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"
#include "ntypes/dbm.h"
#include "ntypes/ioepollmux.h"
#include "ntypes/process.h"
#include "ntypes/string.h"
#include "ntypes/sysutil.h"
#include "server/connectionlimits.h"
#include "server/mainloop.h"
#include "server/regconnection.h"
#include "server/regdata.h"
#include "server/regserver.h"
#include "server/slave.h"

namespace {

struct Options {
  int port = 0;
  Boolean foreground = 0;
  Boolean slave = 0;
  IPAddr master;
  int master_port = 0;
};

void Fatal(const String& message) { FATAL(message.Chars(), nullptr, 0); }

// The argument of -s: a dotted address, ":" and a port.
void ReadMaster(const ConstString& location, Options& options) {
  ConstString rest(location), host;
  rest.ChopLine(host, ':');
  int port = rest.ToInt();
  if (host.Len() == 0 || port <= 0 || port > 65535 ||
      location.Find(':') == StringBase::NOT_FOUND) {
    Fatal("Invalid master register location (-shostip:port)");
  }
  options.slave = 1;
  options.master = IPAddr(host);
  options.master_port = port;
}

// The number of a limit option: digits only, from `least` to `most`.
unsigned long ReadLimit(const ConstString& digits, unsigned long least,
                        unsigned long most, const char* message) {
  unsigned long n = 0;
  for (unsigned i = 0; i < digits.Len(); i++) {
    if (digits.uChar(i) < '0' || digits.uChar(i) > '9' || n > most)
      Fatal(message);
    n = n * 10 + (digits.uChar(i) - '0');
  }
  if (digits.Len() == 0 || n < least || n > most) Fatal(message);
  return n;
}

// Each argument is one option; the last value of a repeated one wins.
Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    ConstString arg(argv[i]);
    if (arg.Len() < 2 || arg.Char(0) != '-') Fatal("Invalid argument");
    ConstString rest(arg.TouChars() + 2, arg.Len() - 2);
    switch (arg.Char(1)) {
      case 'p':
        if (rest.Len() > 0) Fatal("Invalid argument");
        no_access_control = 1;
        break;
      case 'g':
        if (rest.Len() > 0) Fatal("Invalid argument");
        options.foreground = 1;
        break;
      case 'b':
        // A TCP port is 1 to 65535; anything else would bind some other
        // port than the one asked for.
        options.port = rest.ToInt();
        if (options.port <= 0 || options.port > 65535)
          Fatal("Invalid registry port");
        break;
      case 's':
        ReadMaster(rest, options);
        break;
      // The limits of server/connectionlimits.h.
      case 'c':
        connection_limits.max_connections =
            ReadLimit(rest, 1, 10000000, "Invalid connection limit (-c)");
        break;
      case 'a':
        connection_limits.max_per_address =
            ReadLimit(rest, 1, 10000000, "Invalid limit per address (-a)");
        break;
      case 'i':
        connection_limits.idle_seconds = static_cast<unsigned>(
            ReadLimit(rest, 0, 100000000, "Invalid idle time-out (-i)"));
        break;
      case 'o':
        connection_limits.output_bytes =
            ReadLimit(rest, 1, 4095, "Invalid output bound (-o)") << 20;
        break;
      case 'r':
        connection_limits.replica_bytes =
            ReadLimit(rest, 1, 4095, "Invalid replica queue bound (-r)") << 20;
        break;
      // The bounds of the tree (server/node.h).
      case 'K':
        Node::max_key = ReadLimit(rest, 1, 2147483647,
                                  "Invalid bound (-K, -D or -R)");
        break;
      case 'D':
        Node::max_depth = ReadLimit(rest, 1, 2147483647,
                                  "Invalid bound (-K, -D or -R)");
        break;
      case 'R':
        Node::max_render = ReadLimit(rest, 1, 2147483647,
                                  "Invalid bound (-K, -D or -R)");
        break;
      default:
        Fatal("Invalid argument");
    }
  }
  return options;
}

pid_t pid_written = -1;

// A pid file names a running daemon: one that stops through FATAL (a store
// that cannot be written, say) takes it along, as a clean stop does.
void RemovePidFileAtExit() {
  if (pid_written == getpid() && pidfile.Len() > 0) unlink(pidfile.Chars());
}

void WritePidFile() {
  pidfile = Registry::GetHome(1) + "/etc/reg.pid";
  DiskFile file;
  String pid;
  pid.AppendInt(static_cast<int>(getpid()), 0, ' ');
  if (file.Open(pidfile, DiskFile::mode_write) < 0 || file.Write(pid) < 0) {
    int reason = errno;
    Fatal("Unable to create PID file " + pidfile + ": " + nerror(reason));
  }
  pid_written = getpid();
  atexit(RemovePidFileAtExit);
}

// After detaching, descriptors 0 to 2 are closed; put /dev/null there so
// that no later socket or file takes those numbers and receives what some
// report writes to standard output or error.
void ReopenStandardDescriptors() {
  int fd = open("/dev/null", O_RDWR);
  while (fd >= 0 && fd < 3) fd = dup(fd);
  if (fd > 2) close(fd);
}

// A registry without admission lists serves every address on every
// interface, as it always has; an operator who never set them should hear
// of it at every start, with the value that closes it.
void WarnWhenOpen() {
  if (!regdata->admission.OpenToEveryAddress()) return;
  const char* warning =
      "registryd: warning: every address may connect, on every interface: "
      "the admission lists conf!reg!allow!IP and conf!reg!allow!DNS admit "
      "all. Set conf!reg!allow!IP to the address prefixes of the clients, "
      "\"127.\" for this machine alone: regctl -u admin -m add text "
      "'conf!reg!allow!IP' 127.\n";
  fputs(warning, stderr);
  fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit (RLIMIT_FSIZE) must fail like a write
  // to a full disk, so that the store stops the daemon with its message
  // naming the file; SIGXFSZ would kill it without a word. Ignored, it
  // stays ignored across the restarts, which execute this program again.
  signal(SIGXFSZ, SIG_IGN);
  DaemonSaveArguments(argv);
  printf("Norv Registry v3.2\n");
  Options options = ReadOptions(argc, argv);
  // A replicator serves no clients: it never listens and never returns.
  if (options.slave) {
    // It holds whatever its master holds: the bounds on keys are the
    // master's to enforce on requests, and a line refused here would stop
    // the replication for good.
    Node::max_key = UINT_MAX;
    Node::max_depth = UINT_MAX;
    Slave(options.master, options.master_port, !options.foreground);
  }

  mx = new IOEpollMux(static_cast<int>(ProcessMaxfdAvailable()));
  int port = options.port;
  RegServer* server = new RegServer;
  if (server->Listen(port) < 0) {
    String message("Couldn't bind to registry port ");
    message.AppendInt(port, 0, ' ');
    Fatal(message);
  }
  mx->Register(server->GetFD(), IOMultiplexer::event_read, server);

  regdata = new RegData;
  pdata = regdata;
  if (!options.foreground) ProcessDetach1();

  regdata->Init(port);
  // The load has read the whole file through GDBM's map; from here on the
  // file sees single stores, each synced before its answer, and plain
  // writes make those syncs far cheaper than a mapped file's.
  regdata->db->MemoryMap(0);
  RegConnection::SetTree(regdata->root);
  String error;
  if (regdata->PostInit(error) < 0) Fatal(error);
  WarnWhenOpen();
  // The handlers come before the pid file: whoever reads the pid file may
  // signal the daemon at once, and a stop must then be a clean one, not the
  // default death of a process without handlers.
  DaemonInstallSignals();
  WritePidFile();
  if (!options.foreground) {
    ProcessDetach2();
    ReopenStandardDescriptors();
  }

  DaemonLoop();
}
