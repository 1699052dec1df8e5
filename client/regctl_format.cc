// regctl's output forms besides the registry's own lines: JSON for scripts
// (-w json), and change lines with their values decoded for a person (-d).
// The registry's values are bytes of any kind, its keys and names bytes
// above the blank; JSON must be UTF-8, and a line on a terminal must stay
// one line, so both forms say exactly which bytes they stand for.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/regctl.h"
#include "proto/regproto.h"

namespace regctl {

namespace {

// The length of the well-formed UTF-8 sequence that starts at p[0], of the
// n bytes there; 0 when none does.
unsigned Utf8Length(const unsigned char* p, unsigned n) {
  // p[0] is read before n is looked at, so n must be at least 1; the loops that call this stop at
  // the end of their bytes and keep to that.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  unsigned length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's bounds
  // A lead byte of c0 or c1 could only start an overlong form, f5 and above would pass U+10FFFF,
  // and 80 to bf only continue a sequence: they match no range here and end in the 0 below.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // overlong below
    if (c == 0xed) high = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;   // overlong below
    if (c == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  // The length test has to come first, as it keeps p[1] and the loop within the n bytes. A
  // sequence cut short by the end, such as e2 82 with n = 2 where 3 are due, gives 0.
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (unsigned i = 2; i < length; i++)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return length;
}

void AppendHex(std::string& out, const char* prefix, unsigned byte) {
  char hex[8];
  snprintf(hex, sizeof hex, "%s%02x", prefix, byte);
  out += hex;
}

std::string Base64(const StringBase& bytes) {
  String encoded(bytes);
  encoded.PemEncode();
  return std::string(encoded.ToChars(), encoded.Len());
}

// An integer's text as a JSON number: "-007" is -7, "-0" is 0.
std::string IntegerNumber(const StringBase& text) {
  // JSON allows no leading zeros. The text must have passed ValidInteger; it stays text
  // throughout, so a number of any length keeps its digits. The loop below stops before the last
  // character: "000" leaves "0", and "-007" starts at 1, stops at 3 and gives "-7".
  unsigned i = text.Len() > 0 && text.Char(0) == '-' ? 1 : 0;
  Boolean negative = i == 1;
  while (i + 1 < text.Len() && text.Char(i) == '0') i++;
  std::string digits(text.ToChars() + i, text.Len() - i);
  return negative && digits != "0" ? "-" + digits : digits;
}

const char* KindWord(ChangeLine::kinds kind) {
  switch (kind) {
    case ChangeLine::branch: return "branch";
    case ChangeLine::add: return "add";
    case ChangeLine::set: return "set";
    case ChangeLine::del: return "del";
    case ChangeLine::access: return "access";
  }
  return "";
}

// The value as a person reads it, on one line (regctl.h, AppendDecoded).
void AppendReadable(std::string& out, const StringBase& value) {
  const unsigned char* p = value.TouChars();
  unsigned n = value.Len();
  for (unsigned i = 0; i < n;) {
    unsigned char c = p[i];
    // The backslash is doubled so that the output stays unambiguous: a stored backslash followed
    // by n prints as \\n, a stored line feed as \n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex(out, "\\x", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      unsigned length = Utf8Length(p + i, n - i);
      // U+0080 to U+009F are control characters that a terminal obeys.
      if (length > 0 && !(c == 0xc2 && p[i + 1] < 0xa0)) {
        out.append(reinterpret_cast<const char*>(p + i), length);
        i += length;
        continue;
      }
      // Just this one byte is escaped and the scan goes on at the next: c3 28 prints as \xc3( and
      // the control character c2 85 as \xc2\x85.
      AppendHex(out, "\\x", c);
    }
    i++;
  }
}

}  // namespace

Boolean ValidUtf8(const StringBase& bytes) {
  const unsigned char* p = bytes.TouChars();
  unsigned n = bytes.Len();
  for (unsigned i = 0; i < n;) {
    unsigned length = Utf8Length(p + i, n - i);
    if (length == 0) return 0;
    i += length;
  }
  return 1;
}

void JsonWriter::Separate() {
  // The value right after a name takes no comma, as Member already placed the one for the pair. In
  // {"a":1,"b":2} the first Member finds `first` true and clears it, the 1 clears after_member,
  // and the second Member puts the comma.
  if (after_member) {
    after_member = false;
    return;
  }
  if (first.empty()) return;
  if (!first.back()) out += ',';
  first.back() = false;
}

void JsonWriter::Begin(char bracket) {
  // This must run before the push: the comma belongs to the enclosing bracket, not to the new one.
  // `first` and `closers` grow and shrink together, one entry per open bracket.
  Separate();
  out += bracket;
  first.push_back(true);
  closers += bracket == '{' ? '}' : ']';
}

void JsonWriter::End() {
  if (closers.empty()) return;
  out += closers.back();
  closers.pop_back();
  first.pop_back();
}

void JsonWriter::Member(const char* name) {
  Separate();
  // Quote and not Text, whose own Separate would put a second comma before the name. One value has
  // to follow, since after_member holds back the next comma, whatever is written next.
  Quote(ConstString(name));
  out += ':';
  after_member = true;
}

void JsonWriter::Text(const StringBase& bytes) {
  Separate();
  Quote(bytes);
}

void JsonWriter::Quote(const StringBase& bytes) {
  const unsigned char* p = bytes.TouChars();
  unsigned n = bytes.Len();
  out += '"';
  for (unsigned i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      unsigned length = Utf8Length(p + i, n - i);
      // Each offending byte becomes its own U+FFFD and the scan resumes one byte later, so a valid
      // character after it survives.
      if (length == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          AppendHex(out, "\\u00", c);
        else
          out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
}

void JsonWriter::Literal(const char* json) {
  Separate();
  out += json;
}

void JsonWriter::Number(uint64_t number) {
  Literal(std::to_string(number).c_str());
}

void JsonWriter::TextMember(const char* name, const StringBase& bytes) {
  Member(name);
  Text(bytes);
  // The extra member appears just when Text had to replace bytes, so its presence tells a script
  // that the plain one is not exact.
  if (ValidUtf8(bytes)) return;
  Member((std::string(name) + "_base64").c_str());
  Text(ConstString(Base64(bytes).c_str()));
}

void JsonWriter::NamesMember(const char* name, const StringBase& names,
                             Boolean oldest_first) {
  std::vector<ConstString> words;
  ConstString rest(names), word;
  while (rest.ChopLine(word, ' ') == 0)
    if (word.Len() > 0) words.push_back(word);
  // With oldest_first, "a b c" becomes ["c","b","a"].
  if (oldest_first) std::reverse(words.begin(), words.end());
  // One bad name brings a second list that encodes all the names, not just the bad one, so that
  // both lists have the same length and order and can be matched by index.
  Boolean exact = ValidUtf8(names);
  for (int pass = 0; pass < (exact ? 1 : 2); pass++) {
    Member(pass == 0 ? name : (std::string(name) + "_base64").c_str());
    Begin('[');
    for (const ConstString& w : words) {
      if (pass == 0)
        Text(w);
      else
        Text(ConstString(Base64(w).c_str()));
    }
    End();
  }
}

void JsonWriter::ValueMembers(const char* type, const StringBase& value) {
  if (type != nullptr) {
    Member("type");
    Text(ConstString(type));
  }
  // A std::string cannot be made from a null pointer, hence the substitute.
  std::string name = type != nullptr ? type : "";
  Member("value");
  // The type name alone does not decide: an integer whose text is "abc" fails ValidInteger and
  // falls through to the string or base64 branches, while "type" still says what the registry
  // declares.
  if (name == reg_type_names[reg_type_integer] && value.ValidInteger()) {
    Literal(IntegerNumber(value).c_str());
  } else if (name == reg_type_names[reg_type_boolean] &&
             value.ValidBoolean()) {
    Literal(value.ToBoolean() ? "true" : "false");
  } else if (name == reg_type_names[reg_type_binary] || !ValidUtf8(value)) {
    Text(ConstString(Base64(value).c_str()));
    // Written for base64 alone; without this member, a string value is the text itself.
    Member("encoding");
    Text(ConstString("base64"));
  } else {
    Text(value);
  }
}

void PrintJson(const JsonWriter& json) {
  // Quote escapes line feeds, so a document takes exactly one line. Nothing is flushed here;
  // DoWatch does that after its events.
  fwrite(json.Out().data(), 1, json.Out().size(), stdout);
  fputc('\n', stdout);
}

void ChangeMembers(JsonWriter& json, const ChangeLine& line,
                   const char* set_type) {
  // The caller opens and closes the object around these members. A branch or del line has no more
  // than "op" and "key".
  json.Member("op");
  json.Text(ConstString(KindWord(line.kind)));
  json.TextMember("key", line.key);
  if (line.kind == ChangeLine::add)
    json.ValueMembers(reg_type_names[line.type], line.value);
  else if (line.kind == ChangeLine::set)
    json.ValueMembers(set_type, line.value);
  else if (line.kind == ChangeLine::access)
    json.NamesMember("access", line.names, 1);
}

void AppendDecoded(std::string& out, const ChangeLine& line) {
  out += KindWord(line.kind);
  out += ' ';
  if (line.kind == ChangeLine::add) {
    out += reg_type_names[line.type];
    out += ' ';
  }
  out.append(line.key.ToChars(), line.key.Len());
  if (line.kind == ChangeLine::add || line.kind == ChangeLine::set) {
    // The value comes last because it may hold blanks, which are not escaped: setting a!b to "x
    // y", a line feed and "z" gives set a!b x y\nz. An empty value leaves the line ending in this
    // blank.
    out += ' ';
    AppendReadable(out, line.value);
  } else if (line.kind == ChangeLine::access) {
    out += ' ';
    out.append(line.names.ToChars(), line.names.Len());
  }
  out += '\n';
}

}  // namespace regctl
