// The request log's view of a request: its line with the password word and
// secret values masked (server/daemon/reglog.h).

#include "server/serving/reginterpreter.h"

#include "proto/regproto.h"
#include "server/daemon/reglog.h"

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
Boolean RegInterpreter::SecretValue(const StringBase& k,
                                   const StringBase& typeword) {
  if (typeword == type2str(Node::encrypted)) return 1;
  if (k.StartsWith(ConstString(reg_users_prefix))) return 1;
  Node* n = Tree()->Find(k);
  return n != nullptr && n->Kind() == Node::value &&
         n->Type() == Node::encrypted;
}

// Logs the request line with the password word and secret values masked.
void RegInterpreter::LogRequest() {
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
