/*
 * Checks what String does with its buffer as well as with its text: when the buffer is kept, when
 * the text slides back over free room at the front, and when a larger buffer is taken. Size() adds
 * up the whole buffer and ExpectSound() checks the text and its 0, so a case can tell a slide from
 * a reallocation. Several cases take the source of an operation from the String being changed,
 * where the order of moving and copying decides the result. Misuse comes last and has to end the
 * process with an assertion message.
 */
#include "ntypes/string.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text.h"

namespace {

using norvtest::Text;

// The whole buffer: room before, text, its 0, room after.
unsigned Size(const String& s) {
  // A slide only trades room at one end for room at the other, so this sum changes with the buffer
  // and not with the position of the text.
  return s.FreeSpaceAtStart() + s.Len() + 1 + s.FreeSpaceOnEnd();
}

// The invariants every String keeps after every operation.
void ExpectSound(const String& s, const std::string& text) {
  EXPECT_EQ(text, Text(s));
  EXPECT_EQ('\0', s.Chars()[s.Len()]);
  EXPECT_EQ(s.ToChars(), static_cast<const char*>(s));
}

TEST(StringConstruction, DefaultOwnsNothing) {
  String s;
  ExpectSound(s, "");
  // A String without text points at a shared 0 byte, which is why its size is 1 and ObjSizeOf adds
  // nothing for a buffer.
  EXPECT_EQ(String::nullspace, s.uChars());
  EXPECT_EQ(1u, Size(s));
  EXPECT_EQ(0u, s.HashHint());
  EXPECT_EQ(sizeof(String), s.ObjSizeOf());
  String t;
  // None of these may write anything but a 0 through the shared byte, or every other String
  // resting on it would change too; the last line of the test looks at that byte.
  t.Left(0);
  t.Drop(3);
  t.Trim();
  t = "";
  EXPECT_EQ(0, String::nullspace[0]);
}

TEST(StringConstruction, CopiesAllocateExactly) {
  String empty("");
  // Unlike the default constructor, an empty literal gets a buffer of its own, one byte for the 0,
  // and ObjSizeOf counts it.
  EXPECT_NE(String::nullspace, empty.uChars());
  EXPECT_EQ(1u, Size(empty));
  EXPECT_EQ(sizeof(String) + 1, empty.ObjSizeOf());

  String bytes(reinterpret_cast<const unsigned char*>("a\0b"), 3);
  ExpectSound(bytes, std::string("a\0b", 3));
  EXPECT_EQ(4u, Size(bytes));

  String a("left"), b("right");
  String both(a, b);
  ExpectSound(both, "leftright");
  // Four bytes, five bytes and the 0, with no spare room.
  EXPECT_EQ(10u, Size(both));

  String room(100, 0);
  ExpectSound(room, "");
  EXPECT_EQ(101u, Size(room));
  EXPECT_EQ(100u, room.FreeSpaceOnEnd());

  String fromview{ConstString("view")};
  ExpectSound(fromview, "view");
  String copy(fromview);
  ExpectSound(copy, "view");
  // The copy has its own buffer, so a later change to one text cannot show in the other.
  EXPECT_NE(copy.uChars(), fromview.uChars());
  EXPECT_EQ(5u, Size(copy));
}

TEST(StringSet, ReusesTheBufferOnlyWhenTheTextFits) {
  String s("0123456789");  // buffer of 11
  const unsigned char* buffer = s.uChars();
  // Ten bytes and the 0 fill the buffer of 11 exactly, so it is kept. The next Set brings eleven
  // and needs 12.
  s.Set(reinterpret_cast<const unsigned char*>("abcdefghij"), 10, 0);
  EXPECT_EQ(buffer, s.uChars()) << "size - 1 bytes fit";
  ExpectSound(s, "abcdefghij");
  s.Set(reinterpret_cast<const unsigned char*>("abcdefghijk"), 11, 77);
  EXPECT_EQ(12u, Size(s)) << "size bytes get an exact fit";
  // The hash is stored as the caller gives it, without being computed: 77 was simply made up here.
  EXPECT_EQ(77u, s.HashHint());
  ExpectSound(s, "abcdefghijk");

  // Init empties the text and keeps a buffer that is large enough, here the 12 bytes from before.
  // Room for 40 needs a new one of 41.
  s.Init(5);
  ExpectSound(s, "");
  EXPECT_EQ(12u, Size(s));
  s.Init(40);
  EXPECT_EQ(41u, Size(s));
}

TEST(StringSet, AssignmentsFromInsideTheOwnBuffer) {
  String s("prefix:value");
  s.Hash();
  // Assigning a String to itself must leave even the hash in place, since the text does not
  // change.
  s = s;
  ExpectSound(s, "prefix:value");
  EXPECT_NE(0u, s.HashHint());

  ConstString tail(s);
  // Skips "prefix:", so the source now begins seven bytes into the buffer that the assignment
  // writes to.
  tail.Skip(7);
  s = tail;
  ExpectSound(s, "value");

  // A word chopped off the front lies in the free room at the start, and
  // making room at the end slides the text over it.
  String line("word rest");
  ConstString word;
  ASSERT_EQ(0, line.ChopWord(word, 1 /* quotes */));
  // The case depends on this: with free room at the end, the append would not have to slide the
  // text over the word.
  ASSERT_EQ(0u, line.FreeSpaceOnEnd());
  line += word;
  ExpectSound(line, "restword");
  String again("word rest");
  again.ChopWord(word, 1 /* quotes */);
  // Both pieces lie in the front that is about to be overwritten, so saving only the first would
  // not be enough.
  again.Append2(word, word);
  ExpectSound(again, "restwordword");

  String c;
  c = static_cast<unsigned char>('x');
  ExpectSound(c, "x");
  c = "zero-terminated";
  ExpectSound(c, "zero-terminated");
}

TEST(StringGrowth, PowersOfTwoFromSixteen) {
  String one;
  one += 'a';
  EXPECT_EQ(16u, Size(one));
  // Seventeen bytes and the 0 need 18, and the next power of two is 32.
  String seventeen;
  seventeen += "0123456789abcdefg";
  EXPECT_EQ(32u, Size(seventeen));
  ExpectSound(seventeen, "0123456789abcdefg");

  String s("abc");  // exact fit until the first append that needs more
  EXPECT_EQ(4u, Size(s));
  s += "d";
  EXPECT_EQ(16u, Size(s));
  // Grow rounds its argument up to a power of two, 33 to 64, while GrowTo takes exactly the size
  // it is given.
  s.Grow(33);
  EXPECT_EQ(64u, Size(s));
  s.GrowTo(70);
  EXPECT_EQ(70u, Size(s));
  ExpectSound(s, "abcd");
}

// Past 2 GiB an exact fit would make every later append copy the whole
// text again: one more step must take the largest size.
TEST(StringGrowth, DoublesToTheLargestSize) {
  // Doubling 0x80000000 would wrap round to 0 in 32 bits, so a need above it gets 0xFFFFFFFF
  // instead.
  static const struct {
    unsigned need, size;
  } cases[] = {
      {0, 16},
      {17, 32},
      {0x40000001u, 0x80000000u},
      {0x80000000u, 0x80000000u},
      {0x80000001u, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.size, String::GrownSize(c.need)) << c.need;
}

TEST(StringGrowth, ChoppedFrontIsReusedBeforeGrowing) {
  String s(20, 0);
  s += "line one\nline two!!!";  // 20 bytes: the buffer of 21 is full
  EXPECT_EQ(0u, s.FreeSpaceOnEnd());
  const unsigned char* buffer = s.uChars();
  String line;
  ASSERT_EQ(0, s.ChopLine(line, '\n'));
  EXPECT_EQ("line one", Text(line));
  // The eight bytes of "line one" and the separator. The remaining 11 bytes and the 9 appended
  // next make 20, which just fits the buffer of 21 once the text has moved to the start.
  EXPECT_EQ(9u, s.FreeSpaceAtStart());
  s += "123456789";
  EXPECT_EQ(buffer, s.uChars()) << "slid to the start, same buffer";
  EXPECT_EQ(21u, Size(s));
  ExpectSound(s, "line two!!!123456789");
  s += "x";
  EXPECT_EQ(32u, Size(s)) << "no room left anywhere: grows";
  ExpectSound(s, "line two!!!123456789x");
}

TEST(StringGrowth, SelfAppendDoubles) {
  String fits(64, 0);
  fits += "abc";
  fits += fits;
  ExpectSound(fits, "abcabc");

  // The buffer of 11 cannot hold 20 bytes, so the source sits in the buffer being replaced and has
  // to be copied before that is given up.
  String grows("0123456789");
  grows += grows;
  ExpectSound(grows, "01234567890123456789");
  grows += grows;
  ExpectSound(grows, "0123456789012345678901234567890123456789");

  // Sliding under the source: the text starts past a chopped front.
  String slides(20, 0);
  slides += "xxxxxxxxxxhello";
  slides.Skip(10);
  slides += slides;
  ExpectSound(slides, "hellohello");

  String pieces("ab");
  // The last piece adds "ab" and not the text grown so far, so its length has to be fixed before
  // the first piece is appended.
  pieces.Append3(pieces, ConstString("-"), pieces);
  ExpectSound(pieces, "abab-ab");
  String texts("cd");
  // The first append overwrites the 0 that ends both sources, so their lengths have to be measured
  // before anything is written.
  texts.AppendChars2(texts.Chars(), texts.Chars());
  ExpectSound(texts, "cdcdcd");

  String front("abcd");
  // Making room in front moves the very text that is to be copied there, so the source has to be
  // followed to its new place.
  front.PrependData(front);
  ExpectSound(front, "abcdabcd");
}

TEST(StringAppend, AllFormsInOrder) {
  String s;
  s.AppendData("ab", 2);
  s.AppendData(reinterpret_cast<const unsigned char*>("\0c"), 2);
  s += "d";
  s += reinterpret_cast<const unsigned char*>("e");
  s += ConstString("f");
  s += static_cast<unsigned char>(0xff);
  // The length 8 is given because a 0 byte in the middle would otherwise end the expected text
  // after "ab".
  ExpectSound(s, std::string("ab\0cdef\xff", 8));

  ConstString a("a"), b("b"), c("c"), d("d"), e("e"), f("f"), g("g"),
      h("h"), i("i");
  String nine;
  nine.Append9(a, b, c, d, e, f, g, h, i);
  EXPECT_EQ(16u, Size(nine)) << "room made once";
  nine.Append1(a);
  nine.Append2(a, b);
  nine.Append4(a, b, c, d);
  nine.Append5(a, b, c, d, e);
  nine.Append6(a, b, c, d, e, f);
  nine.Append7(a, b, c, d, e, f, g);
  nine.Append8(a, b, c, d, e, f, g, h);
  ExpectSound(nine, "abcdefghiaababcdabcdeabcdefabcdefgabcdefgh");

  String chars;
  chars.AppendChars9("1", "2", "3", "4", "5", "6", "7", "8", "9");
  chars.AppendChars1("a");
  chars.AppendChars3("b", "", "c");
  chars.AppendChars4("d", "e", "f", "g");
  chars.AppendChars5("h", "i", "j", "k", "l");
  chars.AppendChars6("m", "n", "o", "p", "q", "r");
  chars.AppendChars7("s", "t", "u", "v", "w", "x", "y");
  chars.AppendChars8("z", "A", "B", "C", "D", "E", "F", "G");
  ExpectSound(chars, "123456789abcdefghijklmnopqrstuvwxyzABCDEFG");
}

TEST(StringAppend, Integers) {
  // The width includes the sign, and the padding goes between sign and digits: -5 in width 4
  // becomes "-005". A width smaller than the number, or negative, adds nothing. The smallest int
  // has its own row because its positive counterpart does not fit an int.
  static const struct {
    int value, width;
    char pad;
    const char* text;
  } cases[] = {
      {-5, 4, '0', "-005"},
      {-5, 4, ' ', "-  5"},
      {42, 1, '0', "42"},
      {0, 3, '0', "000"},
      {0, 0, ' ', "0"},
      {2147483647, 0, ' ', "2147483647"},
      {-2147483647 - 1, 0, ' ', "-2147483648"},
      {7, 20, '.', "...................7"},
      {12, -5, '0', "12"},
  };
  for (const auto& c : cases) {
    String s("=");
    s.AppendInt(c.value, c.width, c.pad);
    ExpectSound(s, std::string("=") + c.text);
  }
  // Here a negative width does count and puts the blanks behind: -3 gives "5  ", where AppendInt
  // would add none.
  static const struct {
    int value, width;
    const char* text;
  } printed[] = {
      {0, 0, "0"}, {-17, 0, "-17"}, {-2147483647 - 1, 0, "-2147483648"},
      {5, 3, "  5"}, {5, -3, "5  "},
  };
  for (const auto& p : printed) ExpectSound(int2String(p.value, p.width), p.text);
}

TEST(StringPrepend, PushAndPrependData) {
  String s("bc");
  s.Push('a');
  EXPECT_EQ(9u, s.FreeSpaceAtStart()) << "room for 10 made, one used";
  ExpectSound(s, "abc");
  s.PrependData(reinterpret_cast<const unsigned char*>("12"), 2);
  ExpectSound(s, "12abc");
  // Of the nine free bytes two have been used, so seven are left and these ten need new room at
  // the front.
  s.PrependData(ConstString("0123456789"));
  ExpectSound(s, "012345678912abc");
  String e;
  e.Push('x');
  ExpectSound(e, "x");
  e.EnsureFreeAtStart(3);
  EXPECT_GE(e.FreeSpaceAtStart(), 3u);
  ExpectSound(e, "x");
}

TEST(StringShorten, DropLeftTrim) {
  String s("abcdef");
  s.Skip(1);
  s.Drop(2);
  ExpectSound(s, "bcd");
  EXPECT_EQ(1u, s.FreeSpaceAtStart()) << "the start does not move";
  // A length beyond the end is no request to grow: three bytes stay three.
  s.Left(5);
  ExpectSound(s, "bcd");
  s.Left(2);
  ExpectSound(s, "bc");
  s.Left(0);
  ExpectSound(s, "");
  EXPECT_EQ(0u, s.FreeSpaceAtStart()) << "Left(0) rewinds to the buffer";
  EXPECT_EQ(7u, Size(s));
  s = "xy";
  // Dropping nine of two bytes must stop at the empty text; a plain subtraction would wrap the
  // length round.
  s.Drop(9);
  ExpectSound(s, "");

  // Blanks are all bytes up to 32, compared unsigned, so control bytes go while 0x80 and 0xff
  // stay. Blanks inside the text are kept.
  static const struct {
    const char* in;
    const char* out;
  } trims[] = {
      {" \t a b \r\n", "a b"},
      {"\x01\x1f \x20", ""},
      {"\x80 x \xff", "\x80 x \xff"},
      {"", ""},
  };
  for (const auto& t : trims) {
    String trimmed(t.in);
    trimmed.Trim();
    ExpectSound(trimmed, t.out);
  }
  // A 0 byte counts as a blank as well, so the text has to be measured by its length.
  String zeros(reinterpret_cast<const unsigned char*>("\0a\0"), 3);
  zeros.Trim();
  ExpectSound(zeros, "a");
}

TEST(StringChange, FillPadSwapCase) {
  String s("abc");
  // Two bytes fit the buffer of 4, which is kept; ten need exactly 11.
  s.Fill(2, 'z');
  ExpectSound(s, "zz");
  EXPECT_EQ(4u, Size(s));
  s.Fill(10, '-');
  ExpectSound(s, "----------");
  EXPECT_EQ(11u, Size(s));

  // A text that is too long is cut to two bytes less than the width and gets "..". Widths below 4
  // act as 4, so width 2 gives "ab.." and width 0 turns an empty text into four blanks.
  static const struct {
    const char* in;
    unsigned width;
    const char* out;
  } pads[] = {
      {"abcdef", 2, "ab.."}, {"abc", 6, "abc   "}, {"abcd", 4, "abcd"},
      {"", 0, "    "},       {"abcdefgh", 6, "abcd.."},
  };
  for (const auto& p : pads) {
    String padded(p.in);
    padded.Pad(p.width);
    ExpectSound(padded, p.out);
  }

  String swap("a!b!c");
  swap.SwapChars('!', ' ');
  ExpectSound(swap, "a b c");
  String high("\xe0\xe1");
  high.SwapChars(0xe1, 'x');
  ExpectSound(high, "\xe0x");

  // '[' directly follows 'Z' and 0xc4 lies outside ASCII, so both show that only A to Z are
  // changed.
  String lower("MiXeD [Case] \xc4");
  lower.LowerCase();
  ExpectSound(lower, "mixed [case] \xc4");

  String index("abc");
  EXPECT_EQ('b', index[1]);
  // The index equal to the length is allowed and reads the closing 0; the next one up is fatal.
  EXPECT_EQ('\0', index[3]);
  index[0] = 'X';
  ExpectSound(index, "Xbc");
}

TEST(StringBase64, KnownEncodings) {
  // Lengths one to four cover each kind of tail: one byte left over gives "==", two give "=", none
  // gives no padding. The three high bytes check the '/' digit and that no sign bit leaks into the
  // shifts.
  static const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},         {"a", "YQ=="},       {"ab", "YWI="},
      {"abc", "YWJj"},  {"abcd", "YWJjZA=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) {
    String s(c.plain);
    s.PemEncode();
    ExpectSound(s, c.encoded);
    s.PemDecode();
    ExpectSound(s, c.plain);
  }
  // Sixteen bytes are five full groups and one byte, so six groups of four characters, the last of
  // them ending in "==".
  String digest(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
  digest.PemEncode();
  EXPECT_EQ(24u, digest.Len());
  EXPECT_TRUE(digest.EndsWith(ConstString("==")));
}

TEST(StringBase64, DecodingSkipsWhatItCannotUse) {
  // Bytes outside the alphabet are passed over, even between the digits of a group. "YQ" carries
  // 12 bits, enough for one byte without any padding; a lone "Y" has six and gives nothing.
  static const struct {
    const char* encoded;
    const char* plain;
  } cases[] = {
      {"YW Jj\n", "abc"}, {"YQ", "a"}, {"Y", ""}, {"=Y\xc3Q=", "a"},
      {"!!!", ""},        {"YWJj\r\nYWJj", "abcabc"},
  };
  for (const auto& c : cases) {
    String s(c.encoded);
    s.Hash();
    s.PemDecode();
    ExpectSound(s, c.plain);
    EXPECT_EQ(0u, s.HashHint());
  }
}

TEST(StringBase64, RoundTripsEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  // Every length up to a few groups, every alignment of the tail, and both
  // a String at the start of its buffer and one with room before it.
  for (unsigned n = 0; n <= all.size(); n++) {
    // The last n byte values followed by the first n % 7, so n = 10 gives 13 bytes and an encoded
    // length of 15 / 3 * 4 = 20.
    std::string plain = all.substr(256 - n) + all.substr(0, n % 7);
    String s(reinterpret_cast<const unsigned char*>(plain.data()),
             plain.size());
    if (n % 2) {
      s.Push('!');
      s.Skip(1);
    }
    s.PemEncode();
    ASSERT_EQ((plain.size() + 2) / 3 * 4, s.Len()) << n;
    ASSERT_EQ(std::string::npos,
              Text(s).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789+/="))
        << n;
    s.PemDecode();
    ASSERT_EQ(plain, Text(s)) << n;
    ASSERT_EQ('\0', s.Chars()[s.Len()]);
  }
}

TEST(StringOperators, Concatenation) {
  String a("ab");
  ConstString b("cd");
  ExpectSound(a + b, "abcd");
  ExpectSound(a + "x", "abx");
  ExpectSound("x" + a, "xab");
  ExpectSound(a + 'y', "aby");
  ExpectSound('y' + b, "ycd");
  String sum = a + b;
  // The operator makes room for both operands at once: four bytes and the 0.
  EXPECT_EQ(5u, Size(sum));
  EXPECT_EQ(0u, sum.HashHint());
  EXPECT_TRUE(a == "ab");
}

TEST(StringConversions, BooleansAndPointers) {
  ExpectSound(Boolean2String(1), "yes");
  // Any value but 0 counts as true, not just 1.
  ExpectSound(Boolean2String(7), "yes");
  ExpectSound(Boolean2String(0), "no");
  int x;
  char printed[64];
  // The look of "%p" differs between C libraries, so the expected text is printed on the spot.
  snprintf(printed, sizeof(printed), "%p", static_cast<void*>(&x));
  ExpectSound(ptr2String(&x), printed);
}

TEST(StringRoom, ReadingStraightIntoTheBuffer) {
  String in;
  in += "partial";
  in.Hash();
  in.EnsureFreeOnEnd(4095);
  EXPECT_GE(in.FreeSpaceOnEnd(), 4095u);
  ExpectSound(in, "partial");
  EXPECT_NE(0u, in.HashHint()) << "making room keeps the hash";
  // Bytes written to the tail are not part of the text until Extend counts them. The room has to
  // be made first, and Extend then puts the 0 behind them and drops the hash, since the text has
  // changed.
  memcpy(in.TailRoom(), " line\n", 6);
  in.Extend(6);
  ExpectSound(in, "partial line\n");
  EXPECT_EQ(0u, in.HashHint());
}

TEST(StringRoom, MoveStartThreshold) {
  String s("0123456789abcdef");
  s.Skip(4);
  // The text slides only when the free room exceeds the argument: four bytes stay at a limit of 4
  // and are reclaimed at 3.
  s.MoveStart(4);
  EXPECT_EQ(4u, s.FreeSpaceAtStart());
  s.MoveStart(3);
  EXPECT_EQ(0u, s.FreeSpaceAtStart());
  ExpectSound(s, "456789abcdef");
}

TEST(StringDeathTest, MisuseIsAFatalAssertion) {
  // Zero sits in a variable because a literal 0 could also be taken for a null pointer, which
  // would suit the constructor from pointer and length.
  unsigned capacity = 0;
  EXPECT_EXIT({ String s(capacity, 0u); }, ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string:[0-9]+\n$");
  String s("abc");
  EXPECT_EXIT(s[4], ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string:[0-9]+\n$");
  EXPECT_EXIT(s[-1], ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string:[0-9]+\n$");
  // Three bytes of text and their 0 need 4, so a buffer of 3 would cut the text.
  EXPECT_EXIT(s.GrowTo(3), ::testing::ExitedWithCode(1),
              "^ASSERT FAILED at string:[0-9]+\n$");
}

}  // namespace
