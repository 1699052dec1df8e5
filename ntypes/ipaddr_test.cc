/*
 * Checks IPAddr's parsing, byte order and text output. Parsing is compared through the dotted
 * form, while the stored word is compared with what the system's own inet_addr and htonl produce.
 */
#include "ntypes/ipaddr.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Dotted(const IPAddr& address) {
  // The target starts non-empty so that appending instead of replacing would show.
  String text("old content");
  address.GetLong(text);
  return std::string(text.Chars(), text.Len());
}

// 300 is 0x12c, whose low byte 0x2c is 44. A fifth number is ignored, and a piece that is no
// number still takes up its position.
TEST(IPAddr, ParsesDottedTextLeniently) {
  static const struct {
    const char* text;
    const char* dotted;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.1", "10.1.0.0"},
      {"300.1.1.1", "44.1.1.1"},
      {"", "0.0.0.0"},
      {"a.b.7.8", "0.0.7.8"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dotted, Dotted(IPAddr(c.text))) << c.text;
    EXPECT_EQ(c.dotted, Dotted(IPAddr(ConstString(c.text)))) << c.text;
  }
}

TEST(IPAddr, HoldsTheWordInNetworkOrder) {
  IPAddr address(10, 1, 2, 3);
  EXPECT_EQ(inet_addr("10.1.2.3"), address.GetShort());
  EXPECT_EQ(address, IPAddr(inet_addr("10.1.2.3")));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), LOCALHOST.GetShort());
  EXPECT_EQ(0u, IPADDR_ANY.GetShort());
  EXPECT_NE(LOCALHOST, IPADDR_ANY);
}

// The all-255 address gives the longest texts, 15 characters dotted and 28 reversed, so it
// exercises the buffer sizes. Null buffers return malloc memory, hence free.
TEST(IPAddr, WritesTextIntoEveryKindOfTarget) {
  IPAddr address(255, 255, 255, 255);
  EXPECT_EQ(15u, address.GetLong().Len());

  char buffer[16];
  EXPECT_EQ(buffer, IPAddr(10, 1, 2, 3).GetLong(buffer));
  EXPECT_STREQ("10.1.2.3", buffer);
  char* fresh = IPAddr(10, 1, 2, 3).GetLong(static_cast<char*>(nullptr));
  EXPECT_STREQ("10.1.2.3", fresh);
  free(fresh);

  char reverse[32];
  IPAddr(10, 1, 2, 3).GetPtr(reverse);
  EXPECT_STREQ("3.2.1.10.in-addr.arpa", reverse);
  fresh = address.GetPtr(nullptr);
  EXPECT_STREQ("255.255.255.255.in-addr.arpa", fresh);
  free(fresh);
}

}  // namespace
