// The master's side of replication: the "slave" request, which sends the
// whole tree to a peer and makes its connection a member of slaveset, and
// the update lines that every successful change sends to the members. The
// stream itself is described in proto/slaveproto.h.
//
// Everything towards a slave is written synchronously, inside the request
// that caused it, on a blocking socket with a 5-second time-out: a slave
// that stops reading holds the daemon for at most that long per write, and
// is then dropped. Because requests never interleave, no change can fall
// between a slave's dump and its admission to the set.

#include <sys/socket.h>

#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/admission.h"
#include "server/daemonlog.h"
#include "server/regconnection.h"
#include "server/reglog.h"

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
  sock->Block();
  sock->read_timeout = slave_write_timeout;
  sock->write_timeout = slave_write_timeout;

  String dump;
  root->Save2(dump, String());
  dump += '\n';
  if (sock->Write(dump) < 0) {
    result = result_invalid_request;
    return;
  }
  // Gives the slave a moment with its dump before updates follow it.
  nsleep(1, 0);
  slaveset.Insert(this);
  DaemonSay(severity_notice, "replica " + sock->address.GetLong() +
                                 " joined, after a download of the registry");
}

Boolean RegConnection::HasSlaves() { return slaveset.Count() > 0; }

unsigned RegConnection::SlaveCount() {
  return static_cast<unsigned>(slaveset.Count());
}

void RegConnection::SendSlaves(const String& text) {
  if (slaveset.Count() == 0) return;
  int cursor = 0;
  while (void* member = slaveset.Iterate(cursor)) {
    RegConnection* slave = static_cast<RegConnection*>(member);
    if (slave->sock->Write(text) >= 0) continue;
    // Dropped from the set now, so that no later line waits on it again.
    // The connection itself ends in the loop, which sees its socket hang
    // up: it may be the very connection whose request is being served.
    slaveset.Remove(slave);
    shutdown(slave->sock->GetFD(), SHUT_RDWR);
    REG_LOG(ConstString("slave: dropped, a write failed\n"));
    DaemonSay(severity_warning, "replica " + slave->sock->address.GetLong() +
                                    " dropped: a write to it failed");
  }
}

void RegConnection::LeaveSlaves() {
  if (!slaveset.Contains(this)) return;
  slaveset.Remove(this);
  String who = sock != nullptr ? sock->address.GetLong() : String("?");
  DaemonSay(severity_notice, "replica " + who + " left");
}

// --- Update lines ------------------------------------------------------------

void RegConnection::ReplicateSet() {
  if (!HasSlaves()) return;
  String encoded(value);
  encoded.PemEncode();
  String text(slavecmd::set);
  text.Append3(key, ConstString(" "), encoded);
  text += '\n';
  SendSlaves(text);
}

void RegConnection::ReplicateSetAccess() {
  String text(slavecmd::access);
  text.Append3(key, ConstString(" "), line);
  text += '\n';
  SendSlaves(text);
}

void RegConnection::ReplicateDel() {
  String text(slavecmd::del);
  text += key;
  text += '\n';
  SendSlaves(text);
}

void RegConnection::ReplicateAdd(Node::kinds kind) {
  if (!HasSlaves()) return;
  String text;
  if (kind == Node::value) {
    String encoded(value);
    encoded.PemEncode();
    text = slavecmd::add;
    text.Append5(ConstString(type2str(type)), ConstString(" "), key,
                 ConstString(" "), encoded);
  } else {
    text = slavecmd::branch;
    text += key;
  }
  text += '\n';
  SendSlaves(text);
}

// A rename moves a whole subtree. The slaves get it as the deletion of the
// old key followed by the subtree's dump lines under the new key, which
// leaves them with what the master holds.
void RegConnection::ReplicateRename() {
  if (!HasSlaves()) return;
  String newkey;
  unsigned last = key.Findr(reg_key_separator);
  if (last != StringBase::NOT_FOUND) key.SubString(newkey, 0, last);
  newkey += line;
  Node* renamed = Tree()->Find(newkey);
  if (renamed == nullptr) return;
  String text(slavecmd::del);
  text += key;
  text += '\n';
  renamed->SaveSelf(text, newkey);
  SendSlaves(text);
}
