#include "client/exportlines.h"

#include "client/registry.h"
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

Boolean FitKey(const StringBase& key) {
  return key.Len() > 0 && Registry::AcceptableWord(key);
}

// Takes the key of an "add", "set" or "access" line off `rest`, with the
// blank that must follow it even when the rest is empty. Null, or why the
// line is refused.
const char* TakeKey(ConstString& rest, String& key) {
  ConstString field;
  Boolean separated = NextField(rest, field);
  key = field;
  if (!FitKey(key)) return "unfit key";
  if (!separated) return "no blank after the key";
  return nullptr;
}

}  // namespace

int ExportLine::Parse(const StringBase& line) {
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
    if (!Registry::AcceptableNames(rest)) {
      refusal = "unfit access name";
      return -1;
    }
    names = rest;
  } else {
    refusal = "unknown line";
    return -1;
  }
  if (!FitKey(key)) {
    refusal = "unfit key";
    return -1;
  }
  return 0;
}

void ExportLine::Render(String& out) const {
  switch (kind) {
    case branch:
      out.Append2(ConstString(slavecmd::branch), key);
      break;
    case del:
      out.Append2(ConstString(slavecmd::del), key);
      break;
    case add:
    case set: {
      String encoded(value);
      encoded.PemEncode();
      if (kind == add)
        out.Append2(ConstString(slavecmd::add),
                    ConstString(reg_type_names[type]));
      else
        out += slavecmd::set;
      if (kind == add) out += ' ';
      out.Append3(key, ConstString(" "), encoded);
      break;
    }
    case access:
      out.Append4(ConstString(slavecmd::access), key, ConstString(" "), names);
      break;
  }
  out += '\n';
}
