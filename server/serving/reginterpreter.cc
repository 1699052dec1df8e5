#include "server/serving/reginterpreter.h"

#include <stdlib.h>

#include <new>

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
#include "server/changes/fanout.h"
#include "server/changes/history.h"

int no_access_control = 0;

static RegTree* served = nullptr;
static Boolean read_only = 0;
static String stats_database;
static DisplayCache display_cache;

// The cache is keyed by the root, and a tree that takes the place of a freed
// one may come to lie at the same address: nothing kept may outlive it.
void RegInterpreter::SetTree(RegTree* tree) {
  served = tree;
  display_cache.Clear();
}
Node* RegInterpreter::Tree() {
  return served != nullptr ? served->Root() : nullptr;
}
RegTree* RegInterpreter::Served() { return served; }

RegInterpreter::RegInterpreter(RegConnection* connection)
    : peer(nullptr), type(Node::text), result(result_ok), keytaken(0),
      haskey(0), hangup(0), drain(0), superseded(0), held(0), turn_taken(0),
      held_until(0), failed_checks(0), conn(connection) {}

void RegInterpreter::SetReadOnly(Boolean on) { read_only = on; }
Boolean RegInterpreter::ReadOnly() { return read_only; }
void RegInterpreter::SetStatsDatabase(const String& path) {
  stats_database = path;
}



const RegInterpreter::Command RegInterpreter::commands[] = {
    {regcmd::get, &RegInterpreter::Get, only_reads, nullptr},
    {regcmd::set, &RegInterpreter::Set,
     needs_credentials | needs_value | refused_by_replica, nullptr},
    {regcmd::del, &RegInterpreter::Del,
     needs_credentials | refused_by_replica, nullptr},
    {regcmd::add, &RegInterpreter::AddValue,
     needs_credentials | needs_type | needs_value | refused_by_replica, nullptr},
    {regcmd::addbr, &RegInterpreter::AddBranch,
     needs_credentials | refused_by_replica, nullptr},
    {regcmd::list, &RegInterpreter::Listit, only_reads, nullptr},
    {regcmd::display, &RegInterpreter::Display, only_reads, nullptr},
    {regcmd::rename, &RegInterpreter::Rename,
     needs_credentials | refused_by_replica, nullptr},
    {regcmd::setaccess, &RegInterpreter::SetAccess,
     needs_credentials | refused_by_replica, nullptr},
    {regcmd::getaccess, &RegInterpreter::GetAccess, only_reads, nullptr},
    {regcmd::validate, &RegInterpreter::JustOKit, needs_credentials, nullptr},
    {regcmd::slave, nullptr, logs_password | refused_by_replica,
     &RegConnection::Slave},
    {regcmd::stats, &RegInterpreter::Stats,
     only_reads | takes_no_key | logs_password, nullptr},
    {regcmd::ping, &RegInterpreter::JustOKit, 0, nullptr},
    {regcmd::exportcmd, nullptr, only_reads | logs_password,
     &RegConnection::Export},
    {regcmd::watch, nullptr, logs_password, &RegConnection::Watch},
    {regcmd::importcmd, nullptr, logs_password | refused_by_replica,
     &RegConnection::Import},
    {regcmd::replicate, nullptr, refused_by_replica,
     &RegConnection::Replicate},
};

const RegInterpreter::Command* RegInterpreter::FindCommand(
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
int RegInterpreter::LoggedNeeds(const StringBase& word) {
  if (const Command* exact = FindCommand(word)) return exact->needs;
  for (const Command& c : commands)
    if (word |= c.word)
      return c.needs & (needs_credentials | logs_password) ? c.needs
                                                           : needs_credentials;
  return needs_credentials;
}

Boolean RegInterpreter::OnlyReads(const StringBase& request) {
  ConstString rest(request), word;
  if (rest.ChopWord(word, 1 /* quotes */) != 0) return 0;
  const Command* command = FindCommand(word);
  return command != nullptr && (command->needs & only_reads);
}


int RegInterpreter::Do(const StringBase& request) {
  line = request;
  return Do();
}

int RegInterpreter::Do() {
  ASSERT(Tree() != nullptr, "regconnection");
  user.Left(0);
  password.Left(0);
  value.Left(0);
  keytaken = haskey = 0;
  held = 0;
  // A request held for its turn was logged when it came.
  if (!turn_taken) LogRequest();
  // A watch connection only listens: a request on it ends it.
  if (conn != nullptr && conn->Watching()) return -1;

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
      if (held) return 1;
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
  } else if (command != nullptr && command->stream != nullptr) {
    if (conn != nullptr)
      (conn->*command->stream)();
    else
      result = result_invalid_key;
  } else if (command != nullptr) {
    (this->*command->handler)();
    // Every acknowledged change request is one revision more.
    if (result == result_ok && (needs & refused_by_replica)) {
      Served()->Advance();
      fanout.Revision(Served()->Revision());
    }
  } else {
    result = result_invalid_request;
  }
  if (held) return 1;
  // A turn is good for the one request it was taken for.
  turn_taken = 0;
  regstats.Request(word, result);
  if (result != result_ok) RespondCode();
  ReleaseRequestBuffers();
  return result == result_invalid_request ? -1 : 0;
}

namespace {

// A buffer up to this size stays with its connection for the next request;
// a larger one is freed once its answer has left. Every ordinary request
// and answer fits, so only the rare large one costs an allocation.
const unsigned keep_bytes = 64u << 10;

unsigned Capacity(const String& s) {
  return s.FreeSpaceAtStart() + s.Len() + s.FreeSpaceOnEnd() + 1;
}

}  // namespace

// A String frees its buffer only when destroyed: assigning and emptying
// keep it.
void ReleaseBuffer(String& s) {
  if (Capacity(s) <= keep_bytes) {
    s.Left(0);
    return;
  }
  s.~String();
  new (&s) String();
}

void RegInterpreter::ReleaseRequestBuffers() {
  ReleaseBuffer(line);
  ReleaseBuffer(value);
  ReleaseBuffer(reply);
}

int RegInterpreter::Validate(const StringBase& u, const StringBase& pw) {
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

// A check of a user whose password is being guessed waits for its turn
// (server/serving/guessthrottle.h): the request is held, and made again
// from its start when the turn comes. A failed check is logged with the
// peer's address and counted against the user; a connection that fails
// connection_failures times is answered and then disconnected. Anonymous
// requests take no turns. The user's name is logged only when it names a
// user: a client that puts its password word first would otherwise see it
// logged.
Boolean RegInterpreter::CheckCredentials() {
  if (peer == nullptr || no_access_control ||
      (user == reg_anonymous && password == reg_anonymous))
    return Validate(user, password);
  String userkey(reg_users_prefix);
  userkey += user;
  Node* known = user.Len() > 0 ? Tree()->Find(userkey) : nullptr;
  Boolean is_user = known != nullptr && known->Kind() == Node::value;
  ConstString turns = is_user ? ConstString(user) : ConstString();
  if (!TakeTurn(turns)) return 0;
  long long now = Time::MonotonicMs();
  if (Validate(user, password)) {
    guess_throttle.Succeeded(turns);
    return 1;
  }
  guess_throttle.Failed(*peer, turns,
                        is_user ? "user " + user : String("an unknown user"),
                        now);
  if (++failed_checks >= GuessThrottle::connection_failures) hangup = 1;
  return 0;
}

Boolean RegInterpreter::TakeTurn(const StringBase& turns) {
  if (turn_taken) {
    turn_taken = 0;
    return 1;
  }
  long long now = Time::MonotonicMs();
  unsigned long wait = guess_throttle.Admit(turns, now);
  if (wait == 0) return 1;
  held = 1;
  held_until = now + static_cast<long long>(wait);
  return 0;
}

void RegInterpreter::Respond(const StringBase& text, const StringBase* logged) {
  if (REG_LOGGING()) {
    String entry("resp: ");
    entry += logged != nullptr ? *logged : text;
    REG_LOG(entry);
  }
  output = text;
  if (conn != nullptr) conn->AnswerWaiting();
}

void RegInterpreter::RespondCode() {
  String code;
  code.AppendInt(result, 0, ' ');
  code += '\n';
  Respond(code);
}

// --- Helpers of the handlers ----------------------------------------------

Boolean RegInterpreter::TakeKey() {
  if (!keytaken) {
    haskey = line.ChopWord(key, 1 /* quotes */) == 0;
    keytaken = 1;
  }
  if (!haskey) result = result_invalid_request;
  return haskey;
}

Node* RegInterpreter::KeyNode() {
  if (!TakeKey()) return nullptr;
  Node* n = Tree()->Find(key);
  if (n == nullptr) result = result_not_found;
  return n;
}

Node* RegInterpreter::KeyNode(Node::kinds refused) {
  Node* n = KeyNode();
  if (n == nullptr || n->Kind() != refused) return n;
  result = result_invalid_key;
  return nullptr;
}

void RegInterpreter::RespondOk() { Respond(ConstString("1\n")); }

// Whether the request's user may change the key; sets 6 when not.
Boolean RegInterpreter::Allowed() {
  if (MayChange(key)) return 1;
  result = result_access_denied;
  return 0;
}

// The access lists along the key decide, except for the list of the peers
// that may replicate: a replica receives every user's digest, so whoever
// could name a peer there would be the administrator in all but name,
// whatever part of the tree he was granted.
Boolean RegInterpreter::MayChange(const StringBase& k) {
  if ((k == reg_allow_slaves_key || k == reg_allow_replicators_key) &&
      user != reg_admin_user)
    return 0;
  return Tree()->CheckAccess(k, user) == 0;
}

// The branch whose values are the users' digests, or null.
const Node* RegInterpreter::UsersBranch() {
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

void RegInterpreter::Get() {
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

void RegInterpreter::GetAccess() {
  if (!TakeKey()) return;
  String names;
  result = Tree()->GetAccess(key, names);
  if (result != result_ok) return;
  names.PemEncode();
  String text("1 ");
  text.Append2(names, ConstString("\n"));
  Respond(text);
}

int RegInterpreter::ListAnswer(Node* n, const Node*, String& answer) {
  String body;
  int lines = n->Listit(body);
  AppendCount(answer, lines);
  answer += body;
  return lines;
}

void RegInterpreter::Listit() {
  Node* n = KeyNode(Node::value);
  if (n == nullptr || (conn != nullptr && conn->RenderAside(n, ListAnswer)))
    return;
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

int RegInterpreter::DisplayAnswer(Node* n, const Node* users,
                                 String& answer) {
  if (RenderDisplay(n, users, 0, answer) < 0) return -1;
  return atoi(answer.Chars() + 2);
}

// Clients that repeat a display of a large subtree are answered from the
// cache until the tree changes: rendering it anew each time would hold every
// other client behind them. A subtree whose lines would pass the bound on
// renderings (TreeLimits::max_render) is refused with 3 rather than built.
void RegInterpreter::Display() {
  Node* n = KeyNode();
  if (n == nullptr) return;
  const DisplayCache::Answer* cached = display_cache.Find(Tree(), key);
  if ((cached == nullptr || (REG_LOGGING() && !cached->has_logged)) &&
      conn != nullptr && conn->RenderAside(n, DisplayAnswer))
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

void RegInterpreter::Set() {
  if (!TakeKey() || !Allowed()) return;
  result = served->Set(key, value);
  if (result != result_ok) return;
  // The value as the tree stored it ("yes" for a boolean set to "y"), so
  // that a watcher, which applies no type rules of its own, holds what the
  // daemon holds.
  Publish(Change::set, key);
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
void RegInterpreter::SetAccess() {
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
  // The names as the node holds them, not as the request wrote them: the
  // request may separate them by commas or runs of blanks, which the
  // stream does not carry.
  Publish(Change::access, key);
  RespondOk();
}

void RegInterpreter::Del() {
  Node* n = KeyNode();
  if (n == nullptr) return;
  if (n == Tree()) {
    result = result_invalid_key;
    return;
  }
  if (!Allowed()) return;
  n->Delete(*served);
  Publish(Change::removed, key);
  RespondOk();
}

// An existing value takes the new value as "set" would, tested against its
// own type; a refused add of a new value leaves no trace.
void RegInterpreter::Add(Node::kinds kind) {
  if (!TakeKey() || !Allowed()) return;
  if (!NewKeyFits()) return;
  if (kind == Node::branch) {
    result = served->Add(key, kind, Node::text);
  } else {
    // A new value is made holding its value, in one record: a refused one
    // leaves nothing, and a crash cannot leave one half made.
    result = served->Add(key, kind, type, &value);
    if (result == result_exists) {
      result = served->Set(key, value);
      if (result != result_ok) return;
      Publish(Change::set, key);
      RespondOk();
      return;
    }
  }
  if (result != result_ok) return;
  Publish(Change::made, key);
  RespondOk();
}

// Whether the key of an "add" or "branch" may be made: its last name must
// be a fit name. The names above it exist already, or the tree refuses the
// key; one made before names were checked is taken as it is. An empty name
// is left to the tree, which answers for it as it always has.
Boolean RegInterpreter::NewKeyFits() {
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
void RegInterpreter::Rename() {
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
  // Followers get a rename as the removal of the old key and the whole
  // subtree under the new one, which leaves them with what this daemon
  // holds; the fan-out sends a large subtree in pieces.
  Publish(Change::removed, key);
  Publish(Change::moved, newkey);
  RespondOk();
}

// The counters are anybody's who is admitted; where the replicas connect
// from is the administrator's alone, who names himself with the
// credentials that may follow the command word. Wrong credentials are
// refused as for any request, and count as a failed check.
void RegInterpreter::Stats() {
  Boolean admin = 0;
  if (line.ChopWord(user, 1 /* quotes */) == 0) {
    line.ChopWord(password, 1 /* quotes */);
    if (!CheckCredentials()) {
      result = result_access_denied;
      return;
    }
    admin = user == reg_admin_user;
  }
  Respond(StatsAnswer(admin));
}

String RegInterpreter::StatsAnswer(Boolean replicas) {
  int count = 0;
  String queued;
  if (replicas) queued = fanout.QueuedForReplicas(count);
  return regstats.Render(Tree(), served != nullptr ? served->Revision() : 0,
                         stats_database, static_cast<int>(fanout.Replicas()),
                         queued, count,
                         static_cast<unsigned long>(fanout.Watchers()));
}

// Finds the node only when somebody follows: most changes have nobody to
// tell.
void RegInterpreter::Publish(Change::Op op, const StringBase& k) {
  if (fanout.Empty() && !history.Enabled()) return;
  const Node* n = op == Change::removed ? nullptr : Tree()->Find(k);
  fanout.Publish(Change{op, ConstString(k), n, nullptr});
}

void RegInterpreter::JustOKit() {
  result = result_ok;
  RespondOk();
}
