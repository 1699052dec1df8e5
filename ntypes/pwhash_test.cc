/*
 * Checks PWhash against fixed base64 texts and for equality between digests. The digest is raw
 * bytes, so Base64 turns it into text before it is compared.
 */
#include "ntypes/pwhash.h"

#include <string>

#include "gtest/gtest.h"

static std::string Base64(const String& digest) {
  // PemEncode rewrites the string it is called on, so the const digest is copied first.
  String text(digest);
  text.PemEncode();
  return std::string(text.Chars(), text.Len());
}

TEST(PWhash, GivesTheBase64TextTheRegistryStores) {
  static const struct { const char* pw; unsigned len; const char* text; } cases[] = {
      {"", 0, "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"secret", 6, "Xr3iwEcK8GOQv6kT6hwscZ=="},
      {"a", 1, "DMF1ucDxtqgxw5niaXcmYQ=="},
      {"a\0b", 3, "cDUPYCe843E/a3ZHMIQwmw=="},  // past the zero byte
  };
  for (const auto& c : cases) {
    // Old content longer than a digest would show up in the length check if PWhash appended or
    // kept a tail.
    String out("whatever was here before, longer than 16");
    String& result = PWhash(ConstString(c.pw, c.len), out);
    EXPECT_EQ(&out, &result) << c.text;
    EXPECT_EQ(16u, out.Len()) << c.text;
    EXPECT_EQ(c.text, Base64(out)) << c.text;
  }
}

TEST(PWhash, EqualPasswordsGiveEqualDigests) {
  String a, b, c;
  PWhash(String("admin"), a);
  PWhash(ConstString("admin"), b);
  PWhash(ConstString("admin "), c);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}
