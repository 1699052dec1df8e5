#include "server/slave.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "client/registry.h"
#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"
#include "ntypes/process.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/regdata.h"

// How long one connect to the master may take, in seconds.
static const int connect_bound = 10;
// The pause between attempts to reach the master: it starts at
// first_pause_ms, doubles after each failed attempt up to last_pause_ms,
// and goes back to the start once a download is complete. Each pause is
// drawn within a fifth of its value either way, so that the replicas of a
// master that restarts do not all come back in the same instant.
static const int first_pause_ms = 1000;
static const int last_pause_ms = 30000;
// Bytes per read from the master.
static const int read_size = 4095;

// ---------------------------------------------------------------------------
// PersistentSlaveData

PersistentSlaveData::PersistentSlaveData() {}

PersistentSlaveData::~PersistentSlaveData() {}

void PersistentSlaveData::StartLoad(Boolean settle) {
  home = Registry::GetHome(1);
  if (home.Len() == 0) {
    FATAL("Cannot locate the directory where Norv applications are "
          "installed.  Try setting $NORVHOME",
          nullptr, 0);
  }
  tmppath = home;
  tmppath += "/etc/reg.data.tmp";
  path = home;
  path += "/etc/reg.data";
  if (settle) SettleExisting();
  unlink(tmppath.Chars());
  db = new DBM;
  // No journal and no flushes: a download that fails halfway is thrown
  // away, and FinishLoad flushes the whole of one that succeeds.
  if (db->Open(tmppath, DBM::ReadWriteCreate, 1) < 0) {
    FATAL("Unable to create temporary registry", nullptr, 0);
  }
  db->SetFatalHandler(StopOnWriteFailure);
}

void PersistentSlaveData::SettleExisting() {
  struct stat info;
  if (stat(path.Chars(), &info) != 0) {
    // A journal without its database belongs to nothing that is left.
    unlink(JournalPath(path).Chars());
    return;
  }
  db = new DBM;
  if (db->Open(path, DBM::ReadWrite, 1) < 0) {
    String message("Unable to open the registry database ");
    message += path;
    message += " to apply its change journal: ";
    message += db->GetError();
    FATAL(message.Chars(), nullptr, 0);
  }
  String backup, error;
  unsigned long kept = 0, lost = 0;
  if (db->NeedsRecovery()) db->Recover(backup, kept, lost);
  if (StartJournal(error) < 0) FATAL(error.Chars(), nullptr, 0);
  StopJournal();
  delete db;
  db = nullptr;
}

void PersistentSlaveData::FinishLoad() {
  if (db->Sync() < 0) StopOnWriteFailure(*db);
  delete db;
  db = nullptr;
  if (rename(tmppath.Chars(), path.Chars()) < 0) {
    String message("Unable to perform atomic registry update");
    message += nerror(errno);
    FATAL(message.Chars(), nullptr, 0);
  }
  db = new DBM;
  if (db->Open(path, DBM::ReadWrite, 1) < 0) {
    FATAL("Unable to open permanent registry", nullptr, 0);
  }
  db->SetFatalHandler(StopOnWriteFailure);
  String error;
  if (StartJournal(error) < 0) FATAL(error.Chars(), nullptr, 0);
}

void PersistentSlaveData::Discard() {
  delete db;
  db = nullptr;
  unlink(tmppath.Chars());
}

String PersistentSlaveData::GetNode(const StringBase& key) {
  ASSERT(db != nullptr, "slave");
  return JournaledStore::GetNode(key);
}

void PersistentSlaveData::DeleteNode(const StringBase& key) {
  ASSERT(db != nullptr, "slave");
  JournaledStore::DeleteNode(key);
}

void PersistentSlaveData::SaveNode(const StringBase& key,
                                   const StringBase& record) {
  ASSERT(db != nullptr, "slave");
  JournaledStore::SaveNode(key, record);
}

void PersistentSlaveData::Sync() {
  ASSERT(db != nullptr, "slave");
  WriteChanges();
}

// ---------------------------------------------------------------------------
// Waiting on the link

int Wait(Socket& socket, waitevent event, int seconds, int microseconds) {
  struct pollfd watch;
  watch.fd = socket.GetFD();
  watch.events = event == wait_read ? POLLIN : POLLOUT;
  watch.revents = 0;
  int timeout = seconds * 1000 + microseconds / 1000;
  int ready;
  do {
    ready = poll(&watch, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    String message("Select error ");
    message.AppendInt(errno, 0, ' ');
    FATAL(message.Chars(), nullptr, 0);
  }
  if (ready == 0) return 0;
  // An error (a refused connect reports one) is the exceptional condition.
  // A hang-up alone is not: the end of the stream is readable, and the read
  // reports it.
  if (watch.revents & (POLLERR | POLLNVAL)) return 0;
  return (watch.revents & watch.events) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Applying lines

static int Failed(const StringBase& line, int code, String& error) {
  error = line;
  error += " failed, : ";
  error.AppendInt(code, 0, ' ');
  return -1;
}

static int ApplyAdd(Node* root, ConstString rest, const StringBase& line,
                    String& error) {
  ConstString word, type, key;
  rest.ChopWord(word, 1 /* quotes */);
  rest.ChopWord(type, 1 /* quotes */);
  rest.ChopWord(key, 1 /* quotes */);
  // A type the master cannot have sent: refuse the line as the tree would
  // refuse a bad key, rather than let str2type end the process without the
  // line in the message.
  if (!isvalidtype(type)) return Failed(line, result_invalid_key, error);
  String value(rest);
  value.PemDecode();
  int added = root->Add(key, Node::value, str2type(type));
  int rc = added;
  if (added == result_ok || added == result_exists) rc = root->Set(key, value);
  if (rc == result_ok) return 0;
  // The replicator stops on this line: its database must end as it was
  // after the last line that applied, without the half-made value.
  if (added == result_ok) {
    Node* made = root->Find(key);
    if (made != nullptr) made->Delete();
  }
  return Failed(line, rc, error);
}

static int ApplySet(Node* root, ConstString rest, const StringBase& line,
                    String& error) {
  ConstString word, key;
  rest.ChopWord(word, 1 /* quotes */);
  rest.ChopWord(key, 1 /* quotes */);
  String value(rest);
  value.PemDecode();
  int rc = root->Set(key, value);
  return rc == result_ok ? 0 : Failed(line, rc, error);
}

static int ApplyBranch(Node* root, ConstString rest, const StringBase& line,
                       String& error) {
  ConstString word;
  rest.ChopWord(word, 1 /* quotes */);
  int rc = root->Add(rest, Node::branch, Node::text);
  return rc == result_ok ? 0 : Failed(line, rc, error);
}

static int ApplyDel(Node* root, ConstString rest, const StringBase& line,
                    String& error) {
  ConstString word;
  rest.ChopWord(word, 1 /* quotes */);
  Node* node = root->Find(rest);
  if (node == nullptr) {
    error = line;
    error += " failed, key not found";
    return -1;
  }
  // The root cannot go; a master never asks for it.
  if (node == root) return Failed(line, result_invalid_key, error);
  node->Delete();
  return 0;
}

static int ApplyAccess(Node* root, ConstString rest, const StringBase& line,
                       String& error) {
  ConstString word, key;
  rest.ChopWord(word, 1 /* quotes */);
  rest.ChopWord(key, 1 /* quotes */);
  int rc = root->SetAccess(key, rest);
  return rc == result_ok ? 0 : Failed(line, rc, error);
}

int SlaveApplyLine(Node* root, const StringBase& line, String& error) {
  ConstString rest(line);
  if (line.StartsWith(ConstString(slavecmd::add))) {
    return ApplyAdd(root, rest, line, error);
  }
  if (line.StartsWith(ConstString(slavecmd::set))) {
    return ApplySet(root, rest, line, error);
  }
  if (line.StartsWith(ConstString(slavecmd::branch))) {
    return ApplyBranch(root, rest, line, error);
  }
  if (line.StartsWith(ConstString(slavecmd::del))) {
    return ApplyDel(root, rest, line, error);
  }
  if (line.StartsWith(ConstString(slavecmd::access))) {
    return ApplyAccess(root, rest, line, error);
  }
  error = "Unknown slave command in line : ";
  error += line;
  return -1;
}

// ---------------------------------------------------------------------------
// The stream

SlaveStream::SlaveStream(Node* tree)
    : root(tree), scanned(0), dumpdone(0), started(0), refused(0) {
  refusal = "Master registry refused replication: list this host's "
            "address in the value ";
  refusal += reg_allow_slaves_key;
  refusal += " on the master";
}

Boolean SlaveStream::LineWaiting() {
  if (scanned > input.Len()) scanned = 0;
  if (memchr(input.TouChars() + scanned, '\n', input.Len() - scanned))
    return 1;
  scanned = input.Len();
  return input.Len() > line_limit;
}

int SlaveStream::Apply(String& error) {
  ConstString line;
  while (LineWaiting()) {
    if (input.StreamedChopLine(line, '\n') != 0) {
      error = "A line from the master registry is longer than ";
      error.AppendInt(static_cast<int>(line_limit), 0, ' ');
      error += " bytes";
      return -1;
    }
    scanned = 0;
    if (!dumpdone && line.Len() == 0) {
      // The end of the dump. What follows is the update stream, which goes
      // into the database that the download puts in place.
      dumpdone = 1;
      return 0;
    }
    if (!dumpdone && !started && line == ConstString("6")) {
      error = refusal;
      refused = 1;
      return -1;
    }
    started = 1;
    // The line points into input, which nothing appends to until Apply
    // returns.
    if (SlaveApplyLine(root, line, error) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The replicator

static void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// What the replicator presents: "admin" and the digest on the first line of
// its own <home>/etc/reg.admin, which must be as private as the master's.
// Without that file it asks without credentials. Sets what a refusal is to
// say, which depends on what was asked with. Fatal when the file is there
// but unusable.
static String ReplicationRequest(const String& home, SlaveStream& stream) {
  String path = home + "/etc/reg.admin";
  String digest, error;
  int found = RegData::ReadAdminFile(path, digest, error);
  if (found < 0) FATAL(error.Chars(), nullptr, 0);
  String request(regcmd::slave);
  String refusal("Master registry refused replication");
  if (found == 0) {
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
    request += " ";
    request += reg_admin_user;
    request += " ";
    request += digest;
    refusal += " to this host as admin: either " + path +
               " does not hold the master administrator's password digest "
               "(write it with regctl -o " + path +
               " digest), or the value ";
    refusal += reg_allow_slaves_key;
    refusal += " on the master does not admit this host's address (while it "
               "is empty, only 127.0.0.1 may replicate)";
  }
  stream.ExplainRefusal(refusal);
  request += "\n";
  return request;
}

// Makes the link a connection to the master and sends the request.
// Answers 0, or -1 when the master cannot be reached or the request cannot
// be sent: the caller tries again later.
static int ConnectMaster(Socket& link, IPAddr master, int port,
                         const String& request) {
  if (link.GetFD() >= 0) link.Close();
  if (link.NonBlock() == 0 && link.Connect(master, port) == 0 &&
      Wait(link, wait_write, connect_bound, 0) == 1 && link.IsConnected() &&
      link.Block() >= 0 && link.Write(request) >= 0) {
    return 0;
  }
  link.Close();
  return -1;
}

// Applies the dump as it arrives. Answers 0 once the dump is complete, or
// -1 when the link ended or failed before its end. A refusal and a line
// that does not apply are fatal: asking again cannot mend them.
static int ReceiveDump(Socket& link, SlaveStream& stream) {
  String error;
  while (!stream.DumpDone()) {
    if (link.ReadString(stream.Input(), read_size) < 0) return -1;
    if (stream.Apply(error) < 0) FATAL(error.Chars(), nullptr, 0);
  }
  return 0;
}

static void WritePidFile(const String& home) {
  String pidpath(home);
  pidpath += "/etc/reg.pid";
  DiskFile file;
  if (file.Open(pidpath, DiskFile::mode_write) < 0) {
    String message("Unable to create PID file ");
    message += pidpath;
    message += ": ";
    message += nerror(errno);
    FATAL(message.Chars(), nullptr, 0);
  }
  String pid;
  pid.AppendInt(getpid(), 0, ' ');
  file.Write(pid);
  file.Close();
}

// Holds back the signals that stop the replicator (it keeps their default
// action) while it writes its database: killed half way through a
// checkpoint, the file would hold part of the changes and a header that
// does not describe them. Held, such a signal ends the process as soon as
// the database is whole again, with its journal emptied or still full.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &before);
  }
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }

 private:
  sigset_t before;
};

// Applies update lines for as long as the master is there, and returns
// when the link ends or fails, with every line that arrived whole applied
// and written. A line that does not apply is fatal: the tree would no
// longer follow the master's.
static void FollowMaster(Socket& link, SlaveStream& stream,
                         PersistentSlaveData& store) {
  String error;
  for (;;) {
    int rc = stream.Apply(error);
    {
      StopSignalsHeld held;
      store.Sync();
    }
    if (rc < 0) FATAL(error.Chars(), nullptr, 0);
    do {
      if (link.ReadString(stream.Input(), read_size) < 0) return;
    } while (!stream.LineWaiting());
  }
}

// Frees a tree the replicator made with new. Writes nothing: the records
// stay in whichever database holds them.
static void FreeTree(Node* root) {
  if (root == nullptr) return;
  root->FreeSubtree();
  delete root;
}

// The pause before the next attempt, for the current step of the backoff.
static void PauseBeforeRetry(int step_ms) {
  int spread = step_ms / 5;
  int ms = step_ms - spread + static_cast<int>(random() % (2 * spread + 1));
  nsleep(ms / 1000, (ms % 1000) * 1000);
}

// One attempt at a download. On success the fresh tree is the one in
// place: its store (`loaded`) has renamed the downloaded database over the
// registry database and holds it open with its journal, and `link` is
// there for the update lines. On failure the registry database is as it
// was, the partial download is thrown away with its tree, and pdata is
// left pointing at no store. `connected` tells whether the master was
// reached at all; the temporary database is made only once it was.
static int Download(IPAddr master, int port, const String& home,
                    Boolean first, Socket& link, SlaveStream*& stream,
                    Node*& fresh, PersistentSlaveData*& loaded,
                    Boolean& connected) {
  fresh = new Node(ConstString(""), Node::branch, Node::text);
  delete stream;
  stream = new SlaveStream(fresh);
  String request = ReplicationRequest(home, *stream);
  connected = 0;
  if (ConnectMaster(link, master, port, request) == 0) {
    connected = 1;
    Say("Connected to master registry, retrieving data ...\n");
    loaded = new PersistentSlaveData;
    // The partial tree writes into the temporary database only; nothing
    // else changes the tree that is in place while this runs. The registry
    // database was settled when the last link ended, and is not opened
    // again until a complete download replaces it.
    pdata = loaded;
    loaded->StartLoad(first);
    if (ReceiveDump(link, *stream) == 0) {
      StopSignalsHeld held;
      loaded->FinishLoad();
      return 0;
    }
    loaded->Discard();
    delete loaded;
    loaded = nullptr;
  }
  link.Close();
  pdata = nullptr;
  FreeTree(fresh);
  fresh = nullptr;
  return -1;
}

void Slave(IPAddr master, int port, Boolean detach) {
  String dotted;
  master.GetLong(dotted);
  printf("Starting as registry slave, master is %s:%d\n", dotted.Chars(),
         port);
  fflush(stdout);
  srandom(static_cast<unsigned>(getpid() ^ time(nullptr)));
  String home = Registry::GetHome(1);
  if (home.Len() == 0) {
    FATAL("Cannot locate the directory where Norv applications are "
          "installed.  Try setting $NORVHOME",
          nullptr, 0);
  }

  // The tree in place and its store, which holds the registry database
  // open while the master is there. Between connections the store is
  // closed with its journal settled, and the tree stays as it was until a
  // complete download takes its place.
  Node* root = nullptr;
  PersistentSlaveData* store = nullptr;
  SlaveStream* stream = nullptr;
  Socket link(Socket::proto_tcp, -1);
  Boolean first = 1;
  int step_ms = first_pause_ms;
  // What was last said about the link, so that each change is said once and
  // a run of failed attempts to reach the master is said once: 0 nothing
  // yet or a download complete, 1 the master cannot be reached, 2 a
  // download was cut off.
  int said = 0;

  Say("Retrieving data ...\n");
  for (;;) {
    Node* fresh = nullptr;
    PersistentSlaveData* loaded = nullptr;
    Boolean connected = 0;
    if (Download(master, port, home, first, link, stream, fresh, loaded,
                 connected) < 0) {
      if (!connected && said != 1) {
        Say("Warning: cannot connect to master registry, waiting to "
            "retry\n");
        said = 1;
      } else if (connected) {
        // Each connection was said, and so is its end.
        Say("Warning: the download from the master registry was cut off; "
            "the registry is kept as it was, waiting to retry\n");
        said = 2;
      }
      PauseBeforeRetry(step_ms);
      step_ms = step_ms * 2 > last_pause_ms ? last_pause_ms : step_ms * 2;
      continue;
    }
    // The download is complete and in place: the previous tree, whose
    // store was closed when its link ended, goes.
    FreeTree(root);
    root = fresh;
    store = loaded;
    said = 0;
    step_ms = first_pause_ms;
    Say("Registry download completed, awaiting updates in background\n");
    if (first) {
      if (detach) ProcessDetach1();
      WritePidFile(store->Home());
      if (detach) ProcessDetach2();
      first = 0;
    }

    FollowMaster(link, *stream, *store);
    link.Close();
    // Every line applied is in the journal; the checkpoint of the close
    // puts them into the database, so that the next download's rename
    // replaces a settled file and no journal is left behind for it.
    pdata = nullptr;
    {
      StopSignalsHeld held;
      delete store;
    }
    store = nullptr;
    Say("Warning: Background read failure from master registry: the "
        "registry is kept as it is, reconnecting\n");
  }
}
