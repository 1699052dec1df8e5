// Export, watch and import: a subtree as the lines of the replication
// stream, the changes that follow it, and the loading of such lines. The
// lines and answers are described in proto/slaveproto.h.
//
// A watcher is a replica of a subtree whose dump is sent whole: "export"
// must announce its count of lines first, so the snapshot is rendered in
// the request (bounded by Node::max_render, like "display"), and the
// watcher joins watchset in that same request. Nothing can change the tree
// between the two, so the first change the watcher is sent is the first
// one after its snapshot. The changes reach it through SendSlaves, the
// entry point of every update line, also of those a replica takes from its
// master; they wait in the connection's OutputQueue, which the loop sends
// only after the pass's journal commit, so a watcher never sees a change
// before it is durable.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/connectionlimits.h"
#include "server/daemonlog.h"
#include "server/dumpwalk.h"
#include "server/nodewalk.h"
#include "server/regconnection.h"
#include "server/reglog.h"
#include "server/watchset.h"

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

// The command word and key of one update line (proto/slaveproto.h); an
// empty key for a line out of form.
void LineKey(const StringBase& line, ConstString& command, ConstString& key) {
  ConstString rest(line);
  key = ConstString();
  rest.ChopWord(command, 0);
  if (command == "branch" || command == "del") {
    key = rest;
    return;
  }
  if (command == "add") {
    ConstString type;
    rest.ChopWord(type, 0);
  }
  rest.ChopWord(key, 0);
}

// The lines of the export of node n, whose full key is `key` (empty for
// the root, which has no line of its own), and of its subtree: every node
// after its parent, siblings in the order of their names, so that an
// export loaded elsewhere and exported again gives the same lines. Without
// `admin`, nothing below the users' branch. Appends to out and counts the
// lines; -1, with out as it was, once they pass Node::max_render.
int RenderExport(Node* n, const StringBase& key, Boolean admin, String& out,
                 unsigned long& lines) {
  struct Frame {
    std::vector<Node*> kids;
    size_t next;
    unsigned keylen;  // the bytes of `path` that are the kids' prefix
  };
  unsigned start = out.Len();
  String path(key);
  std::vector<Frame> frames;
  auto node_lines = [&](const Node* c) {
    DumpNodeLines(c, path, out);
    const List<String>* access = c->Access();
    lines += access != nullptr && access->count > 0 ? 2 : 1;
  };
  auto open = [&](Node* branch) {
    if (branch->Kind() != Node::branch || branch->FirstChild() == nullptr)
      return;
    if (!admin && path == reg_users_branch) return;
    if (path.Len() > 0) path += reg_key_separator;
    frames.emplace_back();
    Frame& f = frames.back();
    f.next = 0;
    f.keylen = path.Len();
    for (Node* c = branch->FirstChild(); c != nullptr; c = c->NextSibling())
      f.kids.push_back(c);
    std::sort(f.kids.begin(), f.kids.end(), [](const Node* a, const Node* b) {
      return a->Name().Compare(b->Name()) < 0;
    });
  };
  if (key.Len() > 0) node_lines(n);
  open(n);
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.kids.size()) {
      frames.pop_back();
      continue;
    }
    Node* c = top.kids[top.next++];
    path.Left(top.keylen);
    path += c->Name();
    node_lines(c);
    if (out.Len() - start > Node::max_render) {
      out.Left(start);
      return -1;
    }
    open(c);
  }
  return 0;
}

// The lines and bytes of the export RenderExport makes of the same node,
// without rendering it: a walk in tree order, which needs no sorting. The
// answer is then made in a buffer of its final size, and refused before
// anything is rendered when it would pass the bound.
void ExportSize(Node* n, const StringBase& key, Boolean admin,
                unsigned long& lines, unsigned long& bytes) {
  lines = bytes = 0;
  String path(key);
  auto count = [&](const Node* c) {
    unsigned long k = path.Len();
    if (c->Kind() == Node::value) {
      unsigned long v = c->Value().Len();
      bytes += 4 + strlen(type2str(c->Type())) + 1 + k + 1 +
               4 * ((v + 2) / 3) + 1;
    } else {
      bytes += 7 + k + 1;
    }
    lines++;
    const List<String>* access = c->Access();
    if (access == nullptr || access->count == 0) return;
    lines++;
    bytes += 7 + k + 1;
    for (const ListItem* item = access->head; item; item = item->next)
      bytes += 1 + item->value.Len();
  };
  if (key.Len() > 0) count(n);
  if (!admin && path == reg_users_branch) return;
  unsigned base = path.Len();
  WalkBelow(
      n,
      [&](Node* c, int depth) {
        if (depth > 0 || base > 0) path += reg_key_separator;
        path += c->Name();
        count(c);
        return !admin && path == reg_users_branch ? walk_skip : walk_on;
      },
      [&](Node* c, int depth) {
        path.Left(path.Len() - c->Name().Len() -
                  (depth > 0 || base > 0 ? 1 : 0));
      });
}

// Whether every byte is of the base64 alphabet or its padding.
Boolean IsBase64(const StringBase& text) {
  for (unsigned i = 0; i < text.Len(); i++) {
    unsigned char c = text.uChar(i);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '='))
      return 0;
  }
  return 1;
}

// Whether a key could be made by a request: not empty, no empty component,
// no byte at or below the blank, within the tree's bounds.
Boolean GoodKey(const StringBase& key) {
  if (key.Len() == 0 || key.Len() > Node::max_key) return 0;
  if (key.Count(reg_key_separator) >= Node::max_depth) return 0;
  unsigned char previous = reg_key_separator;
  for (unsigned i = 0; i < key.Len(); i++) {
    unsigned char c = key.uChar(i);
    if (c <= ' ') return 0;
    if (c == reg_key_separator && previous == reg_key_separator) return 0;
    previous = c;
  }
  return previous != reg_key_separator;
}

}  // namespace

Boolean RegConnection::HasWatchers() { return !watchset.Empty(); }

// --- Export and watch ------------------------------------------------------

int RegConnection::RespondExport(Boolean& admin) {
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
  // Rendered straight into the answer, which replaces whatever answer was
  // waiting (as Respond does), in a buffer of its final size: the count
  // goes into room left for it in front, so an export of a million keys is
  // never copied within the daemon.
  unsigned long lines = 0, bytes = 0;  // the lines are counted again below
  ExportSize(n, top, admin, lines, bytes);
  if (bytes > Node::max_render) {
    result = result_invalid_key;
    return -1;
  }
  const unsigned room = 24;  // "1 ", 20 digits at most, "\n"
  output.Left(0);
  output.EnsureFreeOnEnd(static_cast<unsigned>(bytes) + room + 1);
  output.AppendData("                        ", room);
  unsigned long rendered = 0;
  if (RenderExport(n, top, admin, output, rendered) < 0) {
    output.Left(0);
    result = result_invalid_key;
    return -1;
  }
  String head("1 ");
  head.AppendInt(static_cast<int>(rendered), 0, ' ');
  head += '\n';
  output.Skip(room - head.Len());
  for (unsigned i = 0; i < head.Len(); i++)
    output[static_cast<int>(i)] = static_cast<char>(head.uChar(i));
  export_answer = 1;
  // The lines may hold digests and "encrypted" values: the log gets the
  // count alone.
  if (REG_LOGGING()) REG_LOG("resp: " + head);
  if (sock != nullptr) QueueAnswer();
  return 0;
}

void RegConnection::Export() {
  Boolean admin;
  RespondExport(admin);
}

void RegConnection::Watch() {
  if (sock == nullptr) {  // a bare interpreter has nobody to send to
    result = result_invalid_key;
    return;
  }
  Boolean admin;
  if (RespondExport(admin) < 0) return;
  Node* n = Tree()->Find(key);
  watch = new Watcher;
  watch->conn = this;
  if (n != Tree()) watch->key.assign(key.ToChars(), key.Len());
  watch->admin = admin;
  watch->present = 1;
  watchset.Insert(watch);
  REG_LOG("watch: " + sock->address.GetLong() + " watches " + key + "\n");
}

void RegConnection::LeaveWatchers() {
  if (watch == nullptr) return;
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

// Out of the set at once, so that nothing more is queued for it; the
// connection ends in SendAnswers, as a dropped replica's does.
void RegConnection::DropWatcher() {
  String note("watch: dropped ");
  note += sock->address.GetLong();
  note += ", ";
  note.AppendInt(static_cast<int>(stream.Pending() >> 10), 0, ' ');
  note += " KiB of changes waited for it, past the bound of a watcher\n";
  REG_LOG(note);
  DaemonSay(severity_warning, "watcher " + sock->address.GetLong() +
                                  " dropped: its queue passed the bound");
  LeaveWatchers();
  stream.Clear();
  dropped = 1;
  hangup = 1;
  QueueAnswer();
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
      LineKey(one, command, k);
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
  for (Watcher* w : drops) w->conn->DropWatcher();
}

// --- Import ----------------------------------------------------------------

struct RegConnection::ImportBatch {
  unsigned long expected = 0;  // the lines announced
  unsigned long taken = 0;     // the lines in `text`
  String text;                 // the lines, each ended by a newline
};

void RegConnection::DropImport() {
  delete import;
  import = nullptr;
}

// An import is the administrator's alone: it may replace any value, the
// digests included. A refusal ends the connection, since the lines that
// follow the request would otherwise be taken for requests.
void RegConnection::Import() {
  line.ChopWord(user, 1 /* quotes */);
  line.ChopWord(password, 1 /* quotes */);
  if (!CheckCredentials() || user != reg_admin_user) {
    result = result_access_denied;
    hangup = 1;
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
  if (import->expected == 0) FinishImport();
}

void RegConnection::TakeImportLine() {
  if (import->text.Len() + line.Len() + 1 > Node::max_render) {
    String answer("3\nline ");
    answer.AppendInt(static_cast<int>(import->taken + 1), 0, ' ');
    answer += ": the import passes the bound of ";
    answer.AppendInt(static_cast<int>(Node::max_render), 0, ' ');
    answer += " bytes\n";
    Respond(answer);
    DropImport();
    hangup = 1;
    return;
  }
  import->text.Append2(line, ConstString("\n"));
  import->taken++;
  if (import->taken == import->expected) FinishImport();
}

namespace {

// One line of an import, taken apart.
struct ImportItem {
  enum { branch, value, access } what;
  Node::types type;
  ConstString key;
  ConstString payload;  // the base64 of a value, the names of an access list
  String decoded;       // a value's bytes
};

// Why a line cannot be imported, with its result code; null when it can.
// `kinds` holds what the lines before it make of the keys they name and
// of the parents that they need: 'b' a branch, 'v' a value;
// `checked_parent` the parent whose path the last line checked.
const char* CheckImportItem(const StringBase& text, ImportItem& item,
                            Node* root,
                            std::unordered_map<std::string, char>& kinds,
                            ConstString& checked_parent, int& code) {
  code = result_invalid_key;
  ConstString rest(text), command;
  rest.ChopWord(command, 0);
  if (command == "branch") {
    item.what = ImportItem::branch;
    item.key = rest;
  } else if (command == "add") {
    ConstString typeword;
    item.what = ImportItem::value;
    if (rest.ChopWord(typeword, 0) != 0 || !isvalidtype(typeword))
      return "not a type name";
    item.type = str2type(typeword);
    if (rest.ChopWord(item.key, 0) != 0) return "no key";
    item.payload = rest;
    if (!IsBase64(item.payload)) return "the value is not base64";
  } else if (command == "access") {
    item.what = ImportItem::access;
    if (rest.ChopWord(item.key, 0) != 0) return "no key";
    item.payload = rest;
    if (!AcceptableAccessNames(item.payload))
      return "a user name that holds a blank";
  } else {
    return "not a branch, add or access line";
  }
  if (!GoodKey(item.key)) return "not a key the registry can hold";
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
  unsigned last = item.key.Findr(reg_key_separator);
  ConstString own_parent;
  if (last != StringBase::NOT_FOUND)
    own_parent = ConstString(item.key.TouChars(), last);
  if (own_parent.Len() == 0 || !(own_parent == checked_parent)) {
    for (unsigned i = 0; i < item.key.Len(); i++) {
      if (item.key.uChar(i) != reg_key_separator) continue;
      ConstString parent(item.key.TouChars(), i);
      char k = kind_of(parent);
      if (k == 'v') return "a parent of the key is a value";
      if (k == 0) kinds[std::string(parent.ToChars(), parent.Len())] = 'b';
    }
    checked_parent = own_parent;
  }
  char own = kind_of(item.key);
  std::string name(item.key.ToChars(), item.key.Len());
  switch (item.what) {
    case ImportItem::branch:
      if (own == 'v') return "the key is a value";
      kinds[name] = 'b';
      break;
    case ImportItem::value:
      if (own == 'b') return "the key is a branch";
      item.decoded = item.payload;
      item.decoded.PemDecode();
      if ((item.type == Node::integer && !item.decoded.ValidInteger()) ||
          (item.type == Node::boolean && !item.decoded.ValidBoolean())) {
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

// The update lines of the node at key as it now is (SendSlaves).
void SendNode(Node* root, const StringBase& key, Boolean subtree) {
  if (!RegConnection::HasListeners()) return;
  Node* n = root->Find(key);
  if (n == nullptr) return;
  String text;
  DumpNodeLines(n, key, text);
  RegConnection::SendSlaves(text, key, subtree);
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

// Every line is checked before any is applied, against the tree and the
// lines before it, so that an import is applied whole or not at all; the
// changes then go in the same pass, and the loop's one journal commit at
// its end covers them all.
void RegConnection::FinishImport() {
  Node* root = Tree();
  std::vector<ImportItem> items(import->expected);
  {
    std::unordered_map<std::string, char> kinds;
    ConstString rest(import->text), one, checked_parent;
    for (unsigned long i = 0; i < items.size(); i++) {
      rest.ChopLine(one, '\n');
      int code;
      const char* why = CheckImportItem(one, items[i], root, kinds,
                                        checked_parent, code);
      if (why == nullptr) continue;
      String answer;
      answer.AppendInt(code, 0, ' ');
      answer += "\nline ";
      answer.AppendInt(static_cast<int>(i + 1), 0, ' ');
      answer.AppendChars3(": ", why, "\n");
      Respond(answer);
      DropImport();
      return;
    }
  }
  unsigned long failed = 0;
  ConstString made_parent;
  for (ImportItem& item : items) {
    unsigned last = item.key.Findr(reg_key_separator);
    ConstString parent;
    if (last != StringBase::NOT_FOUND)
      parent = ConstString(item.key.TouChars(), last);
    if (parent.Len() > 0 && !(parent == made_parent)) {
      MakeParents(root, item.key);
      made_parent = parent;
    }
    Node* n = root->Find(item.key);
    int done = result_ok;
    switch (item.what) {
      case ImportItem::branch:
        if (n != nullptr) break;
        done = root->Add(item.key, Node::branch, Node::text);
        if (done == result_ok) SendNode(root, item.key, 1);
        break;
      case ImportItem::value:
        if (n == nullptr) {
          done = root->Add(item.key, Node::value, item.type, &item.decoded);
          if (done == result_ok) SendNode(root, item.key, 1);
        } else if (n->Type() == item.type) {
          done = root->Set(item.key, item.decoded);
          if (done == result_ok && HasListeners()) {
            String encoded(root->Find(item.key)->Value());
            encoded.PemEncode();
            String text(slavecmd::set);
            text.Append3(item.key, ConstString(" "), encoded);
            text += '\n';
            SendSlaves(text, item.key, 0);
          }
        } else {
          // A value of another type is made anew; it keeps its access
          // list unless a line of the import replaces it.
          String names;
          root->GetAccess(item.key, names);
          n->Delete();
          if (HasListeners()) {
            String text(slavecmd::del);
            text.Append2(item.key, ConstString("\n"));
            SendSlaves(text, item.key, 1);
          }
          done = root->Add(item.key, Node::value, item.type, &item.decoded);
          if (done == result_ok && names.Len() > 0)
            done = root->RestoreAccess(item.key, names);
          if (done == result_ok) SendNode(root, item.key, 1);
        }
        break;
      case ImportItem::access:
        done = root->SetAccess(item.key, item.payload);
        if (done == result_ok && HasListeners()) {
          String text(slavecmd::access);
          text.Append3(item.key, ConstString(" "), item.payload);
          text += '\n';
          SendSlaves(text, item.key, 0);
        }
        break;
    }
    if (done != result_ok) failed++;
  }
  String note("import: ");
  note.AppendInt(static_cast<int>(items.size()), 0, ' ');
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
