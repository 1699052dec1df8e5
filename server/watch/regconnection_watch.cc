// Export, watch and import: a subtree as the lines of the replication
// stream, the changes that follow it, and the loading of such lines. The
// lines and answers are described in proto/slaveproto.h.
//
// A watcher is a replica of a subtree whose dump is sent whole: "export"
// must announce its count of lines first, so the snapshot is rendered at
// one moment of the tree (bounded by Node::max_render, like "display"),
// and the watcher joins watchset at that same moment: within the request
// for a small snapshot, and right after the fork of the child that writes
// a large one (StartRender). Nothing can change the tree between the two,
// so the first change the watcher is sent is the first one after its
// snapshot. The changes reach it through SendSlaves, the entry point of
// every update line, also of those a replica takes from its master; they
// wait in the connection's OutputQueue, which the loop sends only after
// the pass's journal commit and after the snapshot, so a watcher never
// sees a change before it is durable.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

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
#include "server/watch/watchset.h"

namespace {

// The most lines an import may announce; its bytes are bounded by
// Node::max_render, as the largest export is.
const unsigned long import_max_lines = 1ul << 26;

ConstString UsersPrefix() { return ConstString(reg_users_prefix); }

// Whether key lies below the users' branch: a user's digest, or something
// that only the administrator is shown.
Boolean BelowUsers(const StringBase& key) {
  return key.Len() > UsersPrefix().Len() && key.StartsWith(UsersPrefix());
}

Boolean Same(const StringBase& a, const std::string& b) {
  return a.Len() == b.size() && memcmp(a.TouChars(), b.data(), b.size()) == 0;
}

// Whether key is `top` or lies below it; every key lies below the root,
// whose watched key is empty.
Boolean AtOrBelow(const StringBase& key, const StringBase& top) {
  if (top.Len() == 0) return 1;
  if (key.Len() < top.Len() || !key.StartsWith(top)) return 0;
  return key.Len() == top.Len() || key.uChar(top.Len()) == reg_key_separator;
}

ConstString View(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

// An export this small is rendered within its request: a walk of at most
// this many nodes, and an answer of at most this many bytes, costs the loop
// about a millisecond, less than starting a child would. A larger one is
// rendered by a child (server/serving/answerchild.h).
const unsigned long inline_export_nodes = 4096;
const unsigned long inline_export_bytes = 1ul << 20;

// Whether a key could be made by a request: every name in it a fit name
// (proto/regproto.h), within the tree's bounds.
Boolean GoodKey(const StringBase& key) {
  if (key.Len() == 0 || key.Len() > Node::max_key) return 0;
  if (key.Count(reg_key_separator) >= Node::max_depth) return 0;
  ConstString rest(key), name;
  while (rest.ChopLine(name, reg_key_separator) == 0)
    if (!RegFitName(name)) return 0;
  return key.uChar(key.Len() - 1) != reg_key_separator;
}

}  // namespace

Boolean RegConnection::HasWatchers() { return !watchset.Empty(); }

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
  unsigned long lines = 0, bytes = 0;  // the lines are counted again below
  int measured = ExportRender::Measure(
      n, top, admin, sock != nullptr ? inline_export_nodes : ~0ul, lines,
      bytes);
  if (measured < 0 || bytes > inline_export_bytes) {
    // Too large for the loop: a child renders it once the changes of this
    // pass are durable (StartRender, from SendOutput), so that an answer
    // never shows a change before the journal holds it.
    render_due = 1;
    render_key.assign(top.ToChars(), top.Len());
    render_admin = admin;
    render_watch = watching;
    render_whole = nullptr;
    output.Left(0);
    QueueAnswer();
    return 1;
  }
  if (bytes > Node::max_render) {
    result = result_invalid_key;
    return -1;
  }
  // Rendered straight into the answer, which replaces whatever answer was
  // waiting (as Respond does), in a buffer of its final size: the count
  // goes into room left for it in front.
  const unsigned room = 24;  // "1 ", 20 digits at most, "\n"
  output.Left(0);
  output.EnsureFreeOnEnd(static_cast<unsigned>(bytes) + room + 1);
  output.AppendData("                        ", room);
  ExportRender render(n, top, admin);
  render.Next(output, ~0ul);
  String head("1 ");
  head.AppendInt(static_cast<int>(render.Lines()), 0, ' ');
  head += '\n';
  output.Skip(room - head.Len());
  for (unsigned i = 0; i < head.Len(); i++)
    output[static_cast<int>(i)] = static_cast<char>(head.uChar(i));
  // The lines may hold digests and "encrypted" values: the log gets the
  // count alone.
  if (REG_LOGGING()) REG_LOG("resp: " + head);
  if (sock != nullptr) QueueAnswer();
  if (watching) JoinWatchers(top, admin);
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
  watch = new Watcher;
  watch->conn = this;
  watch->key.assign(top.ToChars(), top.Len());
  watch->admin = admin;
  watch->present = 1;
  watchset.Insert(watch);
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
  unsigned stall = connection_limits.idle_seconds > 0
                       ? connection_limits.idle_seconds
                       : connection_limits.unread_answer_seconds;
  if (render_whole != nullptr)
    render = AnswerChild::StartWhole(render_whole, n,
                                     render_whole == DisplayAnswer
                                         ? UsersBranch()
                                         : nullptr,
                                     sock->GetFD(), stall, AnswerDone, this);
  else
    render = AnswerChild::StartExport(n, k, render_admin, sock->GetFD(),
                                      stall, AnswerDone, this);
  if (render != nullptr) regstats.large_answers_running = ++render_children;
  if (render == nullptr) {
    DaemonSay(severity_warning,
              String("cannot start sending a large answer to ") +
                  sock->address.GetLong() + " (" + nerror(errno) +
                  "); its connection is closed");
    dropped = 1;
    return;
  }
  if (render_watch && render_whole == nullptr) JoinWatchers(k, render_admin);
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
  last_active = Time::Now().Seconds();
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
  if (outcome == AnswerChild::answer_refused && watch != nullptr) {
    LeaveWatchers();
    stream.Clear();
  }
  drained_at = last_active;
  // The watch's changes since the moment of the answer, if any.
  QueueAnswer();
  ResumeReading();
}

void RegConnection::LeaveWatchers() {
  if (watch == nullptr) return;
  connection_census.Watching(sock->address, 0);
  watchset.Remove(watch);
  delete watch;
  watch = nullptr;
}

void RegConnection::EndWatches() {
  for (RegConnection* c = conns_first; c != nullptr; c = c->conn_next) {
    if (c->watch == nullptr) continue;
    c->LeaveWatchers();
    c->hangup = 1;
    c->QueueAnswer();
  }
}

void RegConnection::SendWatchers(const String& text, const StringBase& key,
                                 Boolean subtree) {
  if (watchset.Empty()) return;
  // Kept from change to change: a change allocates nothing for them.
  static std::vector<Watcher*> near, below, drops;
  near.clear();
  below.clear();
  watchset.AtOrAbove(key, near);
  if (subtree) watchset.Below(key, below);
  if (near.empty() && below.empty()) return;
  Boolean users_free = !text.Contains(UsersPrefix());
  drops.clear();
  auto queue = [&](Watcher* w, const StringBase& lines) {
    if (lines.Len() == 0) return;
    RegConnection* c = w->conn;
    // Its idle time counts from the first change it has not taken.
    if (c->stream.Empty()) c->drained_at = Time::Now().Seconds();
    c->stream.Append(lines);
    if (c->stream.Pending() > connection_limits.watch_bytes)
      drops.push_back(w);
    else
      c->QueueAnswer();
  };
  // Line by line: what lies within the watcher's subtree and may be shown
  // to it passes; the "del" of an ancestor becomes the "del" of its own
  // key, once, while its node was there to lose.
  String filtered;
  auto filter = [&](Watcher* w) {
    filtered.Left(0);
    ConstString rest(text), one, command, k;
    ConstString watched = View(w->key);
    while (rest.ChopLine(one, '\n') == 0) {
      if (one.Len() == 0) continue;
      if (ChangeLine::KeyOf(one, command, k) != 0) continue;
      if (AtOrBelow(k, watched)) {
        if (!w->admin && BelowUsers(k)) continue;
        filtered.Append2(one, ConstString("\n"));
        if (k.Len() == watched.Len()) {
          if (command == "del") w->present = 0;
          if (command == "add" || command == "branch") w->present = 1;
        }
      } else if (command == "del" && AtOrBelow(watched, k) && w->present) {
        filtered.Append3(ConstString(slavecmd::del), watched,
                         ConstString("\n"));
        w->present = 0;
      }
    }
    queue(w, filtered);
  };
  for (Watcher* w : near) {
    if ((w->admin || users_free) && !Same(key, w->key))
      queue(w, text);
    else
      filter(w);
  }
  for (Watcher* w : below) filter(w);
  for (Watcher* w : drops) w->conn->DropFollower();
}

// --- Import ----------------------------------------------------------------

// The lines of an import, kept as they arrive, in pieces of at most
// chunk_bytes: a batch of hundreds of megabytes grows without ever copying
// what it holds. Every line was checked when it came.
struct RegConnection::ImportBatch {
  static constexpr unsigned long chunk_bytes = 1ul << 20;
  unsigned long expected = 0;  // the lines announced
  unsigned long taken = 0;     // the lines kept
  unsigned long bytes = 0;     // their bytes
  std::vector<std::string> chunks;  // the lines, each ended by a newline
  // What the lines so far make of the keys they name and of the parents
  // they need: 'b' a branch, 'v' a value; and the parent whose path the
  // last line checked.
  std::unordered_map<std::string, char> kinds;
  std::string checked_parent;
  // Node::Changes() when the first line was checked: the checks hold for
  // the tree of that moment.
  unsigned long changes = 0;
};

void RegConnection::DropImport() {
  delete import;
  import = nullptr;
}

namespace {

// One line of an import, taken apart.
struct ImportItem {
  enum { branch, value, access } what;
  Node::types type;
  ChangeLine line;  // key, the decoded value, the names
};

// The form of one line, alone: why it is not an import line, with its
// result code, or null.
const char* ParseImportItem(const StringBase& text, ImportItem& item,
                            int& code) {
  code = result_invalid_key;
  if (item.line.Parse(text) != 0) return item.line.refusal;
  switch (item.line.kind) {
    case ChangeLine::branch:
      item.what = ImportItem::branch;
      break;
    case ChangeLine::add:
      item.what = ImportItem::value;
      item.type = static_cast<Node::types>(item.line.type);
      break;
    case ChangeLine::access:
      item.what = ImportItem::access;
      if (!AcceptableAccessNames(item.line.names))
        return "a user name that holds a double quote";
      break;
    default:
      return "not a branch, add or access line";
  }
  if (!GoodKey(item.line.key)) return "not a key the registry can hold";
  return nullptr;
}

// Why a line cannot be imported, with its result code; null when it can.
// `kinds` and `checked_parent` are those of the batch (ImportBatch), as the
// lines before this one left them.
const char* CheckImportItem(const StringBase& text, Node* root,
                            std::unordered_map<std::string, char>& kinds,
                            std::string& checked_parent, int& code) {
  ImportItem item;
  if (const char* why = ParseImportItem(text, item, code)) return why;
  // What each node along the key is, or will be once the lines before
  // this one are applied: a missing parent becomes a branch.
  auto kind_of = [&](const StringBase& k) -> char {
    auto found = kinds.find(std::string(k.ToChars(), k.Len()));
    if (found != kinds.end()) return found->second;
    Node* n = root->Find(k);
    if (n == nullptr) return 0;
    return n->Kind() == Node::branch ? 'b' : 'v';
  };
  // Lines come in export order, siblings together: the parents of the
  // line before are checked already, and stay branches.
  unsigned last = item.line.key.Findr(reg_key_separator);
  ConstString own_parent;
  if (last != StringBase::NOT_FOUND)
    own_parent = ConstString(item.line.key.TouChars(), last);
  if (own_parent.Len() == 0 || !Same(own_parent, checked_parent)) {
    for (unsigned i = 0; i < item.line.key.Len(); i++) {
      if (item.line.key.uChar(i) != reg_key_separator) continue;
      ConstString parent(item.line.key.TouChars(), i);
      char k = kind_of(parent);
      if (k == 'v') return "a parent of the key is a value";
      if (k == 0) kinds[std::string(parent.ToChars(), parent.Len())] = 'b';
    }
    checked_parent.assign(own_parent.ToChars(), own_parent.Len());
  }
  char own = kind_of(item.line.key);
  std::string name(item.line.key.ToChars(), item.line.key.Len());
  switch (item.what) {
    case ImportItem::branch:
      if (own == 'v') return "the key is a value";
      kinds[name] = 'b';
      break;
    case ImportItem::value:
      if (own == 'b') return "the key is a branch";
      if ((item.type == Node::integer && !item.line.value.ValidInteger()) ||
          (item.type == Node::boolean && !item.line.value.ValidBoolean())) {
        code = result_type_check;
        return "the value does not suit its type";
      }
      kinds[name] = 'v';
      break;
    case ImportItem::access:
      if (own == 0) return "no such key before its access list";
      break;
  }
  return nullptr;
}

// Calls each(line, number) for every line of the batch, in order, until it
// answers nonzero; answers that, or 0.
template <class Each>
int EachImportLine(const std::vector<std::string>& chunks, Each each) {
  unsigned long number = 0;
  for (const std::string& chunk : chunks) {
    ConstString rest(View(chunk)), one;
    while (rest.ChopLine(one, '\n') == 0)
      if (int stop = each(one, ++number)) return stop;
  }
  return 0;
}

// The update lines of the node at key as it now is (SendSlaves).
void SendNode(Node* root, const StringBase& key, Boolean subtree) {
  if (!RegConnection::HasListeners()) return;
  Node* n = root->Find(key);
  if (n == nullptr) return;
  String text;
  n->AppendLines(text, key);
  RegConnection::SendSlaves(text, key, subtree);
}

// The access line of the node at key as it now is (SendSlaves).
void SendAccess(Node* root, const StringBase& key) {
  if (!RegConnection::HasListeners()) return;
  Node* n = root->Find(key);
  if (n == nullptr) return;
  String names, text;
  n->StreamAccessNames(names);
  ChangeLine::AppendAccess(text, key, names);
  RegConnection::SendSlaves(text, key, 0);
}

// Makes every missing parent of key as a branch.
void MakeParents(Node* root, const StringBase& key) {
  for (unsigned i = 0; i < key.Len(); i++) {
    if (key.uChar(i) != reg_key_separator) continue;
    ConstString parent(key.TouChars(), i);
    if (root->Find(parent) != nullptr) continue;
    if (root->Add(parent, Node::branch, Node::text) == result_ok)
      SendNode(root, parent, 1);
  }
}

}  // namespace

// An import is the administrator's alone: it may replace any value, the
// digests included. A refusal ends the connection, since the lines that
// follow the request would otherwise be taken for requests; what the client
// still sends is read and thrown away for a while (DrainInput), so that it
// can finish writing and read the refusal.
void RegConnection::Import() {
  line.ChopWord(user, 1 /* quotes */);
  line.ChopWord(password, 1 /* quotes */);
  if (!CheckCredentials() || user != reg_admin_user) {
    result = result_access_denied;
    hangup = drain = 1;
    return;
  }
  ConstString count;
  if (line.ChopWord(count, 0) != 0 || !count.ValidCardinal() ||
      count.Len() > 9 ||
      static_cast<unsigned long>(count.ToInt()) > import_max_lines) {
    result = result_invalid_request;
    return;
  }
  import = new ImportBatch;
  import->expected = static_cast<unsigned long>(count.ToInt());
  import->changes = Node::Changes();
  if (import->expected == 0) FinishImport();
}

// Refuses the import at its line `number`: the answer names the line. When
// lines are still to come, the connection ends without reading them into
// memory.
void RegConnection::RefuseImport(int code, unsigned long number,
                                 const char* why) {
  String answer;
  answer.AppendInt(code, 0, ' ');
  answer += "\nline ";
  answer.AppendInt(static_cast<int>(number), 0, ' ');
  answer.AppendChars3(": ", why, "\n");
  Respond(answer);
  // With lines still to come, they would be taken for requests.
  if (number < import->expected) hangup = drain = 1;
  DropImport();
}

// Each line is checked as it comes, against the tree and the lines before
// it: a batch whose first line is wrong is refused at once, whatever it
// announced.
void RegConnection::TakeImportLine() {
  if (import->bytes + line.Len() + 1 > Node::max_render) {
    String why("the import passes the bound of ");
    why.AppendInt(static_cast<int>(Node::max_render), 0, ' ');
    why += " bytes";
    RefuseImport(result_invalid_key, import->taken + 1, why.Chars());
    return;
  }
  int code;
  if (const char* why = CheckImportItem(line, Tree(), import->kinds,
                                        import->checked_parent, code)) {
    RefuseImport(code, import->taken + 1, why);
    return;
  }
  if (import->chunks.empty() ||
      import->chunks.back().size() + line.Len() + 1 >
          ImportBatch::chunk_bytes) {
    import->chunks.emplace_back();
    import->chunks.back().reserve(
        std::max<size_t>(size_t{ImportBatch::chunk_bytes}, line.Len() + 1));
  }
  std::string& chunk = import->chunks.back();
  chunk.append(line.ToChars(), line.Len());
  chunk += '\n';
  import->bytes += line.Len() + 1;
  import->taken++;
  if (import->taken == import->expected) FinishImport();
}

// The lines were checked as they came, against the tree of that moment;
// when other requests changed the tree meanwhile, they are checked again
// against the tree as it is, so that an import is applied whole or not at
// all. The changes then go in the same pass, and the loop's one journal
// commit at its end covers them all.
void RegConnection::FinishImport() {
  Node* root = Tree();
  if (Node::Changes() != import->changes) {
    std::unordered_map<std::string, char> kinds;
    std::string checked_parent;
    int code = 0;
    const char* why = nullptr;
    unsigned long at = 0;
    EachImportLine(import->chunks,
                   [&](const StringBase& one, unsigned long number) {
                     why = CheckImportItem(one, root, kinds, checked_parent,
                                           code);
                     at = number;
                     return why != nullptr ? 1 : 0;
                   });
    if (why != nullptr) {
      String told(why);
      told += " (the tree changed while the lines came)";
      RefuseImport(code, at, told.Chars());
      return;
    }
  }
  import->kinds.clear();
  unsigned long failed = 0;
  String made_parent;  // a copy: the item's key changes with every line
  ImportItem item;
  EachImportLine(import->chunks, [&](const StringBase& one, unsigned long) {
    int code;
    if (ParseImportItem(one, item, code) != nullptr) {
      failed++;
      return 0;
    }
    unsigned last = item.line.key.Findr(reg_key_separator);
    ConstString parent;
    if (last != StringBase::NOT_FOUND)
      parent = ConstString(item.line.key.TouChars(), last);
    if (parent.Len() > 0 && !(parent == made_parent)) {
      MakeParents(root, item.line.key);
      made_parent = parent;
    }
    Node* n = root->Find(item.line.key);
    int done = result_ok;
    switch (item.what) {
      case ImportItem::branch:
        if (n != nullptr) break;
        done = root->Add(item.line.key, Node::branch, Node::text);
        if (done == result_ok) SendNode(root, item.line.key, 1);
        break;
      case ImportItem::value:
        if (n == nullptr) {
          done = root->Add(item.line.key, Node::value, item.type, &item.line.value);
          if (done == result_ok) SendNode(root, item.line.key, 1);
        } else if (n->Type() == item.type) {
          done = root->Set(item.line.key, item.line.value);
          if (done == result_ok && HasListeners()) {
            String text;
            ChangeLine::AppendValue(text, ChangeLine::set, 0, item.line.key,
                                    root->Find(item.line.key)->Value());
            SendSlaves(text, item.line.key, 0);
          }
        } else {
          // A value of another type is made anew; it keeps its access
          // list unless a line of the import replaces it.
          String names;
          root->GetAccess(item.line.key, names);
          n->Delete();
          if (HasListeners()) {
            String text;
            ChangeLine::AppendDel(text, item.line.key);
            SendSlaves(text, item.line.key, 1);
          }
          done = root->Add(item.line.key, Node::value, item.type, &item.line.value);
          if (done == result_ok && names.Len() > 0)
            done = root->RestoreAccess(item.line.key, names);
          if (done == result_ok) SendNode(root, item.line.key, 1);
        }
        break;
      case ImportItem::access:
        done = root->SetAccess(item.line.key, item.line.names);
        if (done == result_ok) SendAccess(root, item.line.key);
        break;
    }
    if (done != result_ok) failed++;
    return 0;
  });
  String note("import: ");
  note.AppendInt(static_cast<int>(import->taken), 0, ' ');
  note += " lines applied";
  if (failed > 0) {
    // The checks above should leave nothing to fail; say so if one did.
    note += ", ";
    note.AppendInt(static_cast<int>(failed), 0, ' ');
    note += " of them refused by the tree";
    DaemonSay(severity_error, note);
  }
  REG_LOG(note + "\n");
  DropImport();
  RespondOk();
}
