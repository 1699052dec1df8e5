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

TEST(IPAddr, ParsesAndPrintsIPv6InTheCompressedForm) {
  static const struct {
    const char* text;
    int set;             // what Set answers
    bool v6;
    const char* printed;
  } cases[] = {
      {"::1", 0, true, "::1"},
      {"[::1]", 0, true, "::1"},
      {"::", 0, true, "::"},
      {"2001:DB8:0:0:0:0:0:1", 0, true, "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", 0, true, "2001:db8:0:1::1"},
      {"fe80:0:0:0:1:0:0:0", 0, true, "fe80::1:0:0:0"},  // first longest run
      {"::ffff:10.1.2.3", 0, false, "10.1.2.3"},   // v4-mapped is IPv4
      {"[::ffff:127.0.0.1]", 0, false, "127.0.0.1"},
      {"1::2::3", -1, false, "0.0.0.0"},
      {"[::1", -1, false, "0.0.0.0"},
      {"::1]", -1, false, "0.0.0.0"},
      {"12345::", -1, false, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    IPAddr address(9, 9, 9, 9);
    EXPECT_EQ(c.set, address.Set(c.text)) << c.text;
    EXPECT_EQ(c.v6, static_cast<bool>(address.IsV6())) << c.text;
    EXPECT_EQ(c.printed, Dotted(address)) << c.text;
  }
  IPAddr longest("1111:2222:3333:4444:5555:6666:7777:8888");
  EXPECT_EQ(39u, longest.GetLong().Len());
  char buffer[IPAddr::TEXT_SIZE];
  EXPECT_STREQ("1111:2222:3333:4444:5555:6666:7777:8888",
               longest.GetLong(buffer));
}

TEST(IPAddr, IPv6EqualityAndHashTakeEveryByte) {
  IPAddr a("2001:db8::1"), b("2001:db8::1:0:0:1"), c("2001:db9::1");
  EXPECT_EQ(a, IPAddr("2001:0db8:0::1"));
  EXPECT_EQ(a.Hash(), IPAddr("2001:0db8:0::1").Hash());
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a.Hash(), b.Hash());
  EXPECT_NE(a.Hash(), c.Hash());
  // An IPv6 address never equals an IPv4 one, not even with the same word.
  EXPECT_NE(IPAddr("::"), IPADDR_ANY);
  EXPECT_NE(IPAddr("::7f00:1"), LOCALHOST);
  EXPECT_EQ(LOCALHOST, IPAddr("::ffff:127.0.0.1"));
  EXPECT_EQ(LOCALHOST6, IPAddr("::1"));
  EXPECT_TRUE(IPAddr("::").IsAny());
  EXPECT_TRUE(IPADDR_ANY.IsAny());
  EXPECT_EQ(LOCALHOST6, IPAddr("::").Loopback());
  EXPECT_EQ(LOCALHOST, IPADDR_ANY.Loopback());
}

TEST(IPAddr, SplitsHostAndPort) {
  static const struct {
    const char* text;
    int rc;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7950", 1, "127.0.0.1", "7950"},
      {"127.0.0.1", 0, "127.0.0.1", ""},
      {"[::1]:7950", 1, "::1", "7950"},
      {"[::1]", 0, "::1", ""},
      {"::1", 0, "::1", ""},
      {"[::1]7950", -1, "::1", ""},
      {"[::1:7950", -1, "", ""},
      {":7950", 1, "", "7950"},
  };
  for (const auto& c : cases) {
    String host, port;
    EXPECT_EQ(c.rc, SplitHostPort(ConstString(c.text), host, port)) << c.text;
    EXPECT_EQ(c.host, std::string(host.Chars(), host.Len())) << c.text;
    EXPECT_EQ(c.port, std::string(port.Chars(), port.Len())) << c.text;
  }
}

}  // namespace
