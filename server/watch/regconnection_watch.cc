// Export and watch: a subtree as the lines of the replication stream, and
// the changes that follow it (the loading of such lines, "import", is in
// regconnection_import.cc). The lines and answers are described in
// proto/slaveproto.h.
//
// A watcher is a replica of a subtree whose dump is sent whole: "export"
// must announce its count of lines first, so the snapshot is rendered at
// one moment of the tree (bounded by its max_render, like "display"),
// and the watcher joins the fan-out at that same moment: within the
// request for a small snapshot, and right after the fork of the child that
// writes a large one (StartRender). Nothing can change the tree between
// the two, so the first change the watcher is sent is the first one after
// its snapshot. The changes reach it through the fan-out
// (server/changes/fanout.h), as they reach replicas, also those a replica
// takes from its master; they
// wait in the connection's OutputQueue, which the loop sends only after
// the pass's journal commit and after the snapshot, so a watcher never
// sees a change before it is durable.

#include <string>

#include "ntypes/ntime.h"
#include "ntypes/sysutil.h"
#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/serving/connectionlimits.h"
#include "server/daemon/daemonlog.h"
#include "server/replication/dumpwalk.h"
#include "server/watch/exportrender.h"
#include "server/tree/nodewalk.h"
#include "server/serving/regconnection.h"
#include "server/daemon/reglog.h"
#include "server/daemon/regstats.h"
#include "server/watch/watchkeys.h"
#include "server/changes/fanout.h"
#include "server/changes/history.h"

namespace {

ConstString UsersPrefix() { return ConstString(reg_users_prefix); }

// Whether key lies below the users' branch: a user's digest, or something
// that only the administrator is shown.
Boolean BelowUsers(const StringBase& key) {
  return key.Len() > UsersPrefix().Len() && key.StartsWith(UsersPrefix());
}


}  // namespace

// --- Export and watch ------------------------------------------------------

int RegConnection::RespondExport(Boolean& admin, Boolean watching) {
  line.ChopWord(user, 1 /* quotes */);
  line.ChopWord(password, 1 /* quotes */);
  if (!CheckCredentials()) {
    result = result_access_denied;
    return -1;
  }
  admin = user == reg_admin_user;
  Node* n = KeyNode();
  if (n == nullptr) return -1;
  // As "get" refuses a digest, whoever may not see it may not export it.
  if (!admin && BelowUsers(key)) {
    result = result_access_denied;
    return -1;
  }
  ConstString top = n == Tree() ? ConstString() : ConstString(key);
  // "watch USER PASSWORD KEY +": a snapshot whose stream tells each
  // revision, as a resumed watch's does, so that its client can resume
  // from exactly where it stopped. Any other word: the revision to resume
  // from.
  ConstString from;
  Boolean told = 0;
  if (watching && line.ChopWord(from, 0) == 0) {
    if (!(from == ConstString("+"))) return ResumeWatch(top, admin, from);
    told = 1;
  }
  unsigned long lines = 0, bytes = 0;  // the lines are counted again below
  int measured = ExportRender::Measure(
      n, top, admin, sock != nullptr ? inline_nodes : ~0ul, lines,
      bytes);
  if (measured < 0 || bytes > inline_bytes) {
    // Too large for the loop: a child renders it once the changes of this
    // pass are durable (StartRender, from SendOutput), so that an answer
    // never shows a change before the journal holds it.
    render_due = 1;
    render_key.assign(top.ToChars(), top.Len());
    render_admin = admin;
    render_watch = watching;
    render_told = told;
    render_whole = nullptr;
    output.Left(0);
    QueueAnswer();
    return 1;
  }
  if (bytes > Served()->Limits().max_render) {
    result = result_invalid_key;
    return -1;
  }
  // Rendered straight into the answer, which replaces whatever answer was
  // waiting (as Respond does), in a buffer of its final size: the count
  // and the revision go into room left for them in front.
  const unsigned room = 44;  // "1 ", 20 digits, " ", 20 digits, "\n"
  output.Left(0);
  output.EnsureFreeOnEnd(static_cast<unsigned>(bytes) + room + 1);
  output.AppendData("                                            ", room);
  ExportRender render(n, top, admin);
  render.Next(output, ~0ul);
  String head = ExportRender::Head(render.Lines(), Served()->Revision());
  output.Skip(room - head.Len());
  for (unsigned i = 0; i < head.Len(); i++)
    output[static_cast<int>(i)] = static_cast<char>(head.uChar(i));
  // The lines may hold digests and "encrypted" values: the log gets the
  // count alone.
  if (REG_LOGGING()) REG_LOG("resp: " + head);
  if (sock != nullptr) QueueAnswer();
  if (watching) {
    JoinWatchers(top, admin);
    follow->revisions = told;
  }
  return 0;
}

// "watch USER PASSWORD KEY REV": no snapshot, "1 0 REV", then every change
// within the subtree after REV that the history holds, each revision's
// lines followed by "rev N", then the live stream, told the same way. A
// REV that the history no longer covers (or that the registry has not
// reached) is answered result_history_gone: the client takes a new
// snapshot.
int RegConnection::ResumeWatch(const StringBase& top, Boolean admin,
                               const StringBase& from) {
  uint64_t revision = 0;
  for (unsigned i = 0; i < from.Len(); i++) {
    char c = from.Char(i);
    if (c < '0' || c > '9' || revision > UINT64_MAX / 10 || i >= 19) {
      result = result_invalid_request;
      return -1;
    }
    revision = revision * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!history.Covers(revision) || revision > Served()->Revision()) {
    result = result_history_gone;
    return -1;
  }
  String head = ExportRender::Head(0, revision);
  Respond(head);
  if (REG_LOGGING()) REG_LOG("resp: " + head);
  JoinWatchers(top, admin);
  follow->revisions = true;
  fanout.Resume(follow, revision);
  return 0;
}

void RegConnection::Export() {
  Boolean admin;
  RespondExport(admin, 0);
}

void RegConnection::Watch() {
  if (sock == nullptr) {  // a bare interpreter has nobody to send to
    result = result_invalid_key;
    return;
  }
  if (connection_census.WatchersFrom(sock->address) >=
      connection_limits.max_watchers_per_address) {
    String note("watch: refused ");
    note += sock->address.GetLong();
    note += ": as many watchers from that address as -W allows\n";
    REG_LOG(note);
    result = result_access_denied;
    return;
  }
  Boolean admin;
  RespondExport(admin, 1);
}

void RegConnection::JoinWatchers(const StringBase& top, Boolean admin) {
  follow = new Follower;
  follow->conn = this;
  follow->key.assign(top.ToChars(), top.Len());
  follow->admin = admin;
  fanout.Join(follow);
  connection_census.Watching(sock->address, 1);
  drained_at = last_active;
  REG_LOG("watch: " + sock->address.GetLong() + " watches " +
          (top.Len() > 0 ? String(top) : String(reg_root_key)) + "\n");
}

// The tree as it is now, at the end of a pass whose changes the journal
// holds, is the moment of the answer: a watch joins the set of watchers in
// the same step, so that the first change queued for it is the first one
// after that moment.
void RegConnection::StartRender() {
  render_due = 0;
  ConstString k(render_key.data(), static_cast<unsigned>(render_key.size()));
  Node* n = render_whole == nullptr && k.Len() == 0 ? Tree() : Tree()->Find(k);
  // Removed, or made a value, by a later request of the same pass.
  if (n == nullptr || (render_whole == ListAnswer && n->Kind() != Node::branch)) {
    result = n == nullptr ? result_not_found : result_invalid_key;
    RespondCode();
    return;
  }
  PauseIO();
  // Only the connection may write to an encrypted socket.
  AnswerChild::Relayed relay = sock->Encrypted() ? Relayed : nullptr;
  unsigned stall = connection_limits.idle_seconds > 0
                       ? connection_limits.idle_seconds
                       : connection_limits.unread_answer_seconds;
  if (render_whole != nullptr)
    render = AnswerChild::StartWhole(render_whole, n,
                                     render_whole == DisplayAnswer
                                         ? UsersBranch()
                                         : nullptr,
                                     sock->GetFD(), stall, AnswerDone, this,
                                     relay);
  else
    render = AnswerChild::StartExport(n, k, render_admin,
                                      Served()->Revision(),
                                      Served()->Limits().max_render,
                                      sock->GetFD(), stall, AnswerDone, this,
                                      relay);
  if (render != nullptr) regstats.large_answers_running = ++render_children;
  if (render == nullptr) {
    DaemonSay(severity_warning,
              String("cannot start sending a large answer to ") +
                  sock->address.GetLong() + " (" + nerror(errno) +
                  "); its connection is closed");
    dropped = 1;
    return;
  }
  if (render_watch && render_whole == nullptr) {
    JoinWatchers(k, render_admin);
    follow->revisions = render_told;
  }
}

void RegConnection::AnswerDone(void* connection, int outcome,
                               const String& said) {
  static_cast<RegConnection*>(connection)->RenderDone(outcome, said);
}

void RegConnection::RenderDone(int outcome, const String& said) {
  RegLogPeer peer(sock->address);
  delete render;
  render = nullptr;
  regstats.large_answers_running = --render_children;
  NextRender();
  last_active = Time::MonotonicSeconds();
  if (outcome == AnswerChild::answer_failed) {
    String note("drop: ");
    note += sock->address.GetLong();
    note.AppendChars3(": a large answer not sent: ", said.Chars(), "\n");
    REG_LOG(note);
    Close();
    return;
  }
  if (REG_LOGGING())
    REG_LOG(String("resp: ") + (outcome == AnswerChild::answer_sent ? "1 " : "") +
            said + "\n");
  if (outcome == AnswerChild::answer_refused && follow != nullptr) {
    LeaveFollowers();
    stream.Clear();
  }
  drained_at = last_active;
  // The watch's changes since the moment of the answer, if any.
  QueueAnswer();
  ResumeReading();
}

void RegConnection::EndWatches() {
  for (RegConnection* c = conns_first; c != nullptr; c = c->conn_next) {
    if (c->follow == nullptr || c->follow->replica) continue;
    c->LeaveFollowers();
    c->hangup = 1;
    c->QueueAnswer();
  }
}
