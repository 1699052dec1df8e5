// The master's side of replication: the "slave" request, which sends the
// whole tree to a peer and makes its connection a member of slaveset, and
// the update lines that every successful change sends to the members. The
// stream itself is described in proto/slaveproto.h.
//
// Nothing towards a slave is written inside a request: the dump pieces and
// the update lines go into the member's queue, and the loop sends them as
// the socket takes them, so a slave that reads slowly, or not at all, holds
// nobody but itself. The set admits a slave together with the start of its
// dump, and the walk decides for every later change whether its line must
// follow (server/replication/dumpwalk.h), so no change is lost or applied twice however
// long the dump takes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/serving/admission.h"
#include "server/serving/connectionlimits.h"
#include "server/replication/dumpwalk.h"
#include "server/daemon/daemonlog.h"
#include "server/serving/regconnection.h"
#include "server/daemon/reglog.h"

namespace {

// A piece of a dump: at most this many nodes, and it ends after the node
// that takes it past dump_piece_bytes. At about a microsecond a node, a
// piece holds other clients for a few milliseconds at most.
const unsigned dump_piece_nodes = 8192;
const unsigned dump_piece_bytes = 1u << 20;
// The next piece is rendered once the member's queue holds less than this:
// a slow replica has at most about two pieces of its dump in memory.
const unsigned long dump_low_water = 1ul << 20;

}  // namespace

// A master serves a few slaves; the set grows when more come.
static const int first_slave_slots = 13;
PtrSet slaveset(first_slave_slots);

// Why a peer may not replicate, or null when it may. Whoever holds the
// dump holds every user's digest, which is as good as every password: the
// request needs the administrator's credentials and an admitted address,
// or, without credentials, an address that the administrator listed.
const char* RegConnection::ReplicationRefusal(Node* root) {
  if (sock == nullptr) return "no peer address";
  Boolean bare = line.ChopWord(user, 1 /* quotes */) != 0;
  if (bare)
    return Admission::MayReplicate(root, sock->address, 0)
               ? nullptr
               : "no credentials, and the address is not listed in "
                 "conf!reg!allow!slaves";
  line.ChopWord(password, 1 /* quotes */);
  if (!CheckCredentials()) return "bad credentials";
  if (user != reg_admin_user) return "not the administrator";
  if (!Admission::MayReplicate(root, sock->address, 1))
    return "the address is not admitted by conf!reg!allow!slaves";
  return nullptr;
}

void RegConnection::Slave() {
  REG_LOG(ConstString("slave:\n"));
  Node* root = Tree()->Find(ConstString(reg_root_key));
  if (root == nullptr) {
    result = result_not_found;
    return;
  }
  if (const char* refusal = ReplicationRefusal(root)) {
    String peer;
    if (sock != nullptr) peer = sock->address.GetLong();
    String reason(peer);
    reason.Append2(ConstString(": "), ConstString(refusal));
    REG_LOG("slave: refused " + reason + "\n");
    DaemonSay(severity_warning, "refused a replica at " + reason);
    // Said once, then the connection ends.
    result = result_access_denied;
    hangup = 1;
    return;
  }
  // One stream per connection: a second request would start a second dump
  // into the middle of the first.
  if (slaveset.Contains(this)) {
    result = result_invalid_request;
    return;
  }
  // The first piece goes out at the end of this pass (ContinueDumps); the
  // walk has passed nothing yet, so no update line is queued before it.
  dump = new DumpWalk;
  slaveset.Insert(this);
  DaemonSay(severity_notice, "replica " + sock->address.GetLong() +
                                 " joined, after a download of the registry");
}

Boolean RegConnection::DumpsWaiting() {
  int cursor = 0;
  while (void* member = slaveset.Iterate(cursor)) {
    RegConnection* slave = static_cast<RegConnection*>(member);
    if (slave->dump != nullptr && slave->stream.Pending() < dump_low_water)
      return 1;
  }
  return 0;
}

// One piece a pass, for one member, taking turns: with several dumps under
// way a pass costs no more than one piece, and each member gets its turn.
// The turn is a slot of slaveset; a set that grew since starts from its
// first slot again, which at worst gives one member an extra turn.
void RegConnection::ContinueDumps() {
  static int turn = 0;
  for (int round = 0; round < 2; round++) {
    int cursor = turn;
    while (void* member = slaveset.Iterate(cursor)) {
      RegConnection* slave = static_cast<RegConnection*>(member);
      if (slave->dump == nullptr ||
          slave->stream.Pending() >= dump_low_water)
        continue;
      turn = cursor;
      String piece;
      if (slave->dump->Render(Tree(), piece, dump_piece_nodes,
                              dump_piece_bytes)) {
        delete slave->dump;
        slave->dump = nullptr;
      }
      slave->stream.Append(piece);
      slave->QueueAnswer();
      return;
    }
    turn = 0;
  }
}

// The port is the peer's: several replicas may run on one machine. The
// address goes into the name as a label, so that the name holds no blank
// and the stats keep their "name value" shape, which regctl's Prometheus
// form then carries over as a labelled metric.
String RegConnection::QueuedForSlaves(int& count) {
  String lines;
  count = 0;
  int cursor = 0;
  while (void* member = slaveset.Iterate(cursor)) {
    RegConnection* slave = static_cast<RegConnection*>(member);
    struct sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    int port = 0;
    if (getpeername(slave->sock->GetFD(),
                    reinterpret_cast<struct sockaddr*>(&peer), &size) == 0)
      port = ntohs(peer.sin_port);
    lines += "replica_queued_bytes{address=\"";
    lines += slave->sock->address.GetLong();
    lines += ':';
    lines.AppendInt(port, 0, ' ');
    lines += "\"} ";
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%lu\n",
             static_cast<unsigned long>(slave->stream.Pending()));
    lines += bytes;
    count++;
  }
  return lines;
}

Boolean RegConnection::HasSlaves() { return slaveset.Count() > 0; }

unsigned RegConnection::SlaveCount() {
  return static_cast<unsigned>(slaveset.Count());
}

void RegConnection::SendSlaves(const String& text, const StringBase& key,
                               Boolean subtree) {
  SendWatchers(text, key, subtree);
  if (slaveset.Count() == 0) return;
  int cursor = 0;
  while (void* member = slaveset.Iterate(cursor)) {
    RegConnection* slave = static_cast<RegConnection*>(member);
    if (slave->dump != nullptr) {
      if (!slave->dump->Passed(key)) continue;  // the dump will show it
      if (subtree) slave->dump->PassSubtree(key);
    }
    slave->stream.Append(text);
    if (slave->stream.Pending() > connection_limits.replica_bytes) {
      slave->DropFollower();
      continue;
    }
    slave->QueueAnswer();
  }
}

// Out of its set now, so that no later line is queued for it. The
// connection itself ends in SendAnswers: it may be the very connection
// whose request is being served.
void RegConnection::DropFollower() {
  Boolean replica = slaveset.Contains(this);
  String note(replica ? "slave: dropped " : "watch: dropped ");
  note += sock->address.GetLong();
  note += ", ";
  note.AppendInt(static_cast<int>(stream.Pending() >> 10), 0, ' ');
  note += replica ? " KiB waited for it, past the bound of a replica's queue\n"
                  : " KiB of changes waited for it, past the bound of a "
                    "watcher\n";
  REG_LOG(note);
  DaemonSay(severity_warning, String(replica ? "replica " : "watcher ") +
                                  sock->address.GetLong() +
                                  " dropped: its queue passed the bound");
  LeaveSlaves();
  LeaveWatchers();
  stream.Clear();
  delete dump;
  dump = nullptr;
  dropped = 1;
  hangup = 1;
  QueueAnswer();
}

void RegConnection::LeaveSlaves() {
  if (!slaveset.Contains(this)) return;
  slaveset.Remove(this);
  String who = sock != nullptr ? sock->address.GetLong() : String("?");
  DaemonSay(severity_notice, "replica " + who + " left");
}

// --- Update lines ------------------------------------------------------------

// The value as the tree stored it ("yes" for a boolean set to "y"), so that
// a watcher, which applies no type rules of its own, holds what the
// daemon holds.
static ConstString StoredValue(const StringBase& key, const String& sent) {
  Node* n = RegConnection::Tree()->Find(key);
  return n != nullptr ? ConstString(n->Value()) : ConstString(sent);
}

void RegConnection::ReplicateSet() {
  if (!HasListeners()) return;
  String text;
  ChangeLine::AppendValue(text, ChangeLine::set, 0, key,
                          StoredValue(key, value));
  SendSlaves(text, key, 0);
}

// The names as the node holds them, not as the request wrote them: the
// request may separate them by commas or runs of blanks, which the stream
// does not carry.
void RegConnection::ReplicateSetAccess() {
  if (!HasListeners()) return;
  Node* n = Tree()->Find(key);
  String names;
  if (n != nullptr) n->StreamAccessNames(names);
  String text;
  ChangeLine::AppendAccess(text, key, names);
  SendSlaves(text, key, 0);
}

void RegConnection::ReplicateDel() {
  String text;
  ChangeLine::AppendDel(text, key);
  SendSlaves(text, key, 1);
}

void RegConnection::ReplicateAdd(Node::kinds kind) {
  if (!HasListeners()) return;
  String text;
  if (kind == Node::value) {
    // An "add" of an existing value is a set: the node keeps its type.
    Node* n = Tree()->Find(key);
    ChangeLine::AppendValue(text, ChangeLine::add,
                            n != nullptr ? n->Type() : type, key,
                            StoredValue(key, value));
  } else {
    ChangeLine::AppendBranch(text, key);
  }
  SendSlaves(text, key, 1);
}

// A rename moves a whole subtree. The slaves get it as the deletion of the
// old key followed by the subtree's lines under the new key, which leaves
// them with what the master holds. The lines go out in pieces of at most
// rename_piece_bytes, however large the subtree: each piece is a change on
// the new key, queued or left to a dump in progress on its own, and a
// replica whose queue then passes its bound is dropped and downloads
// again, as for any other change; nothing is ever left out.
void RegConnection::ReplicateRename() {
  if (!HasListeners()) return;
  String newkey;
  unsigned last = key.Findr(reg_key_separator);
  if (last != StringBase::NOT_FOUND) key.SubString(newkey, 0, last);
  newkey += line;
  Node* renamed = Tree()->Find(newkey);
  if (renamed == nullptr) return;
  String text;
  ChangeLine::AppendDel(text, key);
  SendSlaves(text, key, 1);
  const unsigned long rename_piece_bytes = 1ul << 20;
  String piece;
  renamed->SavePieces(piece, newkey, rename_piece_bytes, [&]() {
    SendSlaves(piece, newkey, 1);
    piece.Left(0);
  });
}
