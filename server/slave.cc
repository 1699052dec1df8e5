#include "server/slave.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include "client/registry.h"
#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"
#include "ntypes/process.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/regdata.h"

// How the replicator reaches its master: attempts, and seconds between them
// (also the bound on each connect).
static const int connect_attempts = 10;
static const int connect_pause = 10;
// Bytes per read from the master.
static const int read_size = 4095;

// ---------------------------------------------------------------------------
// PersistentSlaveData

PersistentSlaveData::PersistentSlaveData() {}

PersistentSlaveData::~PersistentSlaveData() {}

void PersistentSlaveData::StartLoad() {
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
  SettleExisting();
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
    : root(tree), scanned(0), dumpdone(0), started(0) {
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

// Makes the link a connection to the master, trying a few times with a
// pause, since a replicator may well start before its master.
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

static void ConnectMaster(Socket& link, IPAddr master, int port,
                          const String& request) {
  for (int attempt = 1;; attempt++) {
    if (link.GetFD() >= 0) link.Close();
    if (link.NonBlock() == 0 && link.Connect(master, port) == 0 &&
        Wait(link, wait_write, connect_pause, 0) == 1 && link.IsConnected()) {
      break;
    }
    Say("Warning: cannot connect to master registry, waiting to retry\n");
    nsleep(connect_pause, 0);
    if (attempt == connect_attempts) {
      FATAL("Unable to connect to master registry", nullptr, 0);
    }
  }
  if (link.Block() < 0 || link.Write(request) < 0) {
    FATAL("Unable to communicate with master registry", nullptr, 0);
  }
}

static void ReceiveDump(Socket& link, SlaveStream& stream) {
  String error;
  while (!stream.DumpDone()) {
    if (link.ReadString(stream.Input(), read_size) < 0) {
      FATAL("Read failure from master registry", nullptr, 0);
    }
    if (stream.Apply(error) < 0) FATAL(error.Chars(), nullptr, 0);
  }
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

// Applies update lines for as long as the master is there. A read fails when
// the master closes the link, which ends the replicator.
static void FollowMaster(Socket& link, SlaveStream& stream,
                         PersistentSlaveData& store) {
  String error;
  for (;;) {
    int rc = stream.Apply(error);
    store.Sync();
    if (rc < 0) FATAL(error.Chars(), nullptr, 0);
    do {
      if (link.ReadString(stream.Input(), read_size) < 0) {
        FATAL("Background read failure from master registry", nullptr, 0);
      }
    } while (!stream.LineWaiting());
  }
}

void Slave(IPAddr master, int port, Boolean detach) {
  String dotted;
  master.GetLong(dotted);
  printf("Starting as registry slave, master is %s:%d\n", dotted.Chars(),
         port);
  fflush(stdout);

  // The replicated tree and its store live as long as the process.
  Node* slaveroot = new Node(ConstString(""), Node::branch, Node::text);
  PersistentSlaveData* store = new PersistentSlaveData;
  pdata = store;
  Say("Retrieving data ...\n");
  store->StartLoad();

  SlaveStream* stream = new SlaveStream(slaveroot);
  String request = ReplicationRequest(store->Home(), *stream);
  Socket* link = new Socket(Socket::proto_tcp, -1);
  ConnectMaster(*link, master, port, request);
  ReceiveDump(*link, *stream);
  store->FinishLoad();
  Say("Registry download completed, awaiting updates in background\n");

  if (detach) ProcessDetach1();
  WritePidFile(store->Home());
  if (detach) ProcessDetach2();

  FollowMaster(*link, *stream, *store);
}
