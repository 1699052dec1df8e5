/*
 * Runs whole texts through ForEachDbLine and compares a printed form of every parsed line.
 * Describe appends to one string, so a single comparison covers the kinds, the fields, the number
 * of lines and their order. No connection is needed.
 */
#include "upgrade/dbfile.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/text.h"

namespace {

using norvtest::Text;

// Each line as "kind" plus its fields between "<" and ">".
void Describe(const DbLine& line, void* arg) {
  // The callback's untyped argument is the output string that the test passes as &out.
  std::string& out = *static_cast<std::string*>(arg);
  switch (line.kind) {
    case DbLine::line_alias:
    case DbLine::line_scriptalias:
      out += line.kind == DbLine::line_alias ? "alias" : "scriptalias";
      out += " <" + Text(line.from) + "> <" + Text(line.path) + ">\n";
      break;
    case DbLine::line_restrict:
      out += "restrict <" + Text(line.payload) + ">\n";
      break;
    case DbLine::line_auth:
      out += "auth\n";
      break;
    case DbLine::line_other:
      out += "-\n";
      break;
  }
}

TEST(ForEachDbLine, TakesLinesApartAtColons) {
  // A final newline adds no empty line and a last line without one still counts: "a\nb" gives two
  // entries, "restrict\n" one, and empty text none.
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"alias:/icons:/usr/share/icons\n",
       "alias </icons> </usr/share/icons>\n"},
      {"alias:/icons:/usr/share/icons:x",
       "alias </icons> </usr/share/icons:x>\n"},
      {"scriptalias:/cgi-bin:/srv/cgi\n",
       "scriptalias </cgi-bin> </srv/cgi>\n"},
      // Lines are trimmed, fields are not.
      {"  alias: /a : /b \r\n", "alias < /a > < /b>\n"},
      {"alias\nalias:/a\n", "alias <> <>\nalias </a> <>\n"},
      {"restrict:/private:+10.0.0.1,-badhost:rest",
       "restrict </private:+10.0.0.1,-badhost:rest>\n"},
      {"restrict\n", "restrict <>\n"},
      {"auth:/x:realm\nauth\n", "auth\nauth\n"},
      // Only the exact words count; empty lines mean nothing.
      {"Alias:/a:/b\n\n:alias:/a\nrestricted:/x:+a\n", "-\n-\n-\n-\n"},
      {"a\nb", "-\n-\n"},
  };
  // The string starts empty for each case, so output cannot carry over.
  for (const auto& c : cases) {
    std::string out;
    ForEachDbLine(ConstString(c.in), Describe, &out);
    EXPECT_EQ(c.out, out) << c.in;
  }
}

}  // namespace
