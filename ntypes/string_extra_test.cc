/*
 * Runs String's rewriting and formatting operations over small tables of inputs, then compares the
 * result with the expected text. Each result goes through ExpectSound, which reads the text by its
 * length and then the 0 behind it, since these operations change the length in place and have to
 * write that 0 again. Inverse pairs are also run back to back over the byte values, so that an
 * error in either half shows as a changed text.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ntypes/string.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

void ExpectSound(const String& s, const std::string& text) {
  EXPECT_EQ(text, Text(s));
  EXPECT_EQ('\0', s.Chars()[s.Len()]);
}

// The length travels with the pointer, so a text with 0 bytes in it arrives whole.
String Bytes(const std::string& b) {
  return String(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

TEST(Escape, UrlStyle) {
  static const struct {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"a b+c%d", "a+b%2bc%25d"},
      {"", ""},
      {"line\n\x1f", "line%0A%1F"},
      {"\x7f\x80\xff~", "\x7f\x80\xff~"},
      {"  ", "++"},
  };
  for (const auto& c : cases) {
    String s(c.plain);
    // Computes the hash first, so that a hint of 0 further down means that Escape cleared it.
    s.Hash();
    s.Escape();
    ExpectSound(s, c.escaped);
    // Texts that Escape leaves as they are, such as "" and "\x7f\x80\xff~", are exempt, because an
    // old hash still fits them.
    if (Text(s) != c.plain) {
      EXPECT_EQ(0u, s.HashHint()) << c.plain;
    }
    s.UnEscape();
    ExpectSound(s, c.plain);
  }
  String mixed("%41%62");
  mixed.UnEscape();
  ExpectSound(mixed, "Ab");
  // Both cases of a hex digit decode alike: 'b' is 98, loses bit 32 to become 66, and 66 - 55 is
  // 11, so "%2b" is 2 * 16 + 11 = 43, a plus. A plus that comes out of decoding is not turned into
  // a blank afterwards.
  String lower("%2b%2B%7e");
  lower.UnEscape();
  ExpectSound(lower, "++~");
}

TEST(Escape, RoundTripsEveryByte) {
  std::string all;
  for (int b = 255; b >= 0; b--) all += static_cast<char>(b);
  String s = Bytes(all);
  // Drops 255, 254 and 253. Of the 253 bytes left, 34 grow to three (32 control bytes, '+' and
  // '%'), so Escape makes 321.
  s.Skip(3);  // with room before the text
  s.Escape();
  s.UnEscape();
  ExpectSound(s, all.substr(3));
}

TEST(Escape, PercentAtTheEndReadsNothingBeyondTheText) {
  // Decoding needs two more bytes after the "%". In "%41%" the first has them and gives 'A'; the
  // second, at index 3 of 4, is copied as it stands.
  static const struct {
    const char* escaped;
    const char* plain;
  } cases[] = {{"ab%", "ab%"}, {"ab%4", "ab%4"}, {"%", "%"}, {"%41%", "A%"}};
  for (const auto& c : cases) {
    // A ConstString-sized copy with no slack, so ASan sees any overrun.
    String s(c.escaped);
    s.UnEscape();
    ExpectSound(s, c.plain);
  }
}

TEST(Escape, Shell) {
  static const struct {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"a;b", "a\\;b"},
      {"x y", "x y"},
      {"", ""},
      {"$(rm -rf ~)", "\\$\\(rm -rf \\~\\)"},
      {"&;`'\"|*?~<>^()[]{}$\\\n",
       "\\&\\;\\`\\'\\\"\\|\\*\\?\\~\\<\\>\\^\\(\\)\\[\\]\\{\\}\\$\\\\\\\n"},
      {"a#b!c\xe9", "a#b!c\xe9"},
  };
  for (const auto& c : cases) {
    String s(c.plain);
    s.Escape_Shell();
    ExpectSound(s, c.escaped);
  }
  // A 0 byte neither ends the scan nor gets a backslash.
  String zero = Bytes(std::string("a\0b", 3));
  zero.Escape_Shell();
  ExpectSound(zero, std::string("a\0b", 3));
}

TEST(HexDump, EncodesAndDecodes) {
  String s("Az");
  s.HexDump();
  ExpectSound(s, "417A");
  String empty;
  empty.HexDump();
  ExpectSound(empty, "");
  // Five digits make two pairs, 41 and 7a; the odd last digit is dropped.
  String odd("417a4");
  odd.HexDumpDecode();
  ExpectSound(odd, "Az");

  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  String round = Bytes(all);
  round.HexDump();
  EXPECT_EQ(512u, round.Len());
  EXPECT_EQ("000102", Text(round).substr(0, 6));
  EXPECT_EQ("FEFF", Text(round).substr(508));
  round.HexDumpDecode();
  ExpectSound(round, all);
}

TEST(Replace, LeftToRightWithoutRescanning) {
  // After a match the search goes on behind it: "aaa" matches at 0, resumes at 2 and finds only
  // one 'a' left. Inserted text is not searched again, or "abab" for "ab" would never end.
  static const struct {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"a.b.c", ".", "..", "a..b..c"},
      {"a.b.c", ".", "", "abc"},
      {"abab", "ab", "abab", "abababab"},
      {"hello", "xyz", "q", "hello"},
      {"", "a", "b", ""},
      {"key", "key", "value", "value"},
      {"abc", "", "x", "abc"},
  };
  for (const auto& c : cases) {
    String s(c.in);
    s.Replace(ConstString(c.from), ConstString(c.to));
    ExpectSound(s, c.out);
  }
  // Pattern and replacement may be pieces of the text itself.
  String self("x-y-z");
  // Both views point into self's buffer, so that buffer has to stay unchanged until the last match
  // has been copied to the result.
  ConstString dash(self.uChars() + 1, 1), why(self.uChars() + 2, 1);
  self.Replace(dash, why);
  ExpectSound(self, "xyyyz");
}

TEST(Remove, Bytes) {
  String s("abcd");
  s.Remove(1, 2);
  ExpectSound(s, "ad");
  s.Remove(0, 0);
  ExpectSound(s, "ad");
  s.Remove(0, 2);
  ExpectSound(s, "");
}

TEST(RemoveDeathTest, BeyondTheEndIsAFatalAssertion) {
  String s("abcd");
  EXPECT_EXIT(s.Remove(3, 2), ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string_extra:[0-9]+\n$");
  // Here pos + n wraps round to 0, so a check of the sum against the length would let it pass; n
  // is compared by itself first.
  EXPECT_EXIT(s.Remove(1, 0xffffffffu), ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string_extra:[0-9]+\n$");
}

TEST(Case, UpperAndProper) {
  String up("mixed [case] \xe4 z");
  up.UpperCase();
  ExpectSound(up, "MIXED [CASE] \xe4 Z");

  // The separator 0xe0 is negative where char is signed, so it must be compared as an unsigned
  // byte. Its literal is split because "\xe0b" would be read as a single escape.
  static const struct {
    const char* in;
    char separator;
    const char* out;
  } cases[] = {
      {"hELLO wORLD", ' ', "Hello World"},
      {"one-two three", '-', "One-Two three"},
      {"", ' ', ""},
      {"  x", ' ', "  X"},
      {"\xe9t\xe9 \xe9T", ' ', "\xe9t\xe9 \xe9t"},
      {"a\xe0" "b", '\xe0', "A\xe0" "B"},
  };
  for (const auto& c : cases) {
    String s(c.in);
    s.ProperCase(c.separator);
    ExpectSound(s, c.out);
  }
}

TEST(AppendKb, UnitsAndRounding) {
  // Rounding comes after the unit is chosen: 1048575 is 1023 Kb and 99 hundredths, which rounds up
  // to 1024.0Kb and not to 1.0Mb. For 1075 the rest is 51 * 100 / 1024 = 4 hundredths, which
  // rounds down.
  static const struct {
    int bytes;
    const char* text;
  } cases[] = {
      {0, "0.0Kb"},         {-5, "0.0Kb"},        {1536, "1.5Kb"},
      {1023, "1.0Kb"},      {1048575, "1024.0Kb"}, {1048576, "1.0Mb"},
      {1073741823, "1024.0Mb"}, {1073741824, "1.0Gb"},
      {2147483647, "2.0Gb"}, {1100, "1.1Kb"},    {1075, "1.0Kb"},
  };
  for (const auto& c : cases) {
    String s("=");
    s.AppendKb(c.bytes);
    ExpectSound(s, std::string("=") + c.text);
  }
}

TEST(AppendPtr, FullWidthLowercaseHex) {
  String s;
  s.AppendPtr(reinterpret_cast<void*>(static_cast<uintptr_t>(0xab1)));
  // Two digits for each byte of a pointer, less the three of ab1: 13 zeros where pointers have 8
  // bytes.
  std::string expected = "0x" + std::string(2 * sizeof(void*) - 3, '0') + "ab1";
  ExpectSound(s, expected);
  String null;
  null.AppendPtr(nullptr);
  EXPECT_EQ(2 + 2 * sizeof(void*), null.Len());
}

}  // namespace
