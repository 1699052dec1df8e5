// The master's side of replication: the "slave" request, which sends the
// whole tree to a peer and makes its connection a follower of the whole
// tree, and the changes that every successful request hands to the
// followers. The stream itself is described in proto/slaveproto.h.
//
// Nothing towards a replica is written inside a request: the dump pieces
// and the update lines go into the follower's queue, and the loop sends
// them as the socket takes them, so a replica that reads slowly, or not at
// all, holds nobody but itself. The fan-out admits a replica together with
// the start of its dump, and the walk decides for every later change
// whether its line must follow (server/replication/dumpwalk.h), so no
// change is lost or applied twice however long the dump takes.

#include <stdio.h>

#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/serving/admission.h"
#include "server/changes/fanout.h"
#include "server/serving/connectionlimits.h"
#include "ntypes/ntime.h"
#include "server/replication/dumpwalk.h"
#include "server/daemon/daemonlog.h"
#include "server/serving/regconnection.h"
#include "server/daemon/reglog.h"
#include "server/serving/guessthrottle.h"
#include "proto/replicaproof.h"
#include "server/changes/history.h"
#include "server/changes/lineage.h"
#include "server/replication/syncwait.h"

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
  if (!turn_taken) REG_LOG(ConstString("slave:\n"));
  Node* root = Tree()->Find(ConstString(reg_root_key));
  if (root == nullptr) {
    result = result_not_found;
    return;
  }
  const char* refusal = ReplicationRefusal(root);
  if (held) return;  // asked again when its check's turn comes
  if (refusal != nullptr) {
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
  if (follow != nullptr) {
    result = result_invalid_request;
    return;
  }
  JoinReplicas(0);
}

// Where a replica asked to resume from: the lineage it was told and the
// revision it applied (server/changes/lineage.h).
struct RegConnection::ResumePoint {
  RegistryId lineage;  // unknown: the replica holds nothing of a lineage
  uint64_t revision = 0;
};

// A replica resumes only from a revision that is surely this daemon's,
// whose changes after it the history still holds whole, and that fit well
// within its queue: one that would be dropped for its backlog would come
// back and ask the same again.
static Boolean MayResume(const RegistryId& told, uint64_t revision,
                         uint64_t served) {
  return lineage.Shares(told, revision) && history.Covers(revision) &&
         revision <= served &&
         fanout.MissedBytes(revision) <= connection_limits.replica_bytes / 2;
}

// The first piece goes out at the end of this pass (ContinueDumps); the
// walk has passed nothing yet, so no update line is queued before it. A
// replica that resumes gets no dump: the changes it lacks are queued at
// once, before any later change can be.
void RegConnection::JoinReplicas(Boolean revisions, int listening_port,
                                 const ResumePoint* resume) {
  uint64_t served = Served()->Revision();
  Boolean resumed = resume != nullptr &&
                    MayResume(resume->lineage, resume->revision, served);
  follow = new Follower;
  follow->conn = this;
  follow->replica = follow->admin = true;
  follow->revisions = revisions;
  follow->listening_port = listening_port;
  if (!resumed) follow->dump = new DumpWalk;
  // A replica that asks to resume knows of confirmations; a master that
  // waits for them (-S) asks for them on the lineage line.
  follow->confirms = resume != nullptr && sync_waits.Required() > 0;
  fanout.Join(follow);
  char line[64];
  if (resume != nullptr)
    stream.Append("history " + lineage.Id().Hex() +
                  (follow->confirms ? " acks\n" : "\n"));
  if (resumed) {
    snprintf(line, sizeof line, "resume %llu\n",
             static_cast<unsigned long long>(resume->revision));
    stream.Append(ConstString(line));
    fanout.ResumeReplica(follow, resume->revision);
    // Sent at the end of this pass, also when nothing was missed: no
    // change may come for a long while to send it along.
    QueueAnswer();
    snprintf(line, sizeof line, "%llu",
             static_cast<unsigned long long>(resume->revision));
    DaemonSay(severity_notice, "replica " + sock->address.GetLong() +
                                   " joined, resuming after revision " +
                                   line + " without a download");
    return;
  }
  // The revision the dump starts from; each one after it follows the
  // lines of its changes.
  if (revisions) {
    snprintf(line, sizeof line, "rev %llu\n",
             static_cast<unsigned long long>(served));
    stream.Append(ConstString(line));
  }
  DaemonSay(severity_notice, "replica " + sock->address.GetLong() +
                                 " joined, after a download of the registry");
}

// --- "replicate": proofs in place of the password word ---------------------

struct RegConnection::Challenge {
  String user;
  String word;  // the user's stored password word, the proofs' key
  String replica_nonce;
  String master_nonce;
  int listening_port = 0;  // the replica's, when it named one
  Boolean resume_asked = 0;
  ResumePoint resume;
};

namespace {

// Whether `user` is named in the list of replication users, read as the
// admission lists are (Admission::SetList).
Boolean NamedReplicator(Node* root, const StringBase& user) {
  Node* value = root->Find(ConstString(reg_allow_replicators_key));
  if (value == nullptr || value->Kind() != Node::value) return 0;
  List<String> names;
  Admission::SetList(names, value->Value());
  for (ListItem* item = names.head; item != nullptr; item = item->next)
    if (item->value.Len() > 0 && item->value == user) return 1;
  return 0;
}

// What a replica may say after its nonce (proto/slaveproto.h): the port it
// serves clients on, and "resume LINEAGE REV". A word that is neither is
// no reason to refuse the replica: a port that is no port goes unnamed,
// and a resume that cannot be read is a download.
void ReplicaWords(ConstString& rest, int& port, Boolean& resume_asked,
                  RegistryId& from_lineage, uint64_t& from_revision) {
  ConstString word;
  while (rest.ChopWord(word, 1 /* quotes */) == 0) {
    if (word == ConstString("resume")) {
      ConstString id, revision;
      resume_asked = 1;
      if (rest.ChopWord(id, 1) != 0 || rest.ChopWord(revision, 1) != 0 ||
          from_lineage.FromHex(id) != 0 ||
          !revision.ToCardinal64(from_revision)) {
        from_lineage = RegistryId();
        from_revision = 0;
      }
      continue;
    }
    if (port == 0 && word.Len() <= 5 && word.ValidCardinal() &&
        word.ToInt() <= 65535)
      port = word.ToInt();
  }
}

}  // namespace

void RegConnection::DestroyChallenge() {
  delete challenge;
  challenge = nullptr;
}

void RegConnection::RefuseReplica(const char* why) {
  String reason = sock != nullptr ? sock->address.GetLong() : String("?");
  reason.Append2(ConstString(": "), ConstString(why));
  REG_LOG("slave: refused " + reason + "\n");
  DaemonSay(severity_warning, "refused a replica at " + reason);
  result = result_access_denied;
  hangup = 1;
}

// The user must be the administrator or a named replication user, with a
// password word on record, from an address that may replicate; his checks
// take turns while his password is being guessed, as any check does.
void RegConnection::Replicate() {
  if (!turn_taken) REG_LOG(ConstString("slave: replicate\n"));
  Node* root = Tree()->Find(ConstString(reg_root_key));
  ConstString nonce;
  if (line.ChopWord(user, 1 /* quotes */) != 0 ||
      line.ChopWord(nonce, 1 /* quotes */) != 0 ||
      !ReplicaProof::FitNonce(nonce)) {
    result = result_invalid_request;
    return;
  }
  if (sock == nullptr || root == nullptr) {
    result = result_invalid_key;
    return;
  }
  if (follow != nullptr || challenge != nullptr) {
    result = result_invalid_request;
    return;
  }
  String userkey(reg_users_prefix);
  userkey += user;
  Node* known = Tree()->Find(userkey);
  Boolean is_user = known != nullptr && known->Kind() == Node::value &&
                    known->Value().Len() > 0;
  if (!TakeTurn(is_user ? ConstString(user) : ConstString())) return;
  if (!is_user || (user != reg_admin_user && !NamedReplicator(root, user))) {
    guess_throttle.Failed(sock->address,
                          is_user ? ConstString(user) : ConstString(),
                          is_user ? "user " + user : String("an unknown user"),
                          Time::MonotonicMs());
    RefuseReplica("not the administrator nor a user named in "
                  "conf!reg!allow!replicators");
    return;
  }
  if (!Admission::MayReplicate(root, sock->address, 1)) {
    RefuseReplica("the address is not admitted by conf!reg!allow!slaves");
    return;
  }
  challenge = new Challenge;
  challenge->user = user;
  challenge->word = known->Value();
  challenge->replica_nonce = nonce;
  challenge->master_nonce = ReplicaProof::Nonce();
  ConstString rest(line);
  ReplicaWords(rest, challenge->listening_port, challenge->resume_asked,
               challenge->resume.lineage, challenge->resume.revision);
  if (challenge->master_nonce.Len() == 0) {
    delete challenge;
    challenge = nullptr;
    RefuseReplica("no randomness for a nonce");
    return;
  }
  String answer("1 ");
  answer += challenge->master_nonce;
  answer += ' ';
  answer += ReplicaProof::Make(challenge->word, ReplicaProof::master,
                               challenge->replica_nonce,
                               challenge->master_nonce);
  answer += '\n';
  Respond(answer);
}

// The line after the challenge: the replica's proof, and then the dump, or
// a refusal and the end of the link.
void RegConnection::TakeProof() {
  Challenge* c = challenge;
  challenge = nullptr;
  REG_LOG(ConstString("req:  (the replica's proof)\n"));
  ConstString proof(line);
  Boolean good = ReplicaProof::Check(proof, c->word, ReplicaProof::replica,
                                     c->replica_nonce, c->master_nonce);
  if (good) {
    guess_throttle.Succeeded(c->user);
    REG_LOG("slave: " + sock->address.GetLong() + " proved to be " + c->user +
            "\n");
    int listening_port = c->listening_port;
    ResumePoint from = c->resume;
    Boolean asked = c->resume_asked;
    delete c;
    JoinReplicas(1, listening_port, asked ? &from : nullptr);
    return;
  }
  guess_throttle.Failed(sock->address, c->user, "user " + c->user,
                        Time::MonotonicMs());
  delete c;
  RefuseReplica("a wrong proof");
  RespondCode();
}

// "ack REV": the replica's journal holds every change up to REV. Anything
// else on the link is no request a replica makes, and ends it.
void RegConnection::TakeConfirmation() {
  ConstString rest(line), word, number;
  uint64_t n = 0;
  if (rest.ChopWord(word, 0) != 0 || word != ConstString("ack") ||
      rest.ChopWord(number, 0) != 0 || !number.ToCardinal64(n)) {
    REG_LOG("slave: " + sock->address.GetLong() +
            " sent a line that is no confirmation; the link ends\n");
    LeaveFollowers();
    stream.Clear();
    dropped = 1;
    hangup = 1;
    QueueAnswer();
    return;
  }
  if (n > follow->confirmed) {
    follow->confirmed = n;
    sync_waits.Confirmed();
  }
}

Boolean RegConnection::Follow(const StringBase& lines, unsigned long bound) {
  // A watcher's idle time counts from the first change it has not taken.
  if (stream.Empty()) drained_at = Time::MonotonicSeconds();
  stream.Append(lines);
  if (stream.Pending() > bound) return 0;
  QueueAnswer();
  return 1;
}

// Out of the fan-out now, so that no later line is queued for it. The
// connection itself ends in SendAnswers: it may be the very connection
// whose request is being served.
void RegConnection::DropFollower() {
  Boolean replica = follow != nullptr && follow->replica;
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
  LeaveFollowers();
  stream.Clear();
  dropped = 1;
  hangup = 1;
  QueueAnswer();
}

void RegConnection::LeaveFollowers() {
  if (follow == nullptr) return;
  fanout.Leave(follow);
  if (follow->replica) {
    String who = sock != nullptr ? sock->address.GetLong() : String("?");
    DaemonSay(severity_notice, "replica " + who + " left");
  } else {
    connection_census.Watching(sock->address, 0);
  }
  delete follow;
  follow = nullptr;
}
