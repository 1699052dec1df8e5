/*
 * Checks MDFive against known digests, each rendered as lowercase hex so that a mismatch is
 * readable. The cases cover whole and split input, reuse of one object, and zero bytes on both
 * sides. Feed takes the abstract HashFunction, so the same helper drives the object directly and
 * through its base class.
 */
#include "ntypes/md5.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "ntypes/string.h"

static std::string Hex(const StringBase& s) {
  std::string out;
  char two[3];
  // The loop runs to Len, not to a terminator, so a zero byte in a digest still yields "00".
  for (unsigned i = 0; i < s.Len(); i++) {
    snprintf(two, sizeof two, "%02x", s.uChar(i));
    out += two;
  }
  return out;
}

// strlen ends the text at its first zero byte; input that holds one has to go to Update with an
// explicit length.
static void Feed(HashFunction& h, const char* text) {
  h.Update(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

// The test suite of RFC 1321, appendix A.5.
static const struct { const char* in; const char* md5; } rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MDFive, MatchesTheRfc1321Suite) {
  for (const auto& c : rfc1321) {
    MDFive md5;
    Feed(md5, c.in);
    String out;
    md5.Final(out);
    EXPECT_EQ(16u, out.Len()) << c.in;
    EXPECT_EQ(c.md5, Hex(out)) << c.in;
  }
}

TEST(MDFive, AnySplitOfTheInputGivesTheSameDigest) {
  for (const auto& c : rfc1321) {
    MDFive md5;
    for (const char* p = c.in; *p != 0; p++)
      md5.Update(reinterpret_cast<const unsigned char*>(p), 1);
    // An empty update after the last byte must leave the digest as it was.
    md5.Update(reinterpret_cast<const unsigned char*>(c.in), 0);
    String out;
    md5.Final(out);
    EXPECT_EQ(c.md5, Hex(out)) << "byte by byte: " << c.in;
  }
}

TEST(MDFive, ResetAndFinalStartOver) {
  MDFive md5;
  Feed(md5, "discarded");
  md5.Reset();
  Feed(md5, "abc");
  // The longer starting text shows that Final replaces what out held instead of appending to it.
  String out("a text longer than sixteen bytes");
  md5.Final(out);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(out));

  // Reset again, as callers do, and digest through the interface.
  HashFunction& h = md5;
  h.Reset();
  Feed(h, "message digest");
  h.Final(out);
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Hex(out));

  // Finishing leaves the object ready for the next digest.
  Feed(h, "a");
  h.Final(out);
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", Hex(out));
}

TEST(MDFive, ZeroBytesCountInTheInputAndSurviveInTheDigest) {
  static const struct { const char* in; unsigned len; const char* md5; } cases[] = {
      {"\0", 1, "93b885adfe0da089cdf634904fd59f71"},
      {"38", 2, "a5771bce93e200c36f7cd9dfd0e5deaa"},  // a zero byte at 6
  };
  for (const auto& c : cases) {
    MDFive md5;
    // With strlen the first case would be hashed as empty input.
    md5.Update(reinterpret_cast<const unsigned char*>(c.in), c.len);
    String out;
    md5.Final(out);
    EXPECT_EQ(16u, out.Len()) << c.md5;
    EXPECT_EQ(c.md5, Hex(out));
  }
}
