// Export and import through the client library, against a real daemon.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/changeline.h"
#include "client/registry.h"
#include "proto/regproto.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

// Checks what an export of a subtree holds, what it shows without credentials, and that an import
// applies wholly or not at all. The tests fill a real daemon through the fixture's administrator
// helpers and export keys as text with one change to a line. They then parse those lines into
// ChangeLine records or feed the text back to Import. Outcomes are read from the return value and
// from the result_code and error_msg left in the shared reg object.
ConstString C(const char* s) { return ConstString(s); }
ConstString C(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

std::vector<std::string> Lines(const String& text) {
  std::vector<std::string> lines;
  ConstString rest(text), line;
  while (rest.ChopLine(line, '\n') == 0) lines.push_back(Text(line));
  return lines;
}

class ExportTest : public norvtest::ClientDaemonTest {
 protected:
  // The export of `key` as the administrator, or "<error text>".
  std::string Export(const char* key, const char* user = "admin",
                     const char* pw = kAdminPassword) {
    String lines;
    if (reg.Export(C(key), C(user), C(pw), lines) < 0)
      return "<" + Text(reg.error_msg) + ">";
    return Text(lines);
  }
  // Always signs in as the administrator; the check for an import without credentials therefore
  // calls reg.Import itself.
  int Import(const std::string& lines) {
    return reg.Import(C(lines), C("admin"), C(kAdminPassword));
  }
};

TEST_F(ExportTest, ExportsEveryTypeWithItsBytes) {
  // The length is given because a plain literal would end at the zero byte, leaving just "a". The
  // zero and the newline would also spoil a line format that carried values unencoded.
  const std::string binary("a\0b\nc", 5);
  AdminAdd("ex!text", "Main site");
  AdminAdd("ex!bin", binary, Registry::binary);
  AdminAdd("ex!flag", "Y", Registry::boolean);
  AdminAdd("ex!port", "-8080", Registry::integer);
  AdminAdd("ex!secret", "hush", Registry::encrypted);
  // No branch is added by itself: ex and ex!sub arise as parents of values, so the expected table
  // lists both as branches.
  AdminAdd("ex!sub!empty", "");
  ASSERT_EQ(0, reg.SetAccess(C("ex!sub"), C("web ops"), C("admin"),
                             C(kAdminPassword)));

  String text;
  ASSERT_EQ(0, reg.Export(C("ex"), C(""), C(""), text)) << Text(reg.error_msg);
  std::map<std::string, ChangeLine> nodes;
  // Key of the latest node line. Access lines leave it unchanged, since they skip the rest of the
  // loop.
  std::string previous;
  for (const std::string& line : Lines(text)) {
    ChangeLine parsed;
    ASSERT_EQ(0, parsed.Parse(C(line))) << line;
    std::string key = Text(parsed.key);
    if (parsed.kind == ChangeLine::access) {
      // Right after the line of its node.
      EXPECT_EQ(previous, key) << line;
      // In the order the list was given.
      EXPECT_EQ("web ops", Text(parsed.names));
      continue;
    }
    // Every node after its parent.
    size_t last = key.rfind('!');
    if (last != std::string::npos && key != "ex") {
      // For "ex!sub!empty" the cut at the last separator gives "ex!sub", which must have been
      // stored by an earlier line.
      EXPECT_EQ(1u, nodes.count(key.substr(0, last))) << line;
    }
    previous = key;
    nodes[key] = parsed;
  }
  static const struct {
    const char* key;
    ChangeLine::kinds kind;
    std::string value;
  } expected[] = {
      {"ex", ChangeLine::branch, ""},
      {"ex!text", ChangeLine::add, "Main site"},
      {"ex!bin", ChangeLine::add, binary},
      {"ex!flag", ChangeLine::add, "yes"},
      {"ex!port", ChangeLine::add, "-8080"},
      {"ex!secret", ChangeLine::add, norvtest::DigestText("hush")},
      {"ex!sub", ChangeLine::branch, ""},
      {"ex!sub!empty", ChangeLine::add, ""},
  };
  // With the lookups below, this pins the exact set of eight keys: a surplus node fails here, a
  // missing one there.
  EXPECT_EQ(sizeof expected / sizeof expected[0], nodes.size());
  for (const auto& e : expected) {
    ASSERT_EQ(1u, nodes.count(e.key)) << e.key;
    EXPECT_EQ(e.kind, nodes[e.key].kind) << e.key;
    EXPECT_EQ(e.value, Text(nodes[e.key].value)) << e.key;
  }
  // The kind is add for a value of whatever type, so the types need checks of their own.
  EXPECT_EQ(reg_type_binary, nodes["ex!bin"].type);
  EXPECT_EQ(reg_type_boolean, nodes["ex!flag"].type);
  EXPECT_EQ(reg_type_integer, nodes["ex!port"].type);
  EXPECT_EQ(reg_type_encrypted, nodes["ex!secret"].type);
}

TEST_F(ExportTest, DigestsReachTheAdministratorAlone) {
  // The value is a digest already, and encrypted_digest sends it as it is instead of digesting it
  // again.
  AdminAdd("conf!reg!users!web", norvtest::DigestText("w"),
           Registry::encrypted_digest);
  std::string anonymous = Export("conf!reg!users", "", "");
  std::string admin = Export("conf!reg!users");
  EXPECT_EQ(std::string::npos, anonymous.find("add ")) << anonymous;
  EXPECT_NE(std::string::npos, admin.find("add encrypted conf!reg!users!web "))
      << admin;
  EXPECT_EQ("<Not Found>", Export("no!such"));
  // A wrong password is refused outright; it does not fall back to the anonymous view.
  EXPECT_EQ("<Access denied: wrong user name or password>",
            Export("conf", "admin", "wrong"));
}

TEST_F(ExportTest, ImportIsAllOrNothingAndRoundTrips) {
  AdminAdd("src!a", "1");
  AdminAdd("src!b!c", std::string("x\0\ny", 4), Registry::binary);
  ASSERT_EQ(0, reg.SetAccess(C("src!b"), C("ops"), C("admin"),
                             C(kAdminPassword)));
  std::string exported = Export("src");
  // A branch line comes first. A failed export would begin with "<", so this also stops the test
  // before src is deleted.
  ASSERT_EQ('b', exported[0]) << exported;

  // A line the library refuses goes nowhere; one that the daemon refuses
  // takes every other line with it.
  static const struct {
    const char* lines;
    int code;
    const char* message;
  } refused[] = {
      {"branch new\nadd text new!a YQ==\nadd text new!b Y\n", 3,
       "line 3: the value is not base64 text"},
      {"branch new\nadd text new!a YQ==\nadd integer new!n YWJj\n", 5,
       "line 3: "},
  };
  // Both texts have two good lines before the bad third. "Y" is not complete base64, giving code
  // 3; "YWJj" decodes to "abc", which is no integer, giving code 5.
  for (const auto& r : refused) {
    EXPECT_EQ(-1, Import(r.lines)) << r.lines;
    EXPECT_EQ(r.code, reg.result_code) << r.lines;
    EXPECT_EQ(0u, Text(reg.error_msg).find(r.message))
        << Text(reg.error_msg);
    EXPECT_EQ("<Not Found>", Export("new"));
  }
  EXPECT_EQ(-1, reg.Import(C("branch new\n"), C(""), C("")));
  EXPECT_EQ(6, reg.result_code);

  // With src gone, the import has to rebuild the branches, the binary value and the access list
  // for the second export to match byte for byte.
  ASSERT_EQ(0, reg.Delete(C("src"), C("admin"), C(kAdminPassword)));
  ASSERT_EQ(0, Import(exported)) << Text(reg.error_msg);
  EXPECT_EQ(exported, Export("src"));
  // Importing over what exists replaces it, and the last line may lack
  // its newline.
  ASSERT_EQ(0, Import("add text src!a Mg==")) << Text(reg.error_msg);
  // "Mg==" decodes to "2", which takes the place of the "1" stored at the start.
  String value;
  ASSERT_EQ(0, reg.Get(C("src!a"), value, nullptr));
  EXPECT_EQ("2", Text(value));
  EXPECT_EQ(0, Import(""));
}

}  // namespace
