// The change stream's lines taken apart: every kind of line the daemon
// writes, and the malformed lines a file or a broken peer may hold.

#include <string>

#include <gtest/gtest.h>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

// Each line is parsed, compared field by field and rendered back, which must give the same bytes,
// down to the blank that ends a line with an empty value or no names.
TEST(ChangeLine, TakesApartAndRendersBackEveryKind) {
  static const struct {
    const char* line;
    ChangeLine::kinds kind;
    // -1 marks the kinds that carry no type; Parse leaves the field alone for them, so it is not
    // compared.
    int type;
    const char* key;
    // A std::string because a value may hold a zero byte: "AAoBAg==" decodes to the four bytes 0,
    // 10, 1, 2.
    std::string value;
    const char* names;
  } cases[] = {
      {"branch app!web", ChangeLine::branch, -1, "app!web", "", ""},
      {"del app!web", ChangeLine::del, -1, "app!web", "", ""},
      {"add text app!name TWFpbg==", ChangeLine::add, reg_type_text,
       "app!name", "Main", ""},
      {"add binary b!v AAoBAg==", ChangeLine::add, reg_type_binary, "b!v",
       std::string("\0\n\1\2", 4), ""},
      {"add integer b!n ODA4MA==", ChangeLine::add, reg_type_integer, "b!n",
       "8080", ""},
      {"add boolean b!t eWVz", ChangeLine::add, reg_type_boolean, "b!t",
       "yes", ""},
      {"add encrypted b!s YWI=", ChangeLine::add, reg_type_encrypted, "b!s",
       "ab", ""},
      {"add text b!empty ", ChangeLine::add, reg_type_text, "b!empty", "",
       ""},
      {"set b!v cmVhbApsaW5l", ChangeLine::set, -1, "b!v", "real\nline", ""},
      {"set b!v ", ChangeLine::set, -1, "b!v", "", ""},
      {"access b web ops", ChangeLine::access, -1, "b", "", "web ops"},
      {"access b ", ChangeLine::access, -1, "b", "", ""},
      // A double quote is a byte like any other: a name some daemon once
      // took must not stop a reader.
      {"del a\"b", ChangeLine::del, -1, "a\"b", "", ""},
      {"access q\" a\"b \"", ChangeLine::access, -1, "q\"", "", "a\"b \""},
  };
  for (const auto& c : cases) {
    // A new object for each line: Parse sets only the fields of the line's kind, so the others are
    // still empty when compared.
    ChangeLine line;
    ASSERT_EQ(0, line.Parse(ConstString(c.line))) << c.line;
    EXPECT_EQ(c.kind, line.kind) << c.line;
    if (c.type >= 0) {
      EXPECT_EQ(c.type, line.type) << c.line;
    }
    EXPECT_EQ(c.key, Text(line.key)) << c.line;
    EXPECT_EQ(c.value, Text(line.value)) << c.line;
    EXPECT_EQ(c.names, Text(line.names)) << c.line;
    String rendered;
    line.Render(rendered);
    EXPECT_EQ(std::string(c.line) + "\n", Text(rendered));
  }
}

// The reason depends on which check comes first. "add text" has a known type but an empty key, so
// it is "unfit key" before the missing blank is looked at. "branch a b" takes "a b" as its whole
// key, and the blank inside makes it unfit. In "Y===" at most two "=" count as padding, so the
// third is refused as a stray byte.
TEST(ChangeLine, RefusesMalformedLinesSayingWhy) {
  static const struct {
    std::string line;
    const char* refusal;
  } cases[] = {
      {"", "unknown line"},
      {"branch", "unfit key"},
      {"branch ", "unfit key"},
      {"Branch a", "unknown line"},
      {"branch a b", "unfit key"},
      {"del a\r", "unfit key"},
      {"remove a", "unknown line"},
      {"add text", "unfit key"},
      {"add texts a YQ==", "unknown type"},
      {"add  a YQ==", "unknown type"},
      {"add text a YQ", "the value is not base64 text"},
      {"add text a Y Q==", "the value is not base64 text"},
      {"add text a YQ==\r", "the value is not base64 text"},
      {"add text a Y===", "the value is not base64 text"},
      {"add text a =YQ=", "the value is not base64 text"},
      {"add text a YQ==YQ==", "the value is not base64 text"},
      {"set a", "no blank after the key"},
      {"add text a", "no blank after the key"},
      {"set a b!c", "the value is not base64 text"},
      {std::string("set a\0b YQ==", 12), "unfit key"},
      {"access", "unfit key"},
      {"access a", "no blank after the key"},
      {"access a we\tb", "unfit access name"},
      {"access a x  y", "unfit access name"},
      {"access a  x", "unfit access name"},
      {"access a x ", "unfit access name"},
  };
  for (const auto& c : cases) {
    ChangeLine line;
    // The length is passed along because one line holds a zero byte within its 12: cut there, it
    // would read "set a" and be refused for the missing blank instead of the key.
    ConstString text(c.line.data(), static_cast<unsigned>(c.line.size()));
    EXPECT_EQ(-1, line.Parse(text)) << c.line;
    ASSERT_NE(nullptr, line.refusal) << c.line;
    EXPECT_STREQ(c.refusal, line.refusal) << c.line;
  }
}

}  // namespace
