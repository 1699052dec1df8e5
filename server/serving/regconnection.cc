#include "server/serving/regconnection.h"

#include "ntypes/fatal.h"
#include "ntypes/ntime.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/serving/displaycache.h"
#include "server/watch/exportrender.h"
#include "server/serving/guessthrottle.h"
#include "server/daemon/reglog.h"
#include "server/daemon/regstats.h"
#include "server/watch/watchset.h"

int no_access_control = 0;

static RegTree* served = nullptr;
static Boolean read_only = 0;
static String stats_database;
static DisplayCache display_cache;

// The cache is keyed by the root, and a tree that takes the place of a freed
// one may come to lie at the same address: nothing kept may outlive it.
void RegConnection::SetTree(RegTree* tree) {
  served = tree;
  display_cache.Clear();
}
Node* RegConnection::Tree() {
  return served != nullptr ? served->Root() : nullptr;
}
RegTree* RegConnection::Served() { return served; }

void RegConnection::SetReadOnly(Boolean on) { read_only = on; }
Boolean RegConnection::ReadOnly() { return read_only; }
void RegConnection::SetStatsDatabase(const String& path) {
  stats_database = path;
}

// What the interpreter does before the handler of a command runs.
enum command_needs {
  needs_credentials = 1,  // user and password words follow the command
  needs_type = 2,         // then a type name
  needs_value = 4,        // the rest of the line after the key is base64
  only_reads = 8,         // changes nothing: its response is all it does
  // The line may carry a user and a password word, which the handler
  // checks itself; the request log masks the password word all the same.
  logs_password = 16,
  // Changes the tree, or asks for its stream of changes: a replica answers
  // it with result_read_only, since its tree follows its master's and a
  // replica of a replica would hear of changes that a download can lose.
  refused_by_replica = 32,
  // Takes no key: a request that only reads and is superseded is skipped
  // without looking for one.
  takes_no_key = 64,
};

struct RegConnection::Command {
  const char* word;
  void (RegConnection::*handler)();
  int needs;
};

const RegConnection::Command RegConnection::commands[] = {
    {regcmd::get, &RegConnection::Get, only_reads},
    {regcmd::set, &RegConnection::Set,
     needs_credentials | needs_value | refused_by_replica},
    {regcmd::del, &RegConnection::Del, needs_credentials | refused_by_replica},
    {regcmd::add, &RegConnection::AddValue,
     needs_credentials | needs_type | needs_value | refused_by_replica},
    {regcmd::addbr, &RegConnection::AddBranch,
     needs_credentials | refused_by_replica},
    {regcmd::list, &RegConnection::Listit, only_reads},
    {regcmd::display, &RegConnection::Display, only_reads},
    {regcmd::rename, &RegConnection::Rename,
     needs_credentials | refused_by_replica},
    {regcmd::setaccess, &RegConnection::SetAccess,
     needs_credentials | refused_by_replica},
    {regcmd::getaccess, &RegConnection::GetAccess, only_reads},
    {regcmd::validate, &RegConnection::JustOKit, needs_credentials},
    {regcmd::slave, &RegConnection::Slave, logs_password | refused_by_replica},
    {regcmd::stats, &RegConnection::Stats, only_reads | takes_no_key},
    {regcmd::ping, &RegConnection::JustOKit, 0},
    {regcmd::exportcmd, &RegConnection::Export, only_reads | logs_password},
    {regcmd::watch, &RegConnection::Watch, logs_password},
    {regcmd::importcmd, &RegConnection::Import,
     logs_password | refused_by_replica},
};

const RegConnection::Command* RegConnection::FindCommand(
    const StringBase& word) {
  for (const Command& c : commands)
    if (word == c.word) return &c;
  return nullptr;
}

// What the request log masks in a line whose command word is `word`. A
// command that is not known exactly is not carried out, but its line may
// still hold a password word: "Validate admin <digest>" is unknown only for
// its capital. Its words are masked as those of the command it matches
// ignoring case, or, matching none, as if it carried credentials.
int RegConnection::LoggedNeeds(const StringBase& word) {
  if (const Command* exact = FindCommand(word)) return exact->needs;
  for (const Command& c : commands)
    if (word |= c.word)
      return c.needs & (needs_credentials | logs_password) ? c.needs
                                                           : needs_credentials;
  return needs_credentials;
}

Boolean RegConnection::OnlyReadsWaiting() {
  if (watch != nullptr || import != nullptr || render_due ||
      render != nullptr || hangup || dropped || draining)
    return 0;
  const unsigned char* p = input.TouChars();
  const unsigned char* end = p + input.Len();
  int lines = 0;
  while (const void* found = memchr(p, '\n', static_cast<size_t>(end - p))) {
    const unsigned char* newline = static_cast<const unsigned char*>(found);
    ConstString one(p, static_cast<unsigned>(newline - p)), word;
    if (one.ChopWord(word, 1 /* quotes */) != 0) return 0;
    const Command* command = FindCommand(word);
    if (command == nullptr || !(command->needs & only_reads)) return 0;
    if (++lines > 64) return 0;
    p = newline + 1;
  }
  return lines > 0;
}

RegConnection::RegConnection()
    : sock(nullptr), type(Node::text), result(result_ok), keytaken(0),
      haskey(0), hangup(0), drain(0), draining(0), drain_began(0), superseded(0), writing(0), reading(0),
      dropped(0), dump(nullptr), watch(nullptr), import(nullptr),
      render_due(0), render_admin(0), render_watch(0), render_whole(nullptr),
      render(nullptr), render_waiting(0), lines_arrived(0),
      last_active(0), drained_at(0), conn_prev(nullptr),
      conn_next(nullptr), answer_prev(nullptr), answer_next(nullptr),
      answer_queued(0) {}

int RegConnection::Do(const StringBase& request) {
  line = request;
  return Do();
}

int RegConnection::Do() {
  ASSERT(Tree() != nullptr, "regconnection");
  user.Left(0);
  password.Left(0);
  value.Left(0);
  keytaken = haskey = 0;
  LogRequest();
  // A watch connection only listens: a request on it ends it.
  if (watch != nullptr) return -1;

  ConstString word;
  if (line.ChopWord(word, 1 /* quotes */) != 0) return -1;
  const Command* command = FindCommand(word);
  int needs = command != nullptr ? command->needs : 0;
  // Refused before anything else is read or checked: no credentials are
  // tried, so a replica counts no failed check against a client that came
  // to the wrong daemon.
  if (read_only && (needs & refused_by_replica)) {
    result = result_read_only;
    regstats.Request(word, result);
    // The lines of a refused import would be taken for requests: the
    // connection ends once the answer is out, as for a refusal of 6.
    if (word == regcmd::importcmd) hangup = drain = 1;
    RespondCode();
    ReleaseRequestBuffers();
    return 0;
  }
  if (needs & needs_credentials) {
    line.ChopWord(user, 1 /* quotes */);
    line.ChopWord(password, 1 /* quotes */);
    if (!CheckCredentials()) {
      result = result_access_denied;
      RespondCode();
      return 0;
    }
  }
  if (needs & needs_type) {
    ConstString typeword;
    line.ChopWord(typeword, 1 /* quotes */);
    if (!isvalidtype(typeword)) return -1;
    type = str2type(typeword);
  }
  if (needs & needs_value) {
    TakeKey();
    value = line;
    value.PemDecode();
  }

  result = result_ok;
  if (command != nullptr && (needs & only_reads) && superseded) {
    // All that matters now: a missing key ends the connection.
    if (!(needs & takes_no_key)) TakeKey();
  } else if (command != nullptr) {
    (this->*command->handler)();
  } else {
    result = result_invalid_request;
  }
  regstats.Request(word, result);
  if (result != result_ok) RespondCode();
  ReleaseRequestBuffers();
  return result == result_invalid_request ? -1 : 0;
}

int RegConnection::Validate(const StringBase& u, const StringBase& pw) {
  if (no_access_control) return 1;
  if (u == reg_anonymous && pw == reg_anonymous) return 1;
  String userkey(reg_users_prefix);
  userkey += u;
  ConstString digest;
  Node::types t;
  if (Tree()->Get(userkey, digest, t) != result_ok) return 0;
  // An empty digest would admit anybody who sends an empty password word.
  return digest.Len() > 0 && digest == pw;
}

// A failed check of a client's pair is logged with its address and counted
// against it (server/serving/guessthrottle.h); a client that fails too often within
// a second, or whose address is refused for that, is answered and then
// disconnected. The user's name is logged only when it names a user: a
// client that puts its password word first would otherwise see it logged.
Boolean RegConnection::CheckCredentials() {
  if (sock == nullptr) return Validate(user, password);
  unsigned now = Time::MonotonicSeconds();
  Boolean refused = guess_throttle.Refused(sock->address, now);
  if (!refused && Validate(user, password)) return 1;
  String userkey(reg_users_prefix);
  userkey += user;
  Node* known = user.Len() > 0 ? Tree()->Find(userkey) : nullptr;
  String who;
  if (known != nullptr && known->Kind() == Node::value)
    who = "user " + user;
  else
    who = "an unknown user";
  if (guess_throttle.Failed(sock->address, who, now)) hangup = 1;
  return 0;
}

void RegConnection::Respond(const StringBase& text, const StringBase* logged) {
  if (REG_LOGGING()) {
    String entry("resp: ");
    entry += logged != nullptr ? *logged : text;
    REG_LOG(entry);
  }
  output = text;
  if (sock) QueueAnswer();
}

void RegConnection::RespondCode() {
  String code;
  code.AppendInt(result, 0, ' ');
  code += '\n';
  Respond(code);
}

// --- Helpers of the handlers ----------------------------------------------

Boolean RegConnection::TakeKey() {
  if (!keytaken) {
    haskey = line.ChopWord(key, 1 /* quotes */) == 0;
    keytaken = 1;
  }
  if (!haskey) result = result_invalid_request;
  return haskey;
}

Node* RegConnection::KeyNode() {
  if (!TakeKey()) return nullptr;
  Node* n = Tree()->Find(key);
  if (n == nullptr) result = result_not_found;
  return n;
}

Node* RegConnection::KeyNode(Node::kinds refused) {
  Node* n = KeyNode();
  if (n == nullptr || n->Kind() != refused) return n;
  result = result_invalid_key;
  return nullptr;
}

void RegConnection::RespondOk() { Respond(ConstString("1\n")); }

// Whether the request's user may change the key; sets 6 when not.
Boolean RegConnection::Allowed() {
  if (MayChange(key)) return 1;
  result = result_access_denied;
  return 0;
}

// The access lists along the key decide, except for the list of the peers
// that may replicate: a replica receives every user's digest, so whoever
// could name a peer there would be the administrator in all but name,
// whatever part of the tree he was granted.
Boolean RegConnection::MayChange(const StringBase& k) {
  if (k == reg_allow_slaves_key && user != reg_admin_user) return 0;
  return Tree()->CheckAccess(k, user) == 0;
}

// The branch whose values are the users' digests, or null.
const Node* RegConnection::UsersBranch() {
  const Node* users = Tree()->Find(ConstString(reg_users_branch));
  return users != nullptr && users->Kind() == Node::branch ? users : nullptr;
}

static void AppendCount(String& out, int count) {
  out += "1 ";
  out.AppendInt(count, 0, ' ');
  out += '\n';
}

// Values are shown raw, and a value may hold line breaks of its own: the
// count announces the lines that really follow, so that a client reading
// that many lines stays in step with its next answer.
static int LineCount(const StringBase& body) { return body.Count('\n'); }

// --- Handlers -------------------------------------------------------------

void RegConnection::Get() {
  Node* n = KeyNode(Node::branch);
  if (n == nullptr) return;
  const Node* users = UsersBranch();
  if (users != nullptr && n->IsBelow(users)) {
    result = result_access_denied;
    return;
  }
  // The answer is built in `reply` and the base64 in `value`, which a get
  // has no other use for: both keep their buffers from request to request
  // while small, so a connection's gets allocate nothing once it has served
  // one, and Do frees them after a large one.
  reply.Left(0);
  reply += "1  ";
  reply += type2str(n->Type());
  reply += ' ';
  unsigned head = reply.Len();
  value = n->Value();
  value.PemEncode();
  reply.Append2(value, ConstString("\n"));
  if (n->Type() != Node::encrypted) {
    Respond(reply);
    return;
  }
  String logged(ConstString(reply.TouChars(), head));
  logged.AppendChars2(reg_secret_mask, "\n");
  Respond(reply, &logged);
}

void RegConnection::GetAccess() {
  if (!TakeKey()) return;
  String names;
  result = Tree()->GetAccess(key, names);
  if (result != result_ok) return;
  names.PemEncode();
  String text("1 ");
  text.Append2(names, ConstString("\n"));
  Respond(text);
}

int RegConnection::ListAnswer(Node* n, const Node*, String& answer) {
  String body;
  int lines = n->Listit(body);
  AppendCount(answer, lines);
  answer += body;
  return lines;
}

void RegConnection::Listit() {
  Node* n = KeyNode(Node::value);
  if (n == nullptr || RenderAside(n, ListAnswer)) return;
  String text;
  ListAnswer(n, nullptr, text);
  Respond(text);
}

// The whole answer to "display" of n: the count line, then the lines.
// Returns 0, or -1 when the lines would pass the bound on renderings.
static int RenderDisplay(Node* n, const Node* users, Boolean hide_encrypted,
                         String& text) {
  String body;
  if (n->Display(served->Limits(), body, 0, users, hide_encrypted) < 0)
    return -1;
  AppendCount(text, LineCount(body));
  text += body;
  return 0;
}

int RegConnection::DisplayAnswer(Node* n, const Node* users,
                                 String& answer) {
  if (RenderDisplay(n, users, 0, answer) < 0) return -1;
  return atoi(answer.Chars() + 2);
}

// An answer of at most this many nodes or bytes is rendered within its
// request: it costs the loop about a millisecond, less than starting a
// child would (server/serving/answerchild.h). A larger one waits for a child, which
// renders it from the tree as it is once the changes of this pass are
// durable (StartRender, from SendOutput); its answer is logged by its count
// of lines alone.
static const unsigned long inline_nodes = 4096;
static const unsigned long inline_bytes = 1ul << 20;

Boolean RegConnection::RenderAside(Node* n, AnswerChild::WholeAnswer render) {
  if (sock == nullptr) return 0;
  unsigned long nodes = 0, bytes = 0;
  if (render == ListAnswer) {
    for (Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) {
      bytes += c->Name().Len() + 3;
      if (++nodes > inline_nodes || bytes > inline_bytes) break;
    }
  } else {
    unsigned long lines;
    if (ExportRender::Measure(n, ConstString(), 1, inline_nodes, lines,
                              bytes) < 0)
      nodes = inline_nodes + 1;
  }
  if (nodes <= inline_nodes && bytes <= inline_bytes) return 0;
  render_due = 1;
  render_key.assign(key.ToChars(), key.Len());
  render_watch = 0;
  render_whole = render;
  output.Left(0);
  QueueAnswer();
  return 1;
}

// Clients that repeat a display of a large subtree are answered from the
// cache until the tree changes: rendering it anew each time would hold every
// other client behind them. A subtree whose lines would pass the bound on
// renderings (TreeLimits::max_render) is refused with 3 rather than built.
void RegConnection::Display() {
  Node* n = KeyNode();
  if (n == nullptr) return;
  const DisplayCache::Answer* cached = display_cache.Find(Tree(), key);
  if ((cached == nullptr || (REG_LOGGING() && !cached->has_logged)) &&
      RenderAside(n, DisplayAnswer))
    return;
  // The client may see "encrypted" values, as "get" shows them; the log may
  // not.
  Boolean logging = REG_LOGGING();
  const DisplayCache::Answer* kept = display_cache.Find(Tree(), key);
  if (kept == nullptr || (logging && !kept->has_logged)) {
    const Node* users = UsersBranch();
    String text, logged;
    if (RenderDisplay(n, users, 0, text) < 0 ||
        (logging && RenderDisplay(n, users, 1, logged) < 0)) {
      result = result_invalid_key;
      return;
    }
    display_cache.Keep(Tree(), key, text, logging ? &logged : nullptr,
                       served->Limits().max_render);
    kept = display_cache.Find(Tree(), key);
    if (kept == nullptr) {
      Respond(text, logging ? &logged : nullptr);
      return;
    }
  }
  Respond(kept->text, kept->has_logged ? &kept->logged : nullptr);
}

void RegConnection::Set() {
  if (!TakeKey() || !Allowed()) return;
  result = served->Set(key, value);
  if (result != result_ok) return;
  ReplicateSet();
  RespondOk();
}

// Whether every name of an access text can be stored as one name. A
// quoted word may hold blanks, but the record, the dump and the change
// stream all join the names with blanks, so such a name would come back as
// several names at the next start and on every replica: one of them, say
// "admin2", would then be granted what was never granted to it. Names are
// therefore separated by blanks or commas and never quoted.
Boolean AcceptableAccessNames(const StringBase& names) {
  return RegFitNames(names);
}

// The root has no record of its own (its key is empty, which the store never
// holds), so an access list on it would be acknowledged and then lost at the
// next start: it is refused like the other changes that the root cannot take.
void RegConnection::SetAccess() {
  if (!TakeKey()) return;
  Node* n = Tree()->Find(key);
  if (n == Tree()) {
    result = result_invalid_key;
    return;
  }
  if (!Allowed()) return;
  if (!AcceptableAccessNames(line)) {
    result = result_invalid_key;
    return;
  }
  result = served->SetAccess(key, line);
  if (result != result_ok) return;
  ReplicateSetAccess();
  RespondOk();
}

void RegConnection::Del() {
  Node* n = KeyNode();
  if (n == nullptr) return;
  if (n == Tree()) {
    result = result_invalid_key;
    return;
  }
  if (!Allowed()) return;
  n->Delete(*served);
  ReplicateDel();
  RespondOk();
}

// An existing value takes the new value as "set" would, tested against its
// own type; a refused add of a new value leaves no trace.
void RegConnection::Add(Node::kinds kind) {
  if (!TakeKey() || !Allowed()) return;
  if (!NewKeyFits()) return;
  if (kind == Node::branch) {
    result = served->Add(key, kind, Node::text);
  } else {
    // A new value is made holding its value, in one record: a refused one
    // leaves nothing, and a crash cannot leave one half made.
    result = served->Add(key, kind, type, &value);
    if (result == result_exists) result = served->Set(key, value);
  }
  if (result != result_ok) return;
  ReplicateAdd(kind);
  RespondOk();
}

// Whether the key of an "add" or "branch" may be made: its last name must
// be a fit name. The names above it exist already, or the tree refuses the
// key; one made before names were checked is taken as it is. An empty name
// is left to the tree, which answers for it as it always has.
Boolean RegConnection::NewKeyFits() {
  unsigned last = key.Findr(reg_key_separator);
  ConstString name(key);
  if (last != StringBase::NOT_FOUND) name.Skip(last + 1);
  if (name.Len() == 0 || RegFitName(name)) return 1;
  result = result_invalid_key;
  return 0;
}

// Renaming creates the new key as surely as "add" does, so the user must be
// allowed to change the new key as well as the old one; otherwise a grant on
// one node would let its holder move it anywhere among its siblings.
void RegConnection::Rename() {
  if (!TakeKey() || !Allowed()) return;
  unsigned last = key.Findr(reg_key_separator);
  String newkey;
  if (last != StringBase::NOT_FOUND) {
    ConstString parent;
    key.SubString(parent, 0, last);
    newkey += parent;
  }
  newkey += line;
  if (!RegFitName(line)) {
    result = result_invalid_key;
    return;
  }
  if (!MayChange(newkey)) {
    result = result_access_denied;
    return;
  }
  result = served->Rename(key, line);
  if (result != result_ok) return;
  ReplicateRename();
  RespondOk();
}

void RegConnection::Stats() {
  int count = 0;
  String queued = QueuedForSlaves(count);
  Respond(regstats.Render(Tree(), stats_database,
                          static_cast<int>(SlaveCount()), queued, count,
                          static_cast<unsigned long>(watchset.Count())));
}

void RegConnection::JustOKit() {
  result = result_ok;
  RespondOk();
}

// --- The request log -------------------------------------------------------

// Takes the next word off rest like ChopWord and tells where its token lies
// in the line, quotes included.
static int NextToken(ConstString& rest, ConstString& word,
                     const unsigned char*& start, const unsigned char*& end) {
  while (rest.Len() > 0 && rest.uChar(0) <= ' ') rest.Skip(1);
  start = rest.TouChars();
  Boolean quoted = rest.StartsWith('"');
  if (rest.ChopWord(word, 1 /* quotes */) != 0) return -1;
  end = word.TouChars() + word.Len();
  if (quoted && word.TouChars() == start + 1) end++;  // the closing quote
  return 0;
}

// Whether the value of an "add" or "set" for key is a secret: an "encrypted"
// value, or a user's digest.
Boolean RegConnection::SecretValue(const StringBase& k,
                                   const StringBase& typeword) {
  if (typeword == type2str(Node::encrypted)) return 1;
  if (k.StartsWith(ConstString(reg_users_prefix))) return 1;
  Node* n = Tree()->Find(k);
  return n != nullptr && n->Kind() == Node::value &&
         n->Type() == Node::encrypted;
}

// Logs the request line with the password word and secret values masked.
void RegConnection::LogRequest() {
  if (!REG_LOGGING()) return;
  String entry("req:  ");
  const unsigned char* copied = line.TouChars();
  const unsigned char* stop = line.TouChars() + line.Len();
  const unsigned char *start, *end;
  ConstString rest(line), word, typeword;
  int needs = 0;
  if (NextToken(rest, word, start, end) == 0) needs = LoggedNeeds(word);
  if (needs & (needs_credentials | logs_password)) {
    NextToken(rest, word, start, end);
    if (NextToken(rest, word, start, end) == 0) {
      entry.AppendData(copied, start - copied);
      entry += reg_secret_mask;
      copied = end;
    }
  }
  if (needs & needs_type) NextToken(rest, typeword, start, end);
  if ((needs & needs_value) && NextToken(rest, word, start, end) == 0 &&
      rest.Len() > 0 && SecretValue(word, typeword)) {
    entry.AppendData(copied, rest.TouChars() - copied);
    entry += reg_secret_mask;
    copied = stop;
  }
  entry.AppendData(copied, stop - copied);
  entry += '\n';
  REG_LOG(entry);
}
