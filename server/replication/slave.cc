#include "server/replication/slave.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/durablefile.h"
#include "ntypes/dbm.h"
#include "ntypes/fatal.h"
#include "ntypes/installdir.h"
#include "ntypes/ntime.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/daemon/mainloop.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"
#include "server/changes/fanout.h"
#include "server/changes/history.h"
#include "server/changes/historyfile.h"
#include "proto/replicaproof.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodestore.h"
#include "server/daemon/regstats.h"

// How long one connect to the master may take, in seconds.
static const int connect_bound = 10;
// The pause between attempts to reach the master: it starts at
// first_pause_ms, doubles after each failed attempt up to last_pause_ms,
// and goes back to the start once a download is complete. Each pause is
// drawn within a fifth of its value either way, so that the replicas of a
// master that restarts do not all come back in the same instant.
static const int first_pause_ms = 1000;
static const int last_pause_ms = 30000;
// A master whose machine is gone (power lost, cable pulled) sends neither
// an end nor a reset, and the replica sends nothing on its link: without
// probes it would follow a dead link for good. After keepalive_idle quiet
// seconds the kernel probes every keepalive_interval seconds, and gives the
// link up after keepalive_probes unanswered probes, about a minute in all.
// A live master's kernel answers the probes, however idle its registry.
static const int keepalive_idle = 30;
static const int keepalive_interval = 10;
static const int keepalive_probes = 3;
// Bytes per read from the master, and reads per pass of the loop.
static const int read_size = 65536;
static const int reads_per_pass = 16;

// ---------------------------------------------------------------------------
// The replicator

static void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// What the replicator presents: the credentials on the first line of its
// own <home>/etc/reg.admin, which must be as private as the master's: a
// line that names the user ("admin <digest>", or a replication user's
// "<name> <digest>"), or the digest alone, the administrator's, as earlier
// replicas have it. It is proven with "replicate", the password word never
// sent (proto/slaveproto.h), so that a fake master on the port learns
// nothing it could present again.
// Without that file it asks without credentials. Sets what a refusal is to
// say, which depends on what was asked with. Fatal when the file is there
// but unusable. A replica that serves clients names the port it serves
// them on after its nonce, by which the master names it in its stats.
static String ReplicationRequest(const String& home, SlaveStream& stream,
                                 int listening_port,
                                 const RegistryId& lineage,
                                 uint64_t revision) {
  String path = InstallDir(home).Admin();
  String user, digest, error;
  int found = RegData::ReadAdminFile(path, user, digest, error);
  if (found < 0) FATAL(error.Chars(), nullptr, 0);
  String request;
  String refusal("Master registry refused replication");
  if (found == 0) {
    request = regcmd::slave;
    refusal += ": this replica has no " + path +
               ", so it asked without credentials, which a master grants "
               "only to an address that its ";
    refusal += reg_allow_slaves_key;
    refusal += " lists. Either write the master administrator's password "
               "digest to " + path +
               " (regctl -o " + path +
               " digest, mode 0600), or list this host's address in the "
               "value ";
    refusal += reg_allow_slaves_key;
    refusal += " on the master";
  } else {
    if (user.Len() == 0) user = reg_admin_user;
    String nonce = ReplicaProof::Nonce();
    if (nonce.Len() == 0) FATAL("No randomness for a replication nonce",
                                nullptr, 0);
    request = regcmd::replicate;
    request.Append2(ConstString(" "), user);
    request.Append2(ConstString(" "), nonce);
    if (listening_port > 0) {
      request += ' ';
      request.AppendInt(listening_port, 0, ' ');
    }
    // Where to resume from; "-" when this replica holds nothing to resume.
    // Asked in any case, so that the master names its lineage.
    char from[32];
    snprintf(from, sizeof from, " %llu",
             static_cast<unsigned long long>(revision));
    request += " resume ";
    request += lineage.Known() ? lineage.Hex() : String("-");
    request += from;
    stream.ExpectChallenge(user, digest, nonce);
    stream.ExpectLineage();
    refusal += " to this host as " + user + ": either " + path +
               " does not hold that user's password digest on the master "
               "(write it with regctl -o " + path + " digest";
    if (user != reg_admin_user) {
      refusal += "; the first line is the user's name, a blank and the "
                 "digest";
    }
    refusal += "), or that user is neither the administrator nor named in ";
    refusal += reg_allow_replicators_key;
    refusal += ", or the value ";
    refusal += reg_allow_slaves_key;
    refusal += " on the master does not admit this host's address (while it "
               "is empty, only 127.0.0.1 may replicate)";
  }
  stream.ExplainRefusal(refusal);
  request += "\n";
  return request;
}

// Has the kernel probe a quiet link (see keepalive_idle). A system that
// lacks one of the options keeps its defaults for it.
static void Probe(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle,
             sizeof keepalive_idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval,
             sizeof keepalive_interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes,
             sizeof keepalive_probes);
}

// Frees a tree the replicator made with new. Writes nothing: the records
// stay in whichever database holds them.
static void FreeTree(Node* root) {
  if (root == nullptr) return;
  root->FreeSubtree();
  delete root;
}

// Each update line applied to the served tree goes on to this daemon's
// own fan-out, as a master's changes go to its, and is counted for "stats".
// The fan-out keeps it in the history also while nobody follows: a watcher
// that resumes later must find it there.
static void ForwardLine(const StringBase& line) {
  if (!fanout.Empty() || history.Enabled()) {
    String text(line);
    text += '\n';
    Change change{};
    if (Change::OfLine(text, change) == 0) fanout.Publish(change);
  }
  regstats.link.lines_applied++;
  regstats.link.last_applied = static_cast<long long>(time(nullptr));
}

Replicator::Replicator(IPAddr where, int at, const TreeLimits& limits,
                       void (*serving)(), void (*swapped)())
    : master(where), port(at), ready(serving), replaced(swapped),
      link(nullptr), state(waiting),
      served(nullptr, nullptr, limits), store(nullptr), stream(nullptr),
      download(nullptr, nullptr, limits), loaded(nullptr), first(1),
      step_ms(first_pause_ms), said(0), due_ms(0), listening_port(0),
      resumable(0) {}

Replicator::~Replicator() { Stop(); }

void Replicator::Start() {
  String dotted;
  master.GetLong(dotted);
  printf("Starting as registry slave, master is %s:%d\n", dotted.Chars(),
         port);
  fflush(stdout);
  srandom(static_cast<unsigned>(getpid() ^ time(nullptr)));
  InstallDir dir = InstallDir::Required();
  home = dir.dir();
  // Held for the life of the process: two replicas never share a registry.
  static int lock_fd = -1;
  String refused;
  if (lock_fd < 0 &&
      JournaledStore::LockRegistry(dir.Data(), lock_fd, refused) <
          0)
    FATAL(refused.Chars(), nullptr, 0);
  regstats.link.replica = 1;
  regstats.link.disconnected_since = static_cast<long long>(time(nullptr));
  RegConnection::SetReadOnly(1);
  RegConnection::SetStatsDatabase(dir.Data());
  RegConnection::SetTree(&served);
  ServeKept();
  Say("Retrieving data ...\n");
  state = waiting;
  due_ms = Time::MonotonicMs();
}

void Replicator::ServeKept() {
  Node* kept = new Node(ConstString(""), Node::branch, Node::text);
  PersistentSlaveData settler;
  String error;
  long records = settler.LoadKept(kept, error);
  if (records <= 0) {
    FreeTree(kept);
    if (records < 0) {
      String text("Warning: the registry database of an earlier run cannot "
                  "be read (");
      text += error;
      text += "); nothing is served until the master's is downloaded\n";
      Say(text.Chars());
    }
    return;
  }
  download.SetRoot(kept);
  download.SetKeptRevision(settler.Revision());
  // A history kept at a clean stop ends at this very revision, after whole
  // revisions of the master's lineage it names: the first link resumes.
  RegistryId kept_lineage;
  if (TakeKeptHistory(InstallDir(settler.Home()), settler.mark.id,
                      settler.Revision(), kept_lineage) == 1 &&
      kept_lineage.Known()) {
    lineage = kept_lineage;
    resumable = 1;
  }
  // Its records are in the registry database, which no link writes yet.
  Replace(nullptr);
  Say("Serving the registry kept by an earlier run until the master "
      "registry is reached\n");
  first = 0;
  if (ready != nullptr) ready();
}

int Replicator::Prepare() {
  long long now = Time::MonotonicMs();
  if (state == waiting && now >= due_ms) Connect();
  if (state == connecting && now >= due_ms)
    AttemptFailed("no answer to the connect within the time allowed");
  if (state == handshaking && now >= due_ms)
    AttemptFailed("no TLS handshake within the time allowed");
  if (state != waiting && state != connecting && state != handshaking)
    return 60000;
  long long left = due_ms - Time::MonotonicMs();
  return left < 0 ? 0 : static_cast<int>(left > 60000 ? 60000 : left);
}

void Replicator::Connect() {
  if (link.GetFD() >= 0) link.Close();
  if (link.NonBlock() < 0 || link.Connect(master, port) < 0) {
    AttemptFailed(strerror(errno));
    return;
  }
  state = connecting;
  due_ms = Time::MonotonicMs() + connect_bound * 1000;
  // A refused connect shows as an error without write readiness.
  mx->Register(link.GetFD(), IOMultiplexer::event_write, this);
  mx->Register(link.GetFD(), IOMultiplexer::event_except, this);
}

void Replicator::Except() {
  if (state == connecting || state == handshaking) {
    AttemptFailed(LinkFailure());
    return;
  }
  LinkEnded();
}

void Replicator::Write() {
  if (state == handshaking) {
    Shake();
    return;
  }
  if (state != connecting) return;
  mx->Register(link.GetFD(), IOMultiplexer::event_write, nullptr);
  mx->Register(link.GetFD(), IOMultiplexer::event_except, nullptr);
  if (!link.IsConnected()) {
    AttemptFailed(LinkFailure());
    return;
  }
  Probe(link.GetFD());
  if (!link.Encrypted()) {
    SendRequest();
    return;
  }
  // Nothing goes to a master, nor is believed from it, before its
  // certificate is: the handshake first, within the connect's time.
  String address;
  master.GetLong(address);
  link.ExpectPeer(address);
  state = handshaking;
  mx->Register(link.GetFD(), IOMultiplexer::event_except, this);
  Shake();
}

void Replicator::Shake() {
  int done = link.Handshake();
  if (done < 0) {
    AttemptFailed("TLS with the master failed: " + link.Why());
    return;
  }
  Boolean write = done == 0 && link.WantsWrite();
  Boolean read = done == 0 && !write;
  mx->Register(link.GetFD(), IOMultiplexer::event_write,
               write ? this : nullptr);
  mx->Register(link.GetFD(), IOMultiplexer::event_read, read ? this : nullptr);
  if (done == 0) return;
  mx->Register(link.GetFD(), IOMultiplexer::event_except, nullptr);
  SendRequest();
}

void Replicator::SendRequest() {
  download.SetRoot(new Node(ConstString(""), Node::branch, Node::text));
  delete stream;
  stream = new SlaveStream(download);
  String request = ReplicationRequest(
      home, *stream, listening_port,
      resumable && served.Root() != nullptr ? lineage : RegistryId(),
      served.Revision());
  // A few dozen bytes into an empty socket buffer go whole.
  if (link.Write(request) != static_cast<int>(request.Len())) {
    FreeTree(download.Root());
    download.SetRoot(nullptr);
    AttemptFailed("the connection ended before the request was sent");
    return;
  }
  Say("Connected to master registry, retrieving data ...\n");
  loaded = new PersistentSlaveData;
  // The fresh tree writes into the temporary database only. The served
  // tree changes nothing while the download runs: its database was settled
  // and closed when its link ended, and its clients may only read.
  download.SetStore(loaded);
  loaded->StartLoad();
  state = downloading;
  mx->Register(link.GetFD(), IOMultiplexer::event_read, this);
}

void Replicator::Read() {
  if (state == handshaking) {
    Shake();
    return;
  }
  // A pass takes at most reads_per_pass reads from the master, so that a
  // long download leaves the clients their turn between pieces. What TLS
  // decrypted and holds beyond them is taken too: no readiness would
  // announce it.
  for (int i = 0; i < reads_per_pass || link.BufferedInData() > 0; i++) {
    unsigned had = stream->Input().Len();
    if (link.ReadString(stream->Input(), read_size) < 0) {
      // What arrived whole before the end still counts.
      Apply();
      LinkEnded();
      return;
    }
    if (stream->Input().Len() == had) break;
  }
  Apply();
}

void Replicator::Apply() {
  String error;
  if (state == downloading) {
    int applied = stream->Apply(error);
    if (applied == SlaveStream::not_the_master) {
      // Whatever answers there may be gone next time; nothing it sent is
      // believed, and the served tree stays as it was.
      LinkEnded(error.Chars());
      return;
    }
    if (applied < 0) FATAL(error.Chars(), nullptr, 0);
    if (stream->Reply().Len() > 0) {
      // A proof of a few dozen bytes into a socket that sent nothing else.
      if (link.Write(stream->Reply()) !=
          static_cast<int>(stream->Reply().Len())) {
        LinkEnded("the connection ended before the proof was sent");
        return;
      }
      stream->Reply().Left(0);
    }
    if (!stream->DumpDone()) return;
    if (stream->Resumed())
      ResumeInPlace();
    else
      PutDownloadInPlace();
  }
  if (state != following) return;
  if (stream->Apply(error) < 0) {
    // The lines before it stay applied and written.
    store->WriteChanges();
    FATAL(error.Chars(), nullptr, 0);
  }
}

void Replicator::PutDownloadInPlace() {
  loaded->tree = download.Root();
  loaded->FinishLoad();
  store = loaded;
  loaded = nullptr;
  Replace(store);
  // The history of this tree starts with the download: its watchers
  // watch afresh (replaced), and resume within it.
  history.Start(served.Revision());
  regstats.link.downloads++;
  Following();
  Say("Registry download completed, awaiting updates in background\n");
  FirstServed();
}

// The served tree stays, and so do its watchers and its history: the
// changes that come are the ones it lacks, in order.
void Replicator::ResumeInPlace() {
  if (stream->ResumedFrom() != served.Revision()) {
    resumable = 0;
    LinkEnded("the master resumed from another revision than asked");
    return;
  }
  DiscardDownload();
  String error;
  store = new PersistentSlaveData;
  if (store->Reopen(served.Root(), served.Revision(), error) < 0) {
    delete store;
    store = nullptr;
    lineage = RegistryId();  // so the link that ends is not resumed
    state = following;       // nothing to throw away: the served tree stays
    String why("the registry database cannot take updates (" + error +
               "), so the next link downloads");
    Say(("Warning: " + why + "\n").Chars());
    LinkEnded(why.Chars());
    return;
  }
  served.SetStore(store);
  regstats.link.resumes++;
  Following();
  char line[96];
  snprintf(line, sizeof line,
           "Resumed from revision %llu without a download, awaiting updates "
           "in background\n",
           static_cast<unsigned long long>(stream->ResumedFrom()));
  Say(line);
  FirstServed();
}

void Replicator::Following() {
  stream->Retarget(served);
  stream->Forward(ForwardLine);
  stream->ForwardRevisions([](uint64_t n) { fanout.Revision(n); });
  lineage = stream->Lineage();
  confirmed = 0;
  unconfirmed.Left(0);
  state = following;
  said = 0;
  step_ms = first_pause_ms;
  regstats.link.connected = 1;
  regstats.link.disconnected_since = 0;
}

// Said before the process detaches (ready), so that the starting command's
// output tells it.
void Replicator::FirstServed() {
  if (!first) return;
  first = 0;
  if (ready != nullptr) ready();
}

void Replicator::Replace(PersistentSlaveData* with) {
  download.SetStore(with);
  served.Swap(download);
  // Requests see the new root from here; the display answers kept for the
  // old one go with it.
  RegConnection::SetTree(&served);
  admission.GetAccessControl(served.Root());
  if (replaced != nullptr) replaced();
  FreeTree(download.Root());
  download.SetRoot(nullptr);
  download.SetStore(nullptr);
}

void Replicator::DiscardDownload() {
  loaded->Discard();
  delete loaded;
  loaded = nullptr;
  download.SetStore(nullptr);
  FreeTree(download.Root());
  download.SetRoot(nullptr);
}

void Replicator::LinkEnded(const char* why) {
  mx->Register(link.GetFD(), IOMultiplexer::event_read, nullptr);
  mx->Register(link.GetFD(), IOMultiplexer::event_except, nullptr);
  link.Close();
  if (state == downloading) {
    DiscardDownload();
    // Each connection was said, and so is its end.
    if (why != nullptr) {
      regstats.link.connect_failures++;
      Say((String("Warning: ") + why +
           "; the registry is kept as it was, waiting to retry\n")
              .Chars());
    } else {
      Say("Warning: the download from the master registry was cut off; "
          "the registry is kept as it was, waiting to retry\n");
    }
    said = 2;
    Pause();
    return;
  }
  // Every line applied is in the journal, which stays for the next start;
  // the next link resumes from it, or downloads. The tree goes on being
  // served as it is, at the revision it reached.
  resumable = stream->Whole() && lineage.Known();
  if (store != nullptr) {
    served.SetKeptRevision(store->Revision());
    served.SetStore(nullptr);
    store->CloseJournal();
    delete store;
    store = nullptr;
  }
  regstats.link.connected = 0;
  regstats.link.disconnected_since = static_cast<long long>(time(nullptr));
  Say("Warning: Background read failure from master registry: the "
      "registry is kept as it is, reconnecting\n");
  state = waiting;
  due_ms = Time::MonotonicMs();
}

// Why the connect under way on the link failed, as the socket reports it.
String Replicator::LinkFailure() {
  int code = 0;
  socklen_t length = sizeof code;
  if (getsockopt(link.GetFD(), SOL_SOCKET, SO_ERROR, &code, &length) == 0 &&
      code != 0)
    return String(strerror(code));
  return String("the connection was lost as it was made");
}

void Replicator::AttemptFailed(const String& why) {
  if (link.GetFD() >= 0) {
    mx->Register(link.GetFD(), IOMultiplexer::event_read, nullptr);
    mx->Register(link.GetFD(), IOMultiplexer::event_write, nullptr);
    mx->Register(link.GetFD(), IOMultiplexer::event_except, nullptr);
    link.Close();
  }
  regstats.link.connect_failures++;
  // A run of failures for one reason is said once; a new reason is news.
  if (said != 1 || !(why == failure)) {
    String text("Warning: cannot connect to master registry (");
    text += why;
    text += "), waiting to retry\n";
    Say(text.Chars());
    said = 1;
    failure = why;
  }
  Pause();
}

// Each pause is drawn within a fifth of its step either way.
void Replicator::Pause() {
  int spread = step_ms / 5;
  int ms = step_ms - spread + static_cast<int>(random() % (2 * spread + 1));
  step_ms = step_ms * 2 > last_pause_ms ? last_pause_ms : step_ms * 2;
  state = waiting;
  due_ms = Time::MonotonicMs() + ms;
}

// The revision the journal holds once the pass's changes are committed
// goes to a master that asked for confirmations ("ack REV"): one that waits
// for replicas (-S) answers the change once enough confirmed it. Only such
// a master is sent any: a master that is not reading what the link brings
// would close it with bytes unread, a reset that could throw away the end
// of its stream before this side read it.
void Replicator::Commit() {
  if (store == nullptr) return;
  store->CommitChanges();
  if (state != following || !stream->Confirms()) return;
  // Only the latest counts; a line under way goes whole first.
  if (unconfirmed.Len() == 0 && store->Revision() > confirmed) {
    confirmed = store->Revision();
    char line[32];
    snprintf(line, sizeof line, "ack %llu\n",
             static_cast<unsigned long long>(confirmed));
    unconfirmed = line;
  }
  if (unconfirmed.Len() == 0) return;
  // A few bytes on a link that carries nothing else this way: the socket
  // takes them whole but when the master reads nothing, and a failed link
  // shows on its read side.
  int sent = link.Write(unconfirmed);
  if (sent > 0) unconfirmed.Skip(static_cast<unsigned>(sent));
}

void Replicator::WriteChanges() {
  if (store != nullptr) store->WriteChanges();
}

void Replicator::Stop() {
  if (link.GetFD() >= 0) {
    mx->Register(link.GetFD(), IOMultiplexer::event_read, nullptr);
    mx->Register(link.GetFD(), IOMultiplexer::event_write, nullptr);
    mx->Register(link.GetFD(), IOMultiplexer::event_except, nullptr);
    link.Close();
  }
  if (loaded != nullptr) {
    loaded->Discard();
    delete loaded;
    loaded = nullptr;
  }
  // A clean stop leaves the database alone as the registry.
  served.SetStore(nullptr);
  download.SetStore(nullptr);
  if (store != nullptr) {
    store->StopJournal();
    // The lineage goes with it only when the tree ends with a whole
    // revision of it.
    Boolean whole = stream != nullptr && stream->Whole() && state == following;
    KeepHistory(InstallDir(store->Home()), store->mark.id, store->Revision(),
                whole ? lineage : RegistryId());
  }
  delete store;
  store = nullptr;
}
