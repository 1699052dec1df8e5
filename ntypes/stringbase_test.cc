/*
 * Pins down how strings behave through two kinds of object: ConstString, which views bytes held
 * elsewhere, and String, which owns a copy. Many tests walk a table of inputs and expected
 * results, print the input when a check fails, and compare the outcome through Text. Output
 * arguments often start as "stale", so a call that forgets to set them is noticed. The cached hash
 * runs through several tests: Hash computes and stores it, HashHint reads what is stored and gives
 * 0 when nothing is. No test leaves state behind for another.
 */
#include "ntypes/stringbase.h"

#include <gtest/gtest.h>

#include <string>

#include "ntypes/string.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

// Reduces a comparison result to -1, 0 or 1, so that the table of Compare cases fixes its
// direction and not its size.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The empty text hashes to 1, which keeps a computed hash apart from the 0 that HashHint gives for
// "not computed yet".
TEST(Hash, KnownValuesAndCaching) {
  static const struct {
    const char* text;
    unsigned hash;
  } cases[] = {{"", 1}, {"a", 987654418u}, {"abc", 2558351033u}};
  for (const auto& c : cases) {
    ConstString s(c.text);
    // This has to come before the Hash call, which fills the cache that the last check then reads.
    EXPECT_EQ(0u, s.HashHint()) << c.text;
    EXPECT_EQ(c.hash, s.Hash()) << c.text;
    EXPECT_EQ(c.hash, s.HashHint()) << c.text;
  }
}

TEST(Hash, TravelsWithCopiesAndIsClearedByChanges) {
  String s("key!path");
  unsigned h = s.Hash();
  String copy(s);
  EXPECT_EQ(h, copy.HashHint());
  String assigned;
  assigned = s;
  EXPECT_EQ(h, assigned.HashHint());
  ConstString view(s);
  EXPECT_EQ(h, view.HashHint());

  // Every change of bytes, length or start forgets the hash.
  copy += "x";
  EXPECT_EQ(0u, copy.HashHint());
  assigned.Drop(1);
  EXPECT_EQ(0u, assigned.HashHint());
  view.Skip(1);
  EXPECT_EQ(0u, view.HashHint());
  (void)s[0];
  // The index expression alone, with nothing written through it, already has to drop the hash.
  EXPECT_EQ(0u, s.HashHint());

  // Moving the text inside its buffer keeps it.
  String moved("abc");
  h = moved.Hash();
  moved.EnsureFreeAtStart(5);
  moved.EnsureFreeOnEnd(100);
  moved.MoveStart(0);
  EXPECT_EQ(h, moved.HashHint());
  EXPECT_EQ("abc", Text(moved));
}

TEST(Equality, CachedAndUnknownHashesAgree) {
  String cached("same text");
  // Only this side gets a hash. The comparison with the unhashed string must then be settled by
  // the bytes, while a later one with both hashes stored may be settled by the hashes.
  cached.Hash();
  ConstString unknown("same text");
  EXPECT_TRUE(cached == unknown);
  EXPECT_EQ(0u, unknown.HashHint()) << "equality must not compute hashes";

  // Same length, first and last byte: only the bytes or the hashes differ.
  String other("sXme text");
  other.Hash();
  EXPECT_FALSE(cached == other);
  EXPECT_TRUE(cached != other);
  ConstString middle("sXme text");
  EXPECT_FALSE(cached == middle);

  // An empty view and a default String are equal, although one was built from a text and the other
  // from nothing.
  EXPECT_TRUE(ConstString("") == String());
  EXPECT_TRUE(cached == "same text");
  EXPECT_TRUE("same text" == cached);
  EXPECT_FALSE(cached == "same tex");
  EXPECT_TRUE(cached != "same");
}

TEST(Equality, SingleByte) {
  EXPECT_TRUE(ConstString("x") == 'x');
  EXPECT_TRUE('x' == ConstString("x"));
  EXPECT_FALSE(ConstString("xx") == 'x');
  EXPECT_FALSE(ConstString("") == 'x');
  EXPECT_TRUE(ConstString("xx") != 'x');
  for (int b = 0; b < 256; b++) {
    unsigned char byte = static_cast<unsigned char>(b);
    // The length is passed explicitly because byte 0 would otherwise end the text and give an
    // empty string.
    ConstString one(&byte, 1);
    EXPECT_TRUE(one == byte) << b;
    EXPECT_FALSE(one != byte) << b;
    // The cast wraps at the end of the range: for b = 255 the neighbour is 256, which becomes 0,
    // so the byte 0xff is compared with 0.
    EXPECT_FALSE(one == static_cast<unsigned char>(b + 1)) << b;
  }
}

// Bytes compare as unsigned, so 0xff sorts after 0x01 even where char is signed. CompareI folds
// letters to upper case: "[" (0x5b) sorts before "a" (0x61) but after "A" (0x41), which turns -1
// into 1. Folding to lower case would instead put "_" (0x5f) before "b" (0x62) and break the "a_"
// case. The bytes 0xe4 and 0xc4 stay different, so a Latin-1 letter pair is not folded.
TEST(Compare, ByteOrder) {
  static const struct {
    const char* a;
    const char* b;
    int sign;   // of Compare
    int isign;  // of CompareI
  } cases[] = {
      {"ab", "abc", -1, -1},  {"abc", "ab", 1, 1},   {"abc", "abd", -1, -1},
      {"abc", "abc", 0, 0},   {"", "", 0, 0},        {"", "a", -1, -1},
      {"ABC", "abc", -1, 0},  {"a_", "aB", 1, 1},    {"a\xff", "a\x01", 1, 1},
      {"[", "a", -1, 1},      {"\xe4", "\xc4", 1, 1},
  };
  for (const auto& c : cases) {
    ConstString a(c.a);
    EXPECT_EQ(c.sign, Sign(a.Compare(ConstString(c.b)))) << c.a << " " << c.b;
    EXPECT_EQ(c.sign, Sign(a.Compare(c.b))) << c.a << " " << c.b;
    // Checked without Sign: CompareI must return exactly -1, 0 or 1.
    int ci = a.CompareI(ConstString(c.b));
    EXPECT_EQ(c.isign, ci) << c.a << " " << c.b;
    EXPECT_EQ(c.isign, a.CompareI(c.b)) << c.a << " " << c.b;
  }
  EXPECT_EQ(-1, ConstString("ab").Compare("abc"));
  // Here |= is a comparison that ignores case and yields a truth value; it assigns nothing.
  EXPECT_TRUE(ConstString("HoSt") |= "host");
  EXPECT_TRUE("host" |= ConstString("HOST"));
  EXPECT_FALSE(ConstString("hostx") |= ConstString("HOST"));
}

// With the plain text on the left the operator has to be mirrored, not just its operands swapped:
// "abc" < abd is abd > "abc". The equal pairs catch a strict operator confused with its inclusive
// form.
TEST(Compare, OperatorsReadTheSameWithTheTextOnEitherSide) {
  String abd("abd"), abc("abc");
  EXPECT_TRUE("abc" < abd);
  EXPECT_TRUE(abd > "abc");
  EXPECT_TRUE("abc" <= abc);
  EXPECT_FALSE("abc" < abc);
  EXPECT_TRUE("abc" >= abc);
  EXPECT_FALSE("abc" > abc);
  EXPECT_TRUE("abe" > abd);
  EXPECT_TRUE(abc < abd);
  EXPECT_TRUE(abd >= abc);
  EXPECT_FALSE(abd <= abc);
  EXPECT_TRUE(abc < "abd");
  EXPECT_TRUE(abc <= "abc");
}

TEST(StartsEnds, PrefixesAndSuffixes) {
  ConstString s("conf!reg!users");
  EXPECT_TRUE(s.StartsWith(ConstString("conf!")));
  // "conf!" fills offsets 0 to 4, so "reg" begins at 5.
  EXPECT_TRUE(s.StartsWith(ConstString("reg"), 5));
  EXPECT_FALSE(s.StartsWith(ConstString("reg"), 4));
  EXPECT_TRUE(s.StartsWith(ConstString(""), 3));
  // The text has 14 bytes, and an offset equal to the length fails even for an empty prefix. The
  // empty text at the default offset is the exception and succeeds.
  EXPECT_FALSE(s.StartsWith(ConstString(""), 14)) << "offset at the end";
  EXPECT_FALSE(s.StartsWith(ConstString("users!"), 9)) << "runs past the end";
  EXPECT_TRUE(s.StartsWith(ConstString("conf!reg!users")));
  EXPECT_TRUE(ConstString("").StartsWith(ConstString("")));
  EXPECT_TRUE(s.EndsWith(ConstString("users")));
  EXPECT_TRUE(s.EndsWith(ConstString("")));
  EXPECT_FALSE(s.EndsWith(ConstString("x")));
  EXPECT_FALSE(ConstString("rs").EndsWith(ConstString("users")));
  EXPECT_TRUE(s.StartsWith('c'));
  EXPECT_TRUE(s.EndsWith('s'));
  // The zero byte that ends a C string is not part of the text, so an empty string neither starts
  // nor ends with it.
  EXPECT_FALSE(ConstString("").StartsWith('\0'));
  EXPECT_FALSE(ConstString("").EndsWith('\0'));
  EXPECT_TRUE(ConstString("\xf0").EndsWith(0xf0));
}

TEST(Find, BytesAndStrings) {
  ConstString s("hello");
  EXPECT_EQ(2u, s.Find('l', 0));
  EXPECT_EQ(3u, s.Find('l', 3));
  EXPECT_EQ(StringBase::NOT_FOUND, s.Find('l', 4));
  // A start at or beyond the length is a plain miss, not an error.
  EXPECT_EQ(StringBase::NOT_FOUND, s.Find('h', 5));
  EXPECT_EQ(StringBase::NOT_FOUND, s.Find('h', 1000));
  EXPECT_EQ(3u, s.Findr('l'));
  EXPECT_EQ(StringBase::NOT_FOUND, s.Findr('z'));
  EXPECT_EQ(StringBase::NOT_FOUND, ConstString("").Findr('a'));
  EXPECT_EQ(static_cast<unsigned>(-1), StringBase::NOT_FOUND);
  EXPECT_EQ(1u, ConstString("a\xe9z").Find('\xe9', 0));
  EXPECT_EQ(2u, ConstString("hhx").FindNot('h', 0));
  EXPECT_EQ(StringBase::NOT_FOUND, ConstString("hhh").FindNot('h', 0));
  EXPECT_EQ(2u, s.Count('l'));
  EXPECT_EQ(1u, ConstString("\x80\x81").Count('\x81'));
  EXPECT_TRUE(s.Contains('o'));
  EXPECT_FALSE(ConstString("").Contains('\0'));

  // An empty needle is found at 0 whatever the start, even 99. In "ababac" the match for "abac"
  // fails at its fourth byte, and the search must resume at offset 1 rather than after the bytes
  // already matched, or it would miss the hit at 2.
  static const struct {
    const char* hay;
    const char* needle;
    unsigned start;
    unsigned at;
  } cases[] = {
      {"hello", "lo", 0, 3},
      {"hello", "lo", 4, StringBase::NOT_FOUND},
      {"hello", "hello", 0, 0},
      {"hello", "hellO", 0, StringBase::NOT_FOUND},
      {"hello", "", 99, 0},
      {"hello", "l", 3, 3},
      {"hello", "ll", 2, 2},
      {"hello", "ll", 3, StringBase::NOT_FOUND},
      {"ababac", "abac", 0, 2},
      {"aaa", "aaaa", 0, StringBase::NOT_FOUND},
      {"", "a", 0, StringBase::NOT_FOUND},
      {"xhello", "hello", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.at, ConstString(c.hay).FindStr(ConstString(c.needle), c.start))
        << c.hay << " / " << c.needle << " from " << c.start;
  }
  EXPECT_TRUE(s.Contains(ConstString("ell")));
  EXPECT_FALSE(s.Contains(ConstString("elo")));
}

TEST(ChopWord, TakesWordsOffTheFront) {
  // Bytes up to the space, such as 0x01, separate words, while 0x7f belongs to one. Blanks after
  // the word are removed too, so the rest starts at the next word. A quote groups only at the
  // front of a word and only when it is closed; otherwise it stays in the word. The pair "" gives
  // an empty word with result 0, so callers must test the result and not the length to detect the
  // end.
  static const struct {
    const char* in;
    int rc;
    const char* word;
    const char* rest;
  } cases[] = {
      {"  get conf!reg", 0, "get", "conf!reg"},
      {"\"a b\"  c", 0, "a b", "c"},
      {"\"abc", 0, "\"abc", ""},
      {"\"\"x", 0, "", "x"},
      {"\"a\"b", 0, "a", "b"},
      {"ab\"c d", 0, "ab\"c", "d"},
      {"\x01word\x7f\t\n rest", 0, "word\x7f", "rest"},
      {"last", 0, "last", ""},
      {" \t\r\n", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const auto& c : cases) {
    ConstString line(c.in), word("stale");
    EXPECT_EQ(c.rc, line.ChopWord(word, 1 /* quotes */)) << c.in;
    EXPECT_EQ(c.word, Text(word)) << c.in;
    EXPECT_EQ(c.rest, Text(line)) << c.in;
  }
  // Without quote handling a double quote is an ordinary byte.
  ConstString line("\"a b\""), word;
  EXPECT_EQ(0, line.ChopWord(word, 0));
  EXPECT_EQ("\"a", Text(word));
  EXPECT_EQ("b\"", Text(line));
}

TEST(ChopWord, RequestLineInSequence) {
  String request("  get  \"a b\"  c");
  // Hashing first gives the view made next a stored hash to inherit, so the checks in the loop
  // prove that chopping clears it.
  request.Hash();
  ConstString rest(request);
  ConstString word;
  const char* expected[] = {"get", "a b", "c"};
  for (const char* e : expected) {
    EXPECT_EQ(0, rest.ChopWord(word, 1 /* quotes */));
    EXPECT_EQ(e, Text(word));
    EXPECT_EQ(0u, rest.HashHint());
  }
  EXPECT_EQ(-1, rest.ChopWord(word, 1 /* quotes */));
  EXPECT_EQ(0u, word.Len());
  // The ConstString words borrowed; the String itself is untouched.
  EXPECT_EQ("  get  \"a b\"  c", Text(request));
  EXPECT_NE(0u, request.HashHint());

  // A String word copies: it survives the source going away.
  String copied;
  {
    // The inner scope destroys the source String before the copied word is read.
    String line("first second");
    EXPECT_EQ(0, line.ChopWord(copied, 1 /* quotes */));
    EXPECT_EQ("second", Text(line));
  }
  EXPECT_EQ("first", Text(copied));
  EXPECT_EQ('\0', copied.Chars()[copied.Len()]);
}

// The two calls differ when no separator is left. ChopLine hands out the remainder as the last
// line, while StreamedChopLine returns -1, empties the part and leaves the source alone. A text
// ending in a separator yields no extra empty line, since the next ChopLine meets an empty text
// and returns -1.
TEST(ChopLine, LinesAndPieces) {
  static const struct {
    const char* in;
    char separator;
    int rc, streamed_rc;
    const char* part;
    const char* rest;
    const char* streamed_part;
    const char* streamed_rest;
  } cases[] = {
      {"abc", '\n', 0, -1, "abc", "", "", "abc"},
      {"", '\n', -1, -1, "", "", "", ""},
      {"abc\ndef", '\n', 0, 0, "abc", "def", "abc", "def"},
      {"\nx", '\n', 0, 0, "", "x", "", "x"},
      {"abc\n", '\n', 0, 0, "abc", "", "abc", ""},
      {"url:list:rest", ':', 0, 0, "url", "list:rest", "url", "list:rest"},
  };
  for (const auto& c : cases) {
    ConstString line(c.in), part("stale");
    EXPECT_EQ(c.rc, line.ChopLine(part, c.separator)) << c.in;
    EXPECT_EQ(c.part, Text(part)) << c.in;
    EXPECT_EQ(c.rest, Text(line)) << c.in;

    ConstString stream(c.in), piece("stale");
    EXPECT_EQ(c.streamed_rc, stream.StreamedChopLine(piece, c.separator))
        << c.in;
    EXPECT_EQ(c.streamed_part, Text(piece)) << c.in;
    EXPECT_EQ(c.streamed_rest, Text(stream)) << c.in;
  }
}

TEST(ChopLine, StreamedReadingKeepsTheIncompleteLine) {
  String buffer;
  String line;
  buffer += "get a\nset b 1\nva";
  EXPECT_EQ(0, buffer.StreamedChopLine(line, '\n'));
  EXPECT_EQ("get a", Text(line));
  EXPECT_EQ(0, buffer.StreamedChopLine(line, '\n'));
  EXPECT_EQ("set b 1", Text(line));
  // "va" has no newline yet, so it must stay in the buffer for the next append to complete it as
  // "validate".
  EXPECT_EQ(-1, buffer.StreamedChopLine(line, '\n'));
  EXPECT_EQ("va", Text(buffer));
  buffer += "lidate\n";
  EXPECT_EQ(0, buffer.StreamedChopLine(line, '\n'));
  EXPECT_EQ("validate", Text(line));
  EXPECT_EQ(0u, buffer.Len());
  EXPECT_EQ('\0', buffer.Chars()[0]);
}

// Both ends are included, so the length is to - from + 1 in unsigned arithmetic, cut to what the
// text holds. With NOT_FOUND as the end, from = 1 gives a huge length that is cut to "ello", but
// from = 0 wraps to length 0 and gives an empty result. A caller who wants the whole text from 0
// passes a real end, such as 4 for "hello".
TEST(SubString, InclusiveRangeCutToTheText) {
  static const struct {
    const char* in;
    unsigned from, to;
    const char* out;
  } cases[] = {
      {"hello", 0, StringBase::NOT_FOUND, ""},
      {"hello", 1, 100, "ello"},
      {"hello", 3, 2, ""},
      {"hello", 1, StringBase::NOT_FOUND, "ello"},
      {"hello", 0, 0, "h"},
      {"hello", 4, 4, "o"},
      {"hello", 5, 9, ""},
      {"hello", 0, 4, "hello"},
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    ConstString s(c.in);
    String out("stale");
    s.SubString(out, c.from, c.to);
    EXPECT_EQ(c.out, Text(out)) << c.in << " " << c.from << ".." << c.to;
    EXPECT_EQ(c.in, Text(s));
  }
  // Into a String from a piece of itself.
  String self("key=value");
  // Source and target are the same object, so the bytes must survive the target being rewritten.
  self.SubString(self, 4, StringBase::NOT_FOUND);
  EXPECT_EQ("value", Text(self));
}

TEST(Front, PopSkipRight) {
  ConstString s("ab");
  EXPECT_EQ('a', s.Pop());
  EXPECT_EQ("b", Text(s));
  EXPECT_EQ('b', s.Pop());
  EXPECT_EQ(-1, s.Pop());
  // Pop returns the byte as 0 to 255, which keeps 0xff distinct from the -1 that means empty.
  ConstString high("\xff");
  EXPECT_EQ(255, high.Pop());

  // Skip drops n bytes from the front and Right keeps the last n. A count above the length empties
  // the one and leaves the other whole.
  static const struct {
    unsigned n;
    const char* skipped;
    const char* right;
  } cases[] = {
      {0, "abcd", ""}, {2, "cd", "cd"}, {4, "", "abcd"}, {5, "", "abcd"},
      {10, "", "abcd"},
  };
  for (const auto& c : cases) {
    ConstString skip("abcd"), right("abcd");
    skip.Skip(c.n);
    right.Right(c.n);
    EXPECT_EQ(c.skipped, Text(skip)) << c.n;
    EXPECT_EQ(c.right, Text(right)) << c.n;
  }
}

TEST(Conversions, Integers) {
  // ToInt reads the leading number and stops at the first other byte, so "-12x" gives -12 though
  // it is not valid. Validity concerns the form of the whole text and not its range: 4294967297 is
  // 2^32 + 1, passes both checks and still converts to 1. A minus sign rules out a cardinal, even
  // in "-0".
  static const struct {
    const char* text;
    int value;
    Boolean valid, cardinal;
  } cases[] = {
      {"-12x", -12, 0, 0}, {"", 0, 0, 0},          {"-", 0, 0, 0},
      {"+5", 0, 0, 0},     {" 7", 0, 0, 0},        {"1 ", 1, 0, 0},
      {"007", 7, 1, 1},    {"-0", 0, 1, 0},        {"0042", 42, 1, 1},
      {"-1", -1, 1, 0},    {"2147483647", 2147483647, 1, 1},
      {"-2147483648", -2147483647 - 1, 1, 0},
      {"4294967297", 1, 1, 1},  // wraps round in 32 bits
  };
  for (const auto& c : cases) {
    ConstString s(c.text);
    EXPECT_EQ(c.value, s.ToInt()) << c.text;
    EXPECT_EQ(c.valid, s.ValidInteger()) << c.text;
    EXPECT_EQ(c.cardinal, s.ValidCardinal()) << c.text;
  }
}

// Revisions: every 64-bit number, nothing past it, nothing but digits.
TEST(Conversions, Cardinals64) {
  static const struct {
    const char* text;
    Boolean fits;
    uint64_t value;
  } cases[] = {
      {"0", 1, 0},
      {"007", 1, 7},
      {"18446744073709551615", 1, UINT64_MAX},
      {"18446744073709551616", 0, 0},
      {"99999999999999999999", 0, 0},
      {"", 0, 0},
      {"-1", 0, 0},
      {"1 ", 0, 0},
      {"12a", 0, 0},
  };
  for (const auto& c : cases) {
    // The 42 shows that a refused text leaves the target untouched. The largest accepted value is
    // 2^64 - 1, and the next number is refused instead of wrapping.
    uint64_t n = 42;
    EXPECT_EQ(c.fits, ConstString(c.text).ToCardinal64(n)) << c.text;
    EXPECT_EQ(c.fits ? c.value : 42u, n) << c.text;
  }
}

// ToBoolean gives 0 both for "No" and for text it does not know, so ValidBoolean is needed to tell
// them apart.
TEST(Conversions, Booleans) {
  static const struct {
    const char* text;
    Boolean value, valid;
  } cases[] = {
      {"YES", 1, 1}, {"y", 1, 1},   {"Yes", 1, 1},  {"true", 0, 0},
      {"1", 0, 0},   {"No", 0, 1},  {"N", 0, 1},    {"nope", 0, 0},
      {"", 0, 0},    {"ye", 0, 0},  {"yes ", 0, 0},
  };
  for (const auto& c : cases) {
    ConstString s(c.text);
    EXPECT_EQ(c.value, s.ToBoolean()) << c.text;
    EXPECT_EQ(c.valid, s.ValidBoolean()) << c.text;
  }
}

// Reading stops at the first byte that is not a hex digit: "0x1F" gives 0 because it stops at the
// x, and "aBc9z" gives 0xabc9. Eight f digits fill all 32 bits and read as -1.
TEST(Conversions, Hexadecimal) {
  static const struct {
    const char* text;
    int value;
  } cases[] = {
      {"1F", 31},  {"-ff", -255}, {"0x1F", 0}, {"g", 0},
      {"", 0},     {"aBc9z", 0xabc9}, {"ffffffff", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value, ConstString(c.text).HexToInt()) << c.text;
}

TEST(ConstString, BorrowsWithoutCopying) {
  String owner("borrowed bytes");
  ConstString view(owner);
  // Equal addresses show that the view shares the owner's bytes, so the owner must outlive it.
  EXPECT_EQ(owner.TouChars(), view.TouChars());
  EXPECT_EQ(0, view.WillCopy());
  EXPECT_EQ(1, owner.WillCopy());
  ConstString def;
  EXPECT_EQ(0u, def.Len());
  EXPECT_EQ(0u, def.HashHint());
  // The explicit length carries the text past the zero byte in its middle.
  ConstString bytes("a\0b", 3);
  EXPECT_EQ(3u, bytes.Len());
  view = "other";
  EXPECT_EQ("other", Text(view));
}

TEST(Char, ReadsBytesInRange) {
  ConstString s("a\xfe");
  EXPECT_EQ('a', s.Char(0));
  EXPECT_EQ(254u, s.uChar(1));
  EXPECT_EQ('\xfe', s.Char(1));
}

TEST(CharDeathTest, OutOfRangeIsAFatalAssertion) {
  // Index 3 equals the length, so even the position just after the last byte is refused. The check
  // must end the process with exit code 1, and the anchored pattern allows nothing on the error
  // stream besides that one line.
  ConstString s("abc");
  EXPECT_EXIT(s.Char(3), ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at ntypes/stringbase:[0-9]+\n$");
  EXPECT_EXIT(s.uChar(100), ::testing::ExitedWithCode(1),
              "ASSERT FAILED at ntypes/stringbase:[0-9]+");
}

}  // namespace
