// registryd: the registry daemon. Its command line is read in
// server/daemon/options.cc, where registryd --help lists every option.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "ntypes/installdir.h"
#include "ntypes/diskfile.h"
#include "ntypes/durablefile.h"
#include "ntypes/fatal.h"
#include "ntypes/dbm.h"
#include "ntypes/ioepollmux.h"
#include "ntypes/process.h"
#include "ntypes/string.h"
#include "ntypes/sysutil.h"
#include "server/serving/connectionlimits.h"
#include "proto/version.h"
#include "server/daemon/daemonlog.h"
#include "server/daemon/fdlimit.h"
#include "server/daemon/mainloop.h"
#include "server/daemon/options.h"
#include "server/changes/history.h"
#include "server/changes/lineage.h"
#include "server/replication/syncwait.h"
#include "server/changes/historyfile.h"
#include "ntypes/tlssocket.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"
#include "server/serving/regserver.h"
#include "server/daemon/regstats.h"
#include "server/daemon/servicenotify.h"
#include "server/http/httplistener.h"
#include "server/replication/slave.h"
#include "ntypes/portholder.h"

namespace {

// Every line that stops the daemon says so in its severity, which the
// journal shows as the line's priority.
// Every line registryd writes on standard error carries its severity,
// also that of a failure raised below the daemon (FATAL, from the store,
// the installation directory, an assertion), which the journal would
// otherwise log as information.
[[noreturn]] void FatalLine(const char* text) {
  Boolean marked = text[0] == '<' && text[1] >= '0' && text[1] <= '7' &&
                   text[2] == '>';
  String line = marked ? String(text)
                       : DaemonLine(severity_error, ConstString(text));
  fputs(line.Chars(), stderr);
  fputc('\n', stderr);
  exit(1);
}

void Fatal(const String& message) {
  FATAL(DaemonLine(severity_error, message).Chars(), nullptr, 0);
}

// The port that a restart, signalled or after a fault, binds again: the one
// this process bound, also when the system picked it, so that clients and
// the connection file keep it. It travels in the environment, which the
// restart's exec passes on unchanged; a -b of the command line comes first.
// The HTTP listener's port travels the same way, so that a scraper finds
// it again after a restart also when the system picked it.
const char* const RESTART_PORT = "NORV_RESTART_PORT";
const char* const RESTART_HTTP_PORT = "NORV_RESTART_HTTP_PORT";

int InheritedPort(const char* name = RESTART_PORT) {
  const char* text = getenv(name);
  return text != nullptr ? ConstString(text).ToInt() : 0;
}

void KeepPortForRestart(int port, const char* name = RESTART_PORT) {
  char text[16];
  snprintf(text, sizeof text, "%d", port);
  setenv(name, text, 1);
}

pid_t pid_written = -1;

// A pid file names a running daemon: one that stops through FATAL (a store
// that cannot be written, say) takes it along, as a clean stop does.
void RemovePidFileAtExit() {
  if (pid_written == getpid() && pidfile.Len() > 0) unlink(pidfile.Chars());
}

void WritePidFile() {
  pidfile = InstallDir::Find(1).Pid();
  String pid;
  pid.AppendInt(static_cast<int>(getpid()), 0, ' ');
  // Put in place whole: whoever reads it never finds it empty.
  if (WriteFileDurably(pidfile, pid, 0644) < 0) {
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
void WarnWhenOpen(const RegData& store) {
  if (!store.admission.OpenToEveryAddress()) return;
  DaemonSay(severity_warning,
            ConstString(
                "warning: every address may connect, on every interface: "
                "the admission lists conf!reg!allow!IP and "
                "conf!reg!allow!DNS admit all. Set conf!reg!allow!IP to the "
                "address prefixes of the clients, \"127.\" for this machine "
                "alone: regctl -u admin -m add text 'conf!reg!allow!IP' "
                "127."));
}

// A listener on `port` of the options' address (0: a port the kernel
// picks, set in `port`), served by the loop, with the loop keeping the time
// of its host-name lookups. Fatal when the port cannot be bound.
// A restart takes over the listening socket its earlier program left open
// (DaemonKeepListener): the port is never let go, so no other process can
// take it in between and pose as this daemon to clients and replicas.
// The certificate and key of --tls-cert and --tls-key, read at the start
// (fatal when they cannot be) and again by each restart.
TlsContext* ServerTlsOrDie(const ServerOptions& options) {
  if (options.tls_cert.Len() == 0) return nullptr;
  String why;
  TlsContext* context = TlsContext::ForServer(options.tls_cert.Chars(),
                                              options.tls_key.Chars(), why);
  if (context == nullptr) Fatal(why + "; check --tls-cert and --tls-key");
  return context;
}

const ServerOptions* restart_options = nullptr;

// A restart on SIGHUP reads the certificate and key again: files that the
// program started again could not read would stop it, and the port with
// it, so the running daemon goes on with the ones it has.
int RestartCheck(String& why) {
  const ServerOptions& options = *restart_options;
  if (options.tls_cert.Len() == 0) return 0;
  TlsContext* context = TlsContext::ForServer(options.tls_cert.Chars(),
                                              options.tls_key.Chars(), why);
  if (context == nullptr) return -1;
  delete context;
  return 0;
}

// "Couldn't bind to <what> port P (reason)", and the process that listens
// on it when that can be told.
String BindFailure(const char* what, int port, int reason) {
  String message("Couldn't bind to ");
  message.AppendChars2(what, " port ");
  message.AppendInt(port, 0, ' ');
  message.AppendChars3(" (", nerror(reason), ")");
  String holder = PortHolder(port);
  if (holder.Len() > 0) message += ": " + holder + " listens on it";
  return message;
}

RegServer* ListenOrDie(int& port, const ServerOptions& options) {
  RegServer* server = new RegServer;
  server->SetTls(ServerTlsOrDie(options));
  int kept = DaemonKeptListener();
  if (kept >= 0 && server->Adopt(kept, port, options.address) < 0) {
    close(kept);
    kept = -1;
  }
  if (kept < 0 && server->Listen(port, options.address) < 0)
    Fatal(BindFailure("registry", port, errno));
  DaemonKeepListener(server->GetFD());
  // The options checked the text already.
  if (options.resolver.Len() > 0)
    server->SetNameServer(options.resolver.Chars());
  mx->Register(server->GetFD(), IOMultiplexer::event_read, server);
  DaemonAddTimer(server);
  return server;
}

// The HTTP listener of --http (server/http/httplistener.h), admitting by
// `lists` as the registry port does, and its address in etc/reg.http for
// whoever looks for it; fatal when its port cannot be bound. Without
// --http no listener, and no etc/reg.http that an earlier run left to
// mislead.
void ListenHttpOrDie(const ServerOptions& options, Admission& lists) {
  String file = InstallDir::Find(1).Http();
  if (!options.http) {
    unlink(file.Chars());
    return;
  }
  int port = options.http_port > 0 ? options.http_port
                                   : InheritedPort(RESTART_HTTP_PORT);
  HttpListener* http = new HttpListener;
  // A port the system picked may have gone to someone else while the
  // restart let go of it: a scraper then finds the new one in
  // etc/reg.http, rather than the registry stopping for its metrics.
  int listened = http->Listen(port, options.http_address);
  if (listened < 0 && options.http_port == 0 && port != 0) {
    port = 0;
    listened = http->Listen(port, options.http_address);
  }
  if (listened < 0) Fatal(BindFailure("HTTP", port, errno) + "; check --http");
  KeepPortForRestart(port, RESTART_HTTP_PORT);
  http->SetAdmission(&lists);
  if (options.resolver.Len() > 0) http->SetNameServer(options.resolver.Chars());
  mx->Register(http->GetFD(), IOMultiplexer::event_read, http);
  DaemonAddTimer(http);
  IPAddr host = options.http_address.IsAny() ? options.http_address.Loopback()
                                                    : options.http_address;
  // In the form of the connection file, put in place whole.
  String text("host=");
  text += host.GetLong();
  text += "\nport=";
  text.AppendInt(port, 0, ' ');
  text += "\n";
  if (WriteFileDurably(file, text, 0644) < 0)
    Fatal("Unable to create " + file);
  String said("metrics on http://");
  said += host.GetLong();
  said += ":";
  said.AppendInt(port, 0, ' ');
  said += "/";
  DaemonSay(severity_notice, said);
}

ServerOptions replica_options;
Replicator* replicator = nullptr;

// A replica's start once it has a tree to serve (its first download, or the
// registry an earlier run left): detach, listen when it was given a port
// (with the admission lists of the tree it serves), the connection file,
// the pid file. Runs at the replicator's start or inside the loop.
void ReplicaReady() {
  const ServerOptions& options = replica_options;
  if (!options.foreground) ProcessDetach1();
  int port = options.port;
  if (port > 0) {
    ListenOrDie(port, options)->SetAdmission(&replicator->Lists());
    InstallDir dir = InstallDir::Find(1);
    IPAddr host =
        options.address.IsAny() ? options.address.Loopback() : options.address;
    int written = RegData::CreateConfigFile(dir, host, port);
    if (written < 0) Fatal("Unable to create " + dir.Info());
    if (written == 1)
      DaemonSay(severity_warning,
                "warning: cannot write " + dir.PublicInfo() +
                    ": only the users who may read " + dir.Info() +
                    " find the replica");
  }
  ListenHttpOrDie(options, replicator->Lists());
  WritePidFile();
  String started("serving reads of a replica on ");
  started += options.address.GetLong();
  started += ":";
  started.AppendInt(port, 0, ' ');
  if (port == 0) started = "replica without a listening port";
  started += ", pid ";
  started.AppendInt(static_cast<int>(getpid()), 0, ' ');
  started += ", version " NORV_VERSION;
  DaemonSay(severity_notice, started);
  ServiceNotify("READY=1");
  if (!options.foreground) {
    ProcessDetach2();
    ReopenStandardDescriptors();
  }
}

// The descriptors that -c needs (server/daemon/fdlimit.h): the soft limit
// on open files raised to them, or, when the hard limit holds fewer, the
// connection limit lowered to what it holds, with a warning. Before the
// multiplexer, whose tables are as large as the limit; again at each
// restart, which finds the raised limit.
void FitConnectionsToDescriptors(const ServerOptions& options) {
  DescriptorPlan plan;
  Boolean tls = options.tls_cert.Len() > 0;
  int done = RaiseDescriptorLimit(connection_limits.max_connections, tls, plan);
  if (done < 0 && !plan.Lowered()) {
    DaemonSay(severity_warning,
              "warning: cannot read or raise the limit on open files "
              "(RLIMIT_NOFILE): " + String(nerror(errno)));
    return;
  }
  if (plan.Raised()) {
    char said[160];
    snprintf(said, sizeof said,
             "raised the limit on open files from %lu to %lu, for %lu "
             "client connections",
             plan.soft_before, plan.soft, plan.connections);
    DaemonSay(severity_info, ConstString(said));
  }
  if (!plan.Lowered()) return;
  DaemonSay(severity_warning, LoweredConnectionsWarning(plan));
  connection_limits.max_connections = plan.connections;
}

// The bounds of the served tree, from the options; the defaults for those
// not given.
TreeLimits LimitsOf(const ServerOptions& options) {
  TreeLimits limits;
  if (options.max_key > 0) limits.max_key = options.max_key;
  if (options.max_depth > 0) limits.max_depth = options.max_depth;
  if (options.max_render > 0) limits.max_render = options.max_render;
  return limits;
}

// A replica: the replicator is the loop's task, and clients are served
// once the first download is in place. Never returns.
[[noreturn]] void RunReplica(const ServerOptions& options) {
  // It holds whatever its master holds: the bounds on keys are the
  // master's to enforce on requests, and a line refused here would stop
  // the replication for good.
  TreeLimits limits = LimitsOf(options);
  limits.max_key = UINT_MAX;
  limits.max_depth = UINT_MAX;
  replica_options = options;
  mx = new IOEpollMux(static_cast<int>(ProcessMaxfdAvailable()));
  // Watchers followed the tree that a fresh download replaces.
  replicator = new Replicator(options.master, options.master_port, limits,
                              ReplicaReady,
                              [] { RegConnection::EndWatches(); });
  replicator->SetListeningPort(options.port);
  if (options.tls_ca.Len() > 0) {
    String why;
    TlsContext* master_tls = TlsContext::ForClient(options.tls_ca.Chars(),
                                                   why);
    if (master_tls == nullptr) Fatal(why + "; check --tls-ca");
    replicator->SetTls(master_tls);
  }
  LoopWork work;
  work.task = replicator;
  restart_options = &replica_options;
  work.restart_check = RestartCheck;
  regstats.Start();
  // From here a stop only sets a flag, which the loop carries out between
  // passes, never inside a write of the database. The handlers come before
  // the pid file, which a replica with a registry of its own writes at its
  // start (ReplicaReady), as the master's do.
  DaemonInstallSignals();
  replicator->Start();
  DaemonLoop(work);
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file size limit (RLIMIT_FSIZE) must fail like a write
  // to a full disk, so that the store stops the daemon with its message
  // naming the file; SIGXFSZ would kill it without a word. Ignored, it
  // stays ignored across the restarts, which execute this program again.
  signal(SIGXFSZ, SIG_IGN);
  SetFatal(FatalLine);
  ServerOptions options;
  String error;
  switch (ReadServerOptions(argc, argv, options, error)) {
    case options_help:
      fputs(registryd_usage, stdout);
      return 0;
    case options_version:
      printf("registryd (Norv Registry) %s\n", NORV_VERSION);
      return 0;
    case options_invalid:
      printf("Norv Registry v%s\n", NORV_VERSION);
      fflush(stdout);
      Fatal(error + "; see registryd --help");
      break;
    case options_run:
      break;
  }
  printf("Norv Registry v%s\n", NORV_VERSION);
  no_access_control = options.open;
  connection_limits = options.limits;
  DaemonSaveArguments(argv, options.foreground);
  history.SetBound(options.history_mb << 20);
  FitConnectionsToDescriptors(options);
  // Files that cannot be read stop the start before anything else, also
  // that of a replica, which listens only once it has a tree.
  restart_options = &options;
  if (RestartCheck(error) < 0) Fatal(error + "; check --tls-cert and --tls-key");
  if (options.slave) RunReplica(options);

  mx = new IOEpollMux(static_cast<int>(ProcessMaxfdAvailable()));
  int port = options.port > 0 ? options.port : InheritedPort();
  RegServer* server = ListenOrDie(port, options);
  KeepPortForRestart(port);

  // The store and its tree object, which the connections serve, change and
  // bound requests by, and the loop commits.
  RegData* store = new RegData;
  store->accept_journal_loss = options.accept_journal_loss;
  store->registry.SetLimits(LimitsOf(options));
  server->SetAdmission(&store->admission);
  if (!options.foreground) ProcessDetach1();

  // Clients of this machine reach a daemon on every address through the
  // loopback; one bound to a single address only there.
  store->Init(port, options.address.IsAny() ? options.address.Loopback()
                                                   : options.address);
  RegConnection::SetTree(&store->registry);
  RegConnection::SetStatsDatabase(store->dbpath);
  if (store->PostInit(error) < 0) Fatal(error);
  // The changes a clean stop kept, when they end where the registry
  // loaded; the lineage they carry vouches for replicas of that run
  // (server/changes/lineage.h). Replicas of any other earlier run
  // download: nothing vouches for what they hold.
  RegistryId kept_lineage;
  if (TakeKeptHistory(InstallDir::Find(1), store->mark.id,
                      store->registry.Revision(), kept_lineage) == 1)
    lineage.Continue(kept_lineage, store->registry.Revision());
  else
    lineage.Begin();
  sync_waits.Configure(options.sync_replicas, options.sync_timeout_ms);
  WarnWhenOpen(*store);
  ListenHttpOrDie(options, store->admission);
  // The handlers come before the pid file: whoever reads the pid file may
  // signal the daemon at once, and a stop must then be a clean one, not the
  // default death of a process without handlers.
  regstats.Start();
  DaemonInstallSignals();
  WritePidFile();
  String started("serving the registry ");
  started += store->dbpath;
  started += " on ";
  started += options.address.GetLong();
  started += ":";
  started.AppendInt(port, 0, ' ');
  started += ", pid ";
  started.AppendInt(static_cast<int>(getpid()), 0, ' ');
  started += ", version " NORV_VERSION;
  DaemonSay(severity_notice, started);
  ServiceNotify("READY=1");
  if (!options.foreground) {
    ProcessDetach2();
    ReopenStandardDescriptors();
  }

  LoopWork work;
  work.store = store;
  restart_options = &options;
  work.restart_check = RestartCheck;
  DaemonLoop(work);
}
