// Import: the loading of export lines into the tree, checked line by line
// as they arrive and applied whole, in one pass, or not at all. The lines
// and answers are described in proto/slaveproto.h.

#include <string>
#include <unordered_map>
#include <vector>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "server/daemon/daemonlog.h"
#include "server/daemon/reglog.h"
#include "server/serving/connectionlimits.h"
#include "server/changes/fanout.h"
#include "server/changes/history.h"
#include "server/serving/regconnection.h"
#include "server/watch/watchkeys.h"

namespace {

// The most lines an import may announce; its bytes are bounded by the
// served tree's max_render, as the largest export is.
const unsigned long import_max_lines = 1ul << 26;

// Whether a key could be made by a request: every name in it a fit name
// (proto/regproto.h), within the served tree's bounds, where an import
// goes.
Boolean GoodKey(const StringBase& key) {
  const TreeLimits& limits = RegConnection::Served()->Limits();
  if (key.Len() == 0 || key.Len() > limits.max_key) return 0;
  if (key.Count(reg_key_separator) >= limits.max_depth) return 0;
  ConstString rest(key), name;
  while (rest.ChopLine(name, reg_key_separator) == 0)
    if (!RegFitName(name)) return 0;
  return key.uChar(key.Len() - 1) != reg_key_separator;
}

}  // namespace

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

// Hands the change at key to the fan-out, with the node as it now is.
void PublishAt(Node* root, Change::Op op, const StringBase& key) {
  if (fanout.Empty() && !history.Enabled()) return;
  const Node* n = op == Change::removed ? nullptr : root->Find(key);
  fanout.Publish(Change{op, ConstString(key), n, nullptr});
}

// Makes every missing parent of key as a branch.
void MakeParents(const RegTree& tree, const StringBase& key) {
  Node* root = tree.Root();
  for (unsigned i = 0; i < key.Len(); i++) {
    if (key.uChar(i) != reg_key_separator) continue;
    ConstString parent(key.TouChars(), i);
    if (root->Find(parent) != nullptr) continue;
    if (tree.Add(parent, Node::branch, Node::text) == result_ok)
      PublishAt(root, Change::made, parent);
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
  Boolean valid = CheckCredentials();
  if (held) return;  // asked again when its check's turn comes
  if (!valid || user != reg_admin_user) {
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
  const unsigned max_render = Served()->Limits().max_render;
  if (import->bytes + line.Len() + 1 > max_render) {
    String why("the import passes the bound of ");
    why.AppendInt(static_cast<int>(max_render), 0, ' ');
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
  const RegTree& tree = *Served();
  Node* root = tree.Root();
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
      MakeParents(tree, item.line.key);
      made_parent = parent;
    }
    Node* n = root->Find(item.line.key);
    int done = result_ok;
    switch (item.what) {
      case ImportItem::branch:
        if (n != nullptr) break;
        done = tree.Add(item.line.key, Node::branch, Node::text);
        if (done == result_ok) PublishAt(root, Change::made, item.line.key);
        break;
      case ImportItem::value:
        if (n == nullptr) {
          done = tree.Add(item.line.key, Node::value, item.type, &item.line.value);
          if (done == result_ok) PublishAt(root, Change::made, item.line.key);
        } else if (n->Type() == item.type) {
          done = tree.Set(item.line.key, item.line.value);
          if (done == result_ok) PublishAt(root, Change::set, item.line.key);
        } else {
          // A value of another type is made anew; it keeps its access
          // list unless a line of the import replaces it.
          String names;
          root->GetAccess(item.line.key, names);
          n->Delete(tree);
          PublishAt(root, Change::removed, item.line.key);
          done = tree.Add(item.line.key, Node::value, item.type, &item.line.value);
          if (done == result_ok && names.Len() > 0)
            done = tree.RestoreAccess(item.line.key, names);
          if (done == result_ok) PublishAt(root, Change::made, item.line.key);
        }
        break;
      case ImportItem::access:
        done = tree.SetAccess(item.line.key, item.line.names);
        if (done == result_ok) PublishAt(root, Change::access, item.line.key);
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
  // One request, one revision, however many lines it held.
  Served()->Advance();
  fanout.Revision(Served()->Revision());
  RespondOk();
}
