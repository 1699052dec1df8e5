// The registry operations of a connected Registry object: each sends one
// request line (some send several in turn) and interprets the answer. The
// words of the requests and answers are those of proto/regproto.h.

#include <stdlib.h>

#include "client/clientcache.h"
#include "client/registry.h"
#include "ntypes/pwhash.h"
#include "ntypes/socket.h"
#include "proto/regproto.h"

namespace {

// The protocol's type of each RegType, indexed by the RegType: a secret
// travels as "encrypted" whether it is sent in clear or as its digest.
const reg_types WIRE_TYPES[] = {reg_type_text,      reg_type_binary,
                                reg_type_boolean,   reg_type_integer,
                                reg_type_encrypted, reg_type_encrypted};

// Failure texts of the operations that read more than a status line.
const char* const CLOSED_AFTER_REQUEST =
    "The registry closed the connection in the middle of its answer: is "
    "registryd running?";
const char* const SOCKET_READ = "Socket read";

// After this many bytes have been consumed at the front of a receive buffer,
// the rest slides back to its start, so a long rendering does not keep
// growing the buffer.
const unsigned SLIDE_THRESHOLD = 512;

// Entries a listing makes room for before its lines arrive; it doubles as
// they come.
const int LIST_ROOM = 64;

// A path setting may name other settings, which may name others in turn;
// settings that name each other would expand for ever. Past this many
// replacements the expansion gives up.
const int MAX_PATH_REPLACEMENTS = 32;

// The RegType of a type name as a value answer carries it (encrypted for
// "encrypted"); a name the client does not know counts as binary.
Registry::RegType TypeOfName(const StringBase& name) {
  int wire = RegTypeOfName(name);
  for (int type = Registry::text; type <= Registry::encrypted; type++)
    if (WIRE_TYPES[type] == wire) return static_cast<Registry::RegType>(type);
  return Registry::binary;
}

// The parent of a key: the text before its last separator, or the empty key.
String ParentKey(const StringBase& key) {
  String parent;
  unsigned last = key.Findr(reg_key_separator);
  if (last != StringBase::NOT_FOUND) key.SubString(parent, 0, last - 1);
  return parent;
}

// A request begins with its command word and a blank.
String Request(const char* command) {
  String request(128, 0);
  request += command;
  request += ' ';
  return request;
}

// A request of a command without credentials: the word, a blank, the key.
String KeyRequest(const char* command, const StringBase& key) {
  String request = Request(command);
  request += key;
  return request;
}

String Base64(const StringBase& value) {
  String encoded(value);
  encoded.PemEncode();
  return encoded;
}

}  // namespace

// The daemon's own rule (proto/regproto.h): what it would refuse is
// refused here before a request is sent.
Boolean Registry::AcceptableWord(const StringBase& word) {
  return word.Len() == 0 || RegFitName(word) ? 1 : 0;
}

Boolean Registry::AcceptableNames(const StringBase& names) {
  return RegFitNames(names) ? 1 : 0;
}

int Registry::BadWord() {
  result_code = result_invalid_key;
  SetError();
  return -1;
}

int Registry::CheckWords(std::initializer_list<ConstString> words) {
  for (const ConstString& word : words)
    if (!AcceptableWord(word)) return BadWord();
  return 0;
}

const char* Registry::TypeName(RegType type) {
  return reg_type_names[WIRE_TYPES[type]];
}

void Registry::AppendCredentials(String& request, const StringBase& user,
                                 const StringBase& password) {
  if (user.Len() == 0)
    request += reg_anonymous;
  else
    request += user;
  request += ' ';
  if (password.Len() == 0)
    request += reg_anonymous;
  else
    request += DigestPassword(password);
  request += ' ';
}

int Registry::Query(const char* command, const StringBase& key) {
  if (socket == nullptr) return NoConnection();
  return WriteReq(KeyRequest(command, key), resend_safe);
}

int Registry::ReadStatus(String& received, String& line, const char* failure) {
  if (ReadLine(received, line, failure) < 0) return -1;
  return TakeStatus(line);
}

int Registry::Change(const char* command, Resend resend,
                     const StringBase& user, const StringBase& password,
                     std::initializer_list<ConstString> words) {
  if (socket == nullptr) return NoConnection();
  String request = Request(command);
  AppendCredentials(request, user, password);
  for (const ConstString& word : words) {
    if (&word != words.begin()) request += ' ';
    request += word;
  }
  if (WriteReq(request, resend) < 0) return -1;
  return GetOKResp();
}

int Registry::Get(const StringBase& key, String& value,
                  Registry::RegType* type) {
  if (CheckWords({key}) < 0) return -1;
  ClientCache* cache = ClientCache::Current();
  if (cache != nullptr && type == nullptr && cache->Answers(key))
    return cache->Get(key, value, *this);
  if (Query(regcmd::get, key) < 0) return -1;
  String received;
  if (ReadStatus(received, value, CLOSED_AFTER_REQUEST) < 0) {
    value.Left(0);
    return -1;
  }
  ConstString rest(value), word;
  rest.Skip(2);
  if (rest.ChopWord(word, 1 /* quotes */) < 0) {
    // "1" without a type word is no answer of the daemon's.
    result_code = -1;
    SetError();
    value.Left(0);
    return -1;
  }
  if (type != nullptr) *type = TypeOfName(word);
  String decoded(rest);
  decoded.PemDecode();
  value = decoded;
  return 0;
}

int Registry::GetAccess(const StringBase& key, String& access) {
  if (CheckWords({key}) < 0) return -1;
  if (Query(regcmd::getaccess, key) < 0) return -1;
  String received, line;
  if (ReadStatus(received, line, CLOSED_AFTER_REQUEST) < 0) return -1;
  line.Skip(2);
  line.PemDecode();
  access = line;
  return 0;
}

int Registry::Validate(const StringBase& user, const StringBase& password) {
  if (CheckWords({user}) < 0) return -1;
  if (socket == nullptr) return NoConnection();
  // The password word is a digest even for an empty password, and the user
  // word is sent as given: an empty user name leaves three blanks in a row.
  String request = Request(regcmd::validate);
  request += ' ';
  request += user;
  request += ' ';
  request += DigestPassword(password);
  if (WriteReq(request, resend_safe) < 0) return -1;
  return CredentialsOnly(GetOKResp());
}

int Registry::Set(const StringBase& key, const StringBase& value,
                  const StringBase& user, const StringBase& password) {
  if (CheckWords({key, user}) < 0) return -1;
  return Change(regcmd::set, resend_safe, user, password,
                {key, Base64(value)});
}

int Registry::SetAccess(const StringBase& key, const StringBase& access,
                        const StringBase& user, const StringBase& password) {
  if (CheckWords({key, user}) < 0) return -1;
  if (!AcceptableNames(access)) return BadWord();
  return Change(regcmd::setaccess, resend_safe, user, password,
                {key, access});
}

int Registry::Delete(const StringBase& key, const StringBase& user,
                     const StringBase& password) {
  if (CheckWords({key, user}) < 0) return -1;
  return Change(regcmd::del, resend_never, user, password, {key});
}

int Registry::Rename(const StringBase& key, const StringBase& newname,
                     const StringBase& user, const StringBase& password) {
  if (CheckWords({key, newname, user}) < 0) return -1;
  return Change(regcmd::rename, resend_never, user, password,
                {key, newname});
}

int Registry::Display(const StringBase& key, String& out) {
  if (CheckWords({key}) < 0) return -1;
  if (Query(regcmd::display, key) < 0) return -1;
  out.Left(0);
  String received, line;
  if (CredentialsOnly(ReadStatus(received, line, SOCKET_READ)) < 0)
    return -1;
  line.Skip(2);
  for (int n = line.ToInt(); n > 0; n--) {
    if (ReadLine(received, line, SOCKET_READ) < 0) return -1;
    out += line;
    out += '\n';
    received.MoveStart(SLIDE_THRESHOLD);
  }
  return 0;
}

int Registry::Stats(String& out) { return StatsAnswer(out, String()); }

int Registry::Stats(String& out, const StringBase& user,
                    const StringBase& password) {
  if (CheckWords({user}) < 0) return -1;
  String words(" ");
  words += user;
  words += ' ';
  words += DigestPassword(password);
  return StatsAnswer(out, words);
}

int Registry::StatsAnswer(String& out, const StringBase& credentials) {
  if (socket == nullptr) return NoConnection();
  String request = Request(regcmd::stats);
  request += credentials;
  if (WriteReq(request, resend_safe) < 0) return -1;
  out.Left(0);
  String received, line;
  if (CredentialsOnly(ReadStatus(received, line, SOCKET_READ)) < 0)
    return -1;
  line.Skip(2);
  for (int n = line.ToInt(); n > 0; n--) {
    if (ReadLine(received, line, SOCKET_READ) < 0) return -1;
    out += line;
    out += '\n';
  }
  return 0;
}

int Registry::Ping() {
  if (socket == nullptr) return NoConnection();
  if (WriteReq(ConstString(regcmd::ping), resend_safe) < 0) return -1;
  return GetOKResp();
}

int Registry::FetchListing(const StringBase& key) {
  if (Query(regcmd::list, key) < 0) return -1;
  String received, line;
  if (ReadStatus(received, line, SOCKET_READ) < 0) return -1;
  line.Skip(2);
  int n = line.ToInt();
  if (n < 0) n = 0;

  // From here on the old listing is gone; until the new one is complete the
  // remembered entries belong to no key, so a failure part-way leaves
  // nothing that a later call could mistake for a listing.
  //
  // The count is only the daemon's word: room grows with the entries that
  // really arrive, so a count that no listing follows costs no memory.
  delete[] list_entries;
  int room = n < LIST_ROOM ? (n > 0 ? n : 1) : LIST_ROOM;
  list_entries = new String[room];
  list_count = 0;
  list_key.Left(0);
  for (int i = 0; i < n; i++) {
    if (i == room) {
      room = room > n / 2 ? n : room * 2;
      String* bigger = new String[room];
      for (int j = 0; j < i; j++) bigger[j] = list_entries[j];
      delete[] list_entries;
      list_entries = bigger;
    }
    if (ReadLine(received, list_entries[i], SOCKET_READ) < 0) return -1;
    received.MoveStart(SLIDE_THRESHOLD);
  }
  list_count = n;
  list_key = key;
  return 0;
}

int Registry::List(const StringBase& key, int index, String& name,
                   int* isbranch) {
  if (CheckWords({key}) < 0) return -1;
  if (key != list_key && FetchListing(key) < 0) return -1;
  if (index < 0 || index >= list_count) {
    result_code = result_end_of_list;
    return -1;
  }
  const String& entry = list_entries[index];
  if (entry.Len() < 2) {
    // Every entry of the daemon's is a kind letter, a blank and a name.
    result_code = -1;
    SetError();
    return -1;
  }
  if (isbranch != nullptr) *isbranch = entry.Char(0) == reg_list_branch;
  entry.SubString(name, 2, StringBase::NOT_FOUND);
  return 0;
}

int Registry::Add(const StringBase& key, const StringBase& value,
                  const StringBase& user, const StringBase& password,
                  Registry::RegType type, Boolean makeparents) {
  int number = type;
  if (number < text || number > encrypted_digest) return -1;
  if (CheckWords({key, user}) < 0) return -1;

  String stored(value);
  if (type == encrypted) {
    // A secret in clear is stored as its digest; it never travels itself.
    PWhash(value, stored);
    stored.PemEncode();
  }
  // An add that the daemon applies twice replaces the value it made by the
  // same value, and answers 1 both times.
  if (Change(regcmd::add, resend_safe, user, password,
             {TypeName(type), key, Base64(stored)}) == 0)
    return 0;

  if (result_code == result_not_found && makeparents == 1) {
    if (AddBranch(ParentKey(key), user, password, 1) < 0) return -1;
    return Add(key, value, user, password, type, 0);
  }
  return -1;
}

int Registry::AddBranch(const StringBase& key, const StringBase& user,
                        const StringBase& password, Boolean makeparents) {
  if (CheckWords({key, user}) < 0) return -1;
  // The parent of a top-level key: the recursion ends here.
  if (key.Len() == 0) return 0;
  // Not sent twice: the second would answer "Key already exists" for the
  // branch that the first made.
  if (Change(regcmd::addbr, resend_never, user, password, {key}) == 0 ||
      result_code == result_exists)
    return 0;

  if (result_code == result_not_found && makeparents == 1) {
    if (AddBranch(ParentKey(key), user, password, 1) < 0) return -1;
    return AddBranch(key, user, password, 0);
  }
  return -1;
}

// Whether key is `ancestor` itself or lies below it; the root's key "!"
// has every key below it.
static Boolean AtOrBelow(const StringBase& key, const StringBase& ancestor) {
  if (ancestor == reg_root_key || key == ancestor) return 1;
  return key.Len() > ancestor.Len() && key.StartsWith(ancestor) &&
         key.Char(ancestor.Len()) == reg_key_separator;
}

int Registry::Copy(const StringBase& from, const StringBase& to,
                   const StringBase& user, const StringBase& password) {
  if (CheckWords({from, to, user}) < 0) return -1;
  // A target inside the source would be listed again below itself at
  // every level: the copy would nest without end, every level stored.
  if (AtOrBelow(to, from)) {
    result_code = result_invalid_key;
    SetError();
    return -1;
  }
  String name;
  int isbranch = 0;
  for (int index = 0; List(from, index, name, &isbranch) == 0; index++) {
    // The recursion below lists other keys on this object, so the next
    // List(from, ...) may fetch the listing of `from` again; it continues
    // at the same index.
    String source(from), target(to);
    source += reg_key_separator;
    target += reg_key_separator;
    source += name;
    target += name;
    if (isbranch) {
      if (AddBranch(target, user, password, 0) < 0) return -1;
      if (Copy(source, target, user, password) < 0) return -1;
    } else {
      String value;
      RegType type = text;
      if (Get(source, value, &type) < 0) return -1;
      // The stored digest of a secret is copied as it is, not digested again.
      if (type == encrypted) type = encrypted_digest;
      if (Add(target, value, user, password, type, 0) < 0) return -1;
    }
  }
  return 0;
}

int Registry::GetPath(const StringBase& key, String& path) {
  if (Get(key, path, nullptr) < 0) return -1;
  int replacements = 0;
  unsigned open = path.Find('%');
  while (open != StringBase::NOT_FOUND) {
    unsigned close = path.Find('%', open + 1);
    if (close == StringBase::NOT_FOUND) return -1;
    String name;
    path.SubString(name, open + 1, close - 1);

    String replacement;
    Boolean found = 0;
    const char* home = getenv("NORVHOME");
    if (name == "norvhome" && home != nullptr && home[0] != 0) {
      replacement = home;
      found = 1;
    } else {
      found = Get(String(ConstString(reg_paths_prefix), name), replacement,
                  nullptr) == 0;
    }
    if (!found) {
      open = path.Find('%', close + 1);
      continue;
    }
    if (++replacements > MAX_PATH_REPLACEMENTS) return -1;
    String expanded;
    path.SubString(expanded, 0, open - 1);
    String tail;
    path.SubString(tail, close + 1, StringBase::NOT_FOUND);
    expanded.Append2(replacement, tail);
    path = expanded;
    open = path.Find('%');
  }
  return 0;
}
