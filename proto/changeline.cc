#include "proto/changeline.h"

#include "proto/regproto.h"
#include "proto/slaveproto.h"

namespace {

// Whether c belongs to the base64 alphabet (padding aside).
Boolean Base64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whether text is base64 as the daemon writes it: whole groups of four,
// at most two "=" at the end and nothing else. PemDecode skips whatever is
// not in the alphabet, so a value with a stray byte would otherwise load as
// some other value without a word of warning.
Boolean Base64Text(const StringBase& text) {
  unsigned len = text.Len();
  if (len % 4 != 0) return 0;
  unsigned padding = 0;
  while (padding < 2 && padding < len && text.Char(len - 1 - padding) == '=')
    padding++;
  for (unsigned i = 0; i < len - padding; i++)
    if (!Base64Char(text.uChar(i))) return 0;
  return 1;
}

// Takes the text up to the next blank (or the whole rest) off `rest`, and
// the blank. Whether there was a blank.
Boolean NextField(ConstString& rest, ConstString& field) {
  unsigned blank = rest.Find(' ');
  if (blank == StringBase::NOT_FOUND) {
    field = rest;
    rest = ConstString("");
    return 0;
  }
  field = ConstString(rest.TouChars(), blank);
  rest.Skip(blank + 1);
  return 1;
}

// Whether an access list's text is names joined by single blanks: no byte
// below the blank, no empty name between two blanks or at either end.
Boolean FitNames(const StringBase& names) {
  unsigned char previous = ' ';
  for (unsigned i = 0; i < names.Len(); i++) {
    unsigned char c = names.uChar(i);
    if (c < ' ' || (c == ' ' && previous == ' ')) return 0;
    previous = c;
  }
  return names.Len() == 0 || previous != ' ';
}

// Takes the key of an "add", "set" or "access" line off `rest`, with the
// blank that must follow it even when the rest is empty. Null, or why the
// line is refused.
const char* TakeKey(ConstString& rest, String& key) {
  ConstString field;
  Boolean separated = NextField(rest, field);
  key = field;
  if (!ChangeLine::FitWord(key)) return "unfit key";
  if (!separated) return "no blank after the key";
  return nullptr;
}

}  // namespace

Boolean ChangeLine::FitWord(const StringBase& word) {
  if (word.Len() == 0) return 0;
  for (unsigned i = 0; i < word.Len(); i++)
    if (word.uChar(i) <= ' ') return 0;
  return 1;
}

int ChangeLine::Parse(const StringBase& line) {
  refusal = nullptr;
  ConstString rest(line), word, field;
  NextField(rest, word);
  String command(word);
  command += ' ';
  if (command == slavecmd::branch || command == slavecmd::del) {
    kind = command == slavecmd::branch ? branch : del;
    key = rest;
  } else if (command == slavecmd::add || command == slavecmd::set) {
    kind = command == slavecmd::add ? add : set;
    if (kind == add) {
      NextField(rest, field);
      type = RegTypeOfName(field);
      if (type < 0) {
        refusal = "unknown type";
        return -1;
      }
    }
    if ((refusal = TakeKey(rest, key)) != nullptr) return -1;
    if (!Base64Text(rest)) {
      refusal = "the value is not base64 text";
      return -1;
    }
    value = rest;
    value.PemDecode();
  } else if (command == slavecmd::access) {
    kind = access;
    if ((refusal = TakeKey(rest, key)) != nullptr) return -1;
    if (!FitNames(rest)) {
      refusal = "unfit access name";
      return -1;
    }
    names = rest;
  } else {
    refusal = "unknown line";
    return -1;
  }
  if (!FitWord(key)) {
    refusal = "unfit key";
    return -1;
  }
  return 0;
}

void ChangeLine::AppendBranch(String& out, const StringBase& key) {
  out.Append3(ConstString(slavecmd::branch), key, ConstString("\n"));
}

void ChangeLine::AppendDel(String& out, const StringBase& key) {
  out.Append3(ConstString(slavecmd::del), key, ConstString("\n"));
}

void ChangeLine::AppendValue(String& out, kinds add_or_set, int type,
                             const StringBase& key, const StringBase& value) {
  String encoded(value);
  encoded.PemEncode();
  if (add_or_set == add)
    out.Append3(ConstString(slavecmd::add), ConstString(reg_type_names[type]),
                ConstString(" "));
  else
    out += slavecmd::set;
  out.Append4(key, ConstString(" "), encoded, ConstString("\n"));
}

void ChangeLine::AppendAccess(String& out, const StringBase& key,
                              const StringBase& names) {
  out.Append4(ConstString(slavecmd::access), key, ConstString(" "), names);
  out += '\n';
}

void ChangeLine::Render(String& out) const {
  switch (kind) {
    case branch:
      AppendBranch(out, key);
      break;
    case del:
      AppendDel(out, key);
      break;
    case add:
    case set:
      AppendValue(out, kind, type, key, value);
      break;
    case access:
      AppendAccess(out, key, names);
      break;
  }
}

int ChangeLine::KeyOf(const StringBase& line, ConstString& command,
                      ConstString& key) {
  ConstString rest(line);
  NextField(rest, command);
  if (command == "branch" || command == "del") {
    key = rest;
    return 0;
  }
  if (command == "add") {
    ConstString type;
    NextField(rest, type);
  } else if (command != "set" && command != "access") {
    return -1;
  }
  NextField(rest, key);
  return 0;
}

Boolean ChangeLine::TouchesSubtree(const StringBase& command) {
  return command == "branch" || command == "add" || command == "del";
}
