// The registry operations: the exact requests they send (to a scripted
// peer) and what they do against a real registryd.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"
#include "tests/support/text.h"

using norvtest::ClientDaemonTest;
using norvtest::DigestText;
using norvtest::ScopedEnv;
using norvtest::ScriptedPeer;

namespace {

using norvtest::Text;

ConstString C(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

// --- Requests on the wire ------------------------------------------------------

const char* const kDenied =
    "Access denied: wrong user name or password, or no right to this key "
    "(see its access list, and those above it)";

// The texts of a connection that the daemon at 127.0.0.1:port closed
// before answering, and of one that could not be made again.
std::string Closed(int port) {
  return "The registry at 127.0.0.1:" + std::to_string(port) +
         " closed the connection before answering: is registryd running? (Its log says why it closes a connection.)";
}
std::string Lost(int port) {
  return "Lost the connection to the registry at 127.0.0.1:" +
         std::to_string(port) +
         ", and cannot connect again: is registryd running?";
}

class RequestTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& script) {
    signal(SIGPIPE, SIG_IGN);
    peer.reset(new ScriptedPeer(script));
    ASSERT_GT(peer->Port(), 0);
    norvtest::UseRegistryAt(peer->Port());
    ASSERT_EQ(0, reg.Connect());
  }
  void TearDown() override { Registry::SetRegistry(IPAddr(), 0); }

  std::unique_ptr<ScriptedPeer> peer;
  Registry reg;
};

TEST_F(RequestTest, EachOperationSendsItsLine) {
  const std::string d = DigestText("pw");
  const std::string de = DigestText("");
  const std::string secret_digest_b64 = [] {
    String s(ConstString(DigestText("s3cret").c_str()));
    s.PemEncode();
    return Text(s);
  }();
  String out;
  int isbranch = 0;
  ConstString k("a!b"), bob("bob"), pw("pw"), none("");
  const struct {
    std::function<int()> op;
    const char* answer;
    std::string request;
  } cases[] = {
      {[&] { return reg.Validate(bob, pw); }, "1\n", "validate  bob " + d},
      // An empty user name leaves three blanks; an empty password is still
      // sent as the digest of the empty text.
      {[&] { return reg.Validate(none, pw); }, "1\n", "validate   " + d},
      {[&] { return reg.Validate(bob, none); }, "1\n", "validate  bob " + de},
      {[&] { return reg.Set(k, C("v"), none, none); }, "1\n",
       "set - - a!b dg=="},
      {[&] { return reg.Set(k, C(""), bob, pw); }, "1\n",
       "set bob " + d + " a!b "},
      {[&] { return reg.SetAccess(k, C("ops, web"), bob, pw); }, "1\n",
       "setaccess bob " + d + " a!b ops, web"},
      {[&] { return reg.Delete(k, bob, none); }, "1\n", "del bob - a!b"},
      {[&] { return reg.Rename(k, C("c"), none, pw); }, "1\n",
       "rename - " + d + " a!b c"},
      {[&] { return reg.AddBranch(k, bob, pw, 0); }, "1\n",
       "addbr bob " + d + " a!b"},
      {[&] { return reg.Add(k, C("abc"), bob, pw, Registry::text, 0); },
       "1\n", "add bob " + d + " text a!b YWJj"},
      {[&] { return reg.Add(k, C("y"), bob, pw, Registry::boolean, 0); },
       "1\n", "add bob " + d + " boolean a!b eQ=="},
      {[&] { return reg.Add(k, C("7"), bob, pw, Registry::integer, 0); },
       "1\n", "add bob " + d + " integer a!b Nw=="},
      {[&] { return reg.Add(k, C("x"), bob, pw, Registry::binary, 0); },
       "1\n", "add bob " + d + " binary a!b eA=="},
      // A secret in clear travels as its digest, a digest as it is.
      {[&] { return reg.Add(k, C("s3cret"), bob, pw, Registry::encrypted, 0); },
       "1\n", "add bob " + d + " encrypted a!b " + secret_digest_b64},
      {[&] {
         return reg.Add(k, C(DigestText("s3cret")), bob, pw,
                        Registry::encrypted_digest, 0);
       },
       "1\n", "add bob " + d + " encrypted a!b " + secret_digest_b64},
      {[&] { return reg.Get(k, out, nullptr); }, "1  text YWJj\n", "get a!b"},
      {[&] { return reg.GetAccess(k, out); }, "1 b3Bz\n", "getaccess a!b"},
      {[&] { return reg.Display(k, out); }, "1 0\n", "display a!b"},
      {[&] { return reg.List(k, 0, out, &isbranch); }, "1 1\nN x\n",
       "list a!b"},
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.push_back(c.answer);
  Start(script);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(0, c.op()) << c.request << ": " << Text(reg.error_msg);
    expected.push_back(c.request);
  }
  EXPECT_EQ(expected, peer->Requests(expected.size()));
}

TEST_F(RequestTest, AddWithMakeparentsCreatesAncestorsTopFirst) {
  Start({"2\n", "2\n", "1\n", "1\n", "1\n"});
  EXPECT_EQ(0, reg.Add(C("a!b!c"), C("v"), C(""), C(""), Registry::text, 1));
  EXPECT_EQ((std::vector<std::string>{"add - - text a!b!c dg==",
                                      "addbr - - a!b", "addbr - - a",
                                      "addbr - - a!b",
                                      "add - - text a!b!c dg=="}),
            peer->Requests(5));
}

TEST_F(RequestTest, AddBranchWithMakeparentsStopsAtAFailure) {
  // The top level is refused: the chain ends there, nothing more is sent.
  Start({"2\n", "2\n", "6\n"});
  EXPECT_EQ(-1, reg.AddBranch(C("a!b!c"), C(""), C(""), 1));
  EXPECT_EQ(6, reg.result_code);
  EXPECT_EQ(kDenied, Text(reg.error_msg));
  EXPECT_EQ((std::vector<std::string>{"addbr - - a!b!c", "addbr - - a!b",
                                      "addbr - - a"}),
            peer->Requests(3));
}

TEST_F(RequestTest, AddWithUnknownTypeSendsNothing) {
  Start({});
  reg.result_code = 5;
  reg.error_msg = "before";
  EXPECT_EQ(-1, reg.Add(C("k"), C("v"), C(""), C(""),
                        static_cast<Registry::RegType>(6), 0));
  EXPECT_EQ(5, reg.result_code);
  EXPECT_EQ("before", Text(reg.error_msg));
  EXPECT_TRUE(peer->Requests(0).empty());
}

TEST_F(RequestTest, ShortOrUnknownValueAnswers) {
  Start({"1  wordy YWJj\n", "1\n", "1  text\n"});
  String value;
  Registry::RegType type = Registry::text;
  EXPECT_EQ(0, reg.Get(C("k"), value, &type));
  EXPECT_EQ(Registry::binary, type);  // a type word the client does not know
  EXPECT_EQ("abc", Text(value));
  EXPECT_EQ(-1, reg.Get(C("k"), value, &type));  // no type word at all
  EXPECT_EQ("", Text(value));
  EXPECT_EQ(0, reg.Get(C("k"), value, &type));  // an empty value
  EXPECT_EQ(Registry::text, type);
  EXPECT_EQ("", Text(value));
}

TEST_F(RequestTest, FailedReadsLeaveTheirTexts) {
  // Each connection breaks off during an answer; the next request finds it
  // broken and reconnects.
  const std::string reset = ScriptedPeer::kReset;
  Start({reset, "1 3\n+ a\n" + reset, reset});
  String value("old"), out, access("untouched");
  EXPECT_EQ(-1, reg.Get(C("k"), value, nullptr));
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ(Closed(peer->Port()), Text(reg.error_msg));
  EXPECT_EQ("", Text(value));

  EXPECT_EQ(-1, reg.Display(C("k"), out));
  EXPECT_EQ("Socket read", Text(reg.error_msg));
  EXPECT_EQ("+ a\n", Text(out));  // the lines read so far stay

  reg.error_msg = "";
  EXPECT_EQ(-1, reg.GetAccess(C("k"), access));
  EXPECT_EQ(Closed(peer->Port()), Text(reg.error_msg));
  EXPECT_EQ("untouched", Text(access));
  EXPECT_EQ((std::vector<std::string>{"get k", "display k", "getaccess k"}),
            peer->Requests(3));
}

TEST_F(RequestTest, ListAfterAFailedReadAsksAgain) {
  // The listing of "a" breaks off after one of its two entries. The
  // remembered entries then belong to no key: listing "a" again asks anew.
  Start({"1 2\nB x\n" + std::string(ScriptedPeer::kReset), "1 1\nN y\n"});
  String name;
  int isbranch = -1;
  EXPECT_EQ(-1, reg.List(C("a"), 0, name, &isbranch));
  EXPECT_EQ("Socket read", Text(reg.error_msg));
  EXPECT_EQ(0, reg.List(C("a"), 0, name, &isbranch));
  EXPECT_EQ("y", Text(name));
  EXPECT_EQ(0, isbranch);
  EXPECT_EQ(-1, reg.List(C("a"), 1, name, &isbranch));
  EXPECT_EQ(10, reg.result_code);
  EXPECT_EQ((std::vector<std::string>{"list a", "list a"}), peer->Requests(2));
}

TEST_F(RequestTest, ListCountWithoutItsEntriesCostsNoMemory) {
  // A count that no entries follow, then the end of the connection: the
  // listing fails on the missing lines instead of making room for a count
  // that the peer only claimed.
  Start({"1 2000000000\nN a\nB b\n" + std::string(ScriptedPeer::kClose)});
  String name;
  EXPECT_EQ(-1, reg.List(C("a"), 0, name, nullptr));
  EXPECT_EQ("Socket read", Text(reg.error_msg));
  // A long listing grows past the first room and keeps every entry.
  std::string answer = "1 70\n";
  for (int i = 0; i < 70; i++) answer += "N e" + std::to_string(i) + "\n";
  peer.reset(new ScriptedPeer({answer}));
  norvtest::UseRegistryAt(peer->Port());
  ASSERT_EQ(0, reg.Connect());
  for (int i = 0; i < 70; i++) {
    ASSERT_EQ(0, reg.List(C("b"), i, name, nullptr)) << i;
    EXPECT_EQ("e" + std::to_string(i), Text(name));
  }
  EXPECT_EQ(-1, reg.List(C("b"), 70, name, nullptr));
  EXPECT_EQ(10, reg.result_code);
}

TEST_F(RequestTest, WordsThatWouldSplitTheRequestAreRefusedUnsent) {
  // Each would reach the daemon as a shorter key followed by words of the
  // caller's choosing, or as a second request. Were one sent all the same,
  // its answer "2" would come from the script.
  static const char* const unfit[] = {
      "apps!web!listen\ndel - - dynamic!victim", "apps!web!key with space",
      "apps!web!Upper\tjunk", "apps!\"quoted\"", "a\rb", "a\x01",
  };
  Start(std::vector<std::string>(1000, "2\n"));
  String out;
  int isbranch = 0;
  for (const char* word : unfit) {
    ConstString w(word), k("a!b"), user("bob"), pw("pw");
    const struct {
      const char* what;
      std::function<int()> op;
    } ops[] = {
        {"get", [&] { return reg.Get(w, out, nullptr); }},
        {"getaccess", [&] { return reg.GetAccess(w, out); }},
        {"display", [&] { return reg.Display(w, out); }},
        {"list", [&] { return reg.List(w, 0, out, &isbranch); }},
        {"set", [&] { return reg.Set(w, C("v"), user, pw); }},
        {"set user", [&] { return reg.Set(k, C("v"), w, pw); }},
        {"del", [&] { return reg.Delete(w, user, pw); }},
        {"del user", [&] { return reg.Delete(k, w, pw); }},
        {"add", [&] { return reg.Add(w, C("v"), user, pw, Registry::text, 1); }},
        {"add user",
         [&] { return reg.Add(k, C("v"), w, pw, Registry::text, 1); }},
        {"addbr", [&] { return reg.AddBranch(w, user, pw, 1); }},
        {"addbr user", [&] { return reg.AddBranch(k, w, pw, 1); }},
        {"rename", [&] { return reg.Rename(w, C("n"), user, pw); }},
        {"rename to", [&] { return reg.Rename(k, w, user, pw); }},
        {"rename user", [&] { return reg.Rename(k, C("n"), w, pw); }},
        {"setaccess", [&] { return reg.SetAccess(w, C("ops"), user, pw); }},
        {"setaccess user", [&] { return reg.SetAccess(k, C("ops"), w, pw); }},
        {"validate", [&] { return reg.Validate(w, pw); }},
        {"copy from", [&] { return reg.Copy(w, k, user, pw); }},
        {"copy to", [&] { return reg.Copy(k, w, user, pw); }},
        {"copy user", [&] { return reg.Copy(k, C("c"), w, pw); }},
        {"path", [&] { return reg.GetPath(w, out); }},
    };
    for (const auto& op : ops) {
      reg.result_code = 1;
      EXPECT_EQ(-1, op.op()) << op.what << ": " << word;
      EXPECT_EQ(3, reg.result_code) << op.what << ": " << word;
      EXPECT_EQ("Invalid Key", Text(reg.error_msg)) << op.what << ": " << word;
    }
  }
  // Access names are separated by blanks, but hold none of the others.
  for (const char* names : {"ops\nweb", "\"ops web\"", "ops\tweb"}) {
    EXPECT_EQ(-1, reg.SetAccess(C("a"), C(names), C("bob"), C("pw"))) << names;
    EXPECT_EQ(3, reg.result_code) << names;
  }
  EXPECT_EQ(-1, reg.Get(C("x"), out, nullptr));
  EXPECT_EQ(2, reg.result_code);
  EXPECT_EQ((std::vector<std::string>{"get x"}), peer->Requests(1));
}

TEST_F(RequestTest, CopyIntoItsOwnSubtreeSendsNothing) {
  // Such a copy would find its target again below its source at every
  // level and nest without end. A request sent all the same would be
  // answered "2", which ends any copy at once.
  Start({"2\n", "2\n", "2\n", "2\n", "2\n"});
  static const struct {
    const char* from;
    const char* to;
  } refused[] = {
      {"a", "a"}, {"a", "a!b"}, {"a!b", "a!b!c!d"}, {"!", "x"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(-1, reg.Copy(C(c.from), C(c.to), C("admin"), C("pw")))
        << c.from << " to " << c.to;
    EXPECT_EQ(3, reg.result_code) << c.from << " to " << c.to;
    EXPECT_EQ("Invalid Key", Text(reg.error_msg)) << c.from << " to " << c.to;
  }
  String value;
  EXPECT_EQ(-1, reg.Get(C("x"), value, nullptr));
  EXPECT_EQ((std::vector<std::string>{"get x"}), peer->Requests(1));
}

// --- Against a real daemon -----------------------------------------------------

class OpsTest : public ClientDaemonTest {
 protected:
  ConstString admin{"admin"};
  ConstString pw{kAdminPassword};
  ConstString none{""};

  std::string Get(const std::string& key) {
    String value;
    if (reg.Get(C(key), value, nullptr) < 0)
      return "<" + Text(reg.error_msg) + ">";
    return Text(value);
  }
  std::vector<std::string> Walk(const std::string& key) {
    std::vector<std::string> names;
    String name;
    int isbranch = 0;
    for (int i = 0; reg.List(C(key), i, name, &isbranch) == 0; i++)
      names.push_back((isbranch ? "B " : "N ") + Text(name));
    return names;
  }
};

TEST_F(OpsTest, ValuesOfEveryTypeRoundTrip) {
  static const struct {
    const char* key;
    Registry::RegType type;
    const char* value;
    const char* stored;
  } cases[] = {
      {"t!text", Registry::text, "  lead and trail  ", "  lead and trail  "},
      {"t!bin", Registry::binary, "a\nb\x01", "a\nb\x01"},
      {"t!bool", Registry::boolean, "Y", "yes"},
      {"t!int", Registry::integer, "-12", "-12"},
      {"t!empty", Registry::text, "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, reg.Add(C(c.key), C(c.value), admin, pw, c.type, 1))
        << c.key << ": " << Text(reg.error_msg);
    String value;
    Registry::RegType type = Registry::encrypted_digest;
    EXPECT_EQ(0, reg.Get(C(c.key), value, &type)) << c.key;
    EXPECT_EQ(c.stored, Text(value)) << c.key;
    EXPECT_EQ(c.type, type) << c.key;
  }
  // An encrypted value stores the digest of the secret.
  AdminAdd("t!secret", "s3cret", Registry::encrypted);
  EXPECT_EQ(DigestText("s3cret"), Get("t!secret"));
}

TEST_F(OpsTest, RefusalsGiveTheirCodesAndTexts) {
  AdminAdd("r!int", "1", Registry::integer);
  String value("kept?");
  EXPECT_EQ(-1, reg.Get(C("r!missing"), value, nullptr));
  EXPECT_EQ(2, reg.result_code);
  EXPECT_EQ("Not Found", Text(reg.error_msg));
  EXPECT_EQ("", Text(value));

  const struct {
    const char* what;
    std::function<int(Registry&)> op;
    int code;
    const char* text;
  } cases[] = {
      {"wrong password",
       [](Registry& r) {
         return r.Set(C("r!int"), C("2"), C("admin"), C("wrong"));
       },
       6, kDenied},
      {"anonymous below conf",
       [](Registry& r) { return r.AddBranch(C("conf!x"), C(""), C(""), 0); },
       6, kDenied},
      {"not an integer",
       [&](Registry& r) {
         return r.Add(C("r!int"), C("x"), admin, pw, Registry::text, 0);
       },
       5, "Type-check failure"},
      {"new integer refused",
       [&](Registry& r) {
         return r.Add(C("r!n"), C("x"), admin, pw, Registry::integer, 0);
       },
       5, "Type-check failure"},
      {"value as parent",
       [&](Registry& r) { return r.AddBranch(C("r!int!x"), admin, pw, 0); },
       3, "Invalid Key"},
      {"missing parent",
       [&](Registry& r) {
         return r.Add(C("q!a!b"), C("v"), admin, pw, Registry::text, 0);
       },
       2, "Not Found"},
      {"rename with a blank",
       [&](Registry& r) { return r.Rename(C("r!int"), C("a b"), admin, pw); },
       3, "Invalid Key"},
      {"validate unknown user",
       [](Registry& r) { return r.Validate(C("nobody"), C("pw")); }, 6,
       "Access denied: wrong user name or password"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(-1, c.op(reg)) << c.what;
    EXPECT_EQ(c.code, reg.result_code) << c.what;
    EXPECT_EQ(c.text, Text(reg.error_msg)) << c.what;
  }
  EXPECT_EQ("1", Get("r!int"));
  EXPECT_EQ("<Not Found>", Get("r!n"));  // the refused add left nothing
  EXPECT_EQ("<Not Found>", Get("q"));
}

TEST_F(OpsTest, ValidateAdmitsTheAdministratorOnly) {
  EXPECT_EQ(0, reg.Validate(admin, pw));
  EXPECT_EQ(-1, reg.Validate(admin, C("wrong")));
  EXPECT_EQ(6, reg.result_code);
  // An empty user name makes the digest the user name.
  EXPECT_EQ(-1, reg.Validate(none, pw));
  EXPECT_EQ(6, reg.result_code);
}

TEST_F(OpsTest, MakeparentsCreatesTheMissingAncestors) {
  AdminAdd("m!n!o!leaf", "v");
  EXPECT_EQ("v", Get("m!n!o!leaf"));
  EXPECT_EQ((std::vector<std::string>{"B n"}), Walk("m"));
  ASSERT_EQ(0, reg.AddBranch(C("m!p!q"), admin, pw, 1));
  EXPECT_EQ(1, reg.result_code);
  // An existing branch counts as success, with its code and text.
  EXPECT_EQ(0, reg.AddBranch(C("m!p"), admin, pw, 0));
  EXPECT_EQ(4, reg.result_code);
  EXPECT_EQ("Key already exists", Text(reg.error_msg));
}

TEST_F(OpsTest, ChangesAccessListsRenamesAndDeletes) {
  AdminAdd("c!v", "1");
  String access("untouched");
  EXPECT_EQ(0, reg.SetAccess(C("c"), C("a b c"), admin, pw));
  EXPECT_EQ(0, reg.GetAccess(C("c"), access));
  EXPECT_EQ("c b a", Text(access));
  EXPECT_EQ(0, reg.GetAccess(C("c!v"), access));
  EXPECT_EQ("", Text(access));
  access = "untouched";
  EXPECT_EQ(-1, reg.GetAccess(C("c!none"), access));
  EXPECT_EQ("untouched", Text(access));

  // A user named on the access list may change what lies below.
  AdminAdd("conf!reg!users!b", "bpw", Registry::encrypted);
  EXPECT_EQ(0, reg.Set(C("c!v"), C("2"), C("b"), C("bpw")));
  EXPECT_EQ("2", Get("c!v"));

  EXPECT_EQ(0, reg.Rename(C("c!v"), C("w"), admin, pw));
  EXPECT_EQ("<Not Found>", Get("c!v"));
  EXPECT_EQ("2", Get("c!w"));
  EXPECT_EQ(0, reg.Delete(C("c"), admin, pw));
  EXPECT_EQ("<Not Found>", Get("c!w"));
  EXPECT_EQ(-1, reg.Delete(C("c"), admin, pw));
  EXPECT_EQ(2, reg.result_code);
}

TEST_F(OpsTest, DisplayRendersTheSubtree) {
  AdminAdd("d!x!y", "1");
  ASSERT_EQ(0, reg.SetAccess(C("d!x"), C("ops"), admin, pw));
  String out("old");
  EXPECT_EQ(0, reg.Display(C("d"), out));
  EXPECT_EQ("+ x\n* x ops\n   - y 1\n", Text(out));
  EXPECT_EQ(0, reg.Display(C("d!x!y"), out));  // a value shows nothing
  EXPECT_EQ("", Text(out));
  EXPECT_EQ(-1, reg.Display(C("nothing"), out));
  EXPECT_EQ(2, reg.result_code);
}

TEST_F(OpsTest, ListWalksOneRememberedListing) {
  AdminAdd("l!a", "1");
  AdminAddBranch("l!b");
  AdminAdd("l!c", "3");
  reg.error_msg = "previous";
  EXPECT_EQ((std::vector<std::string>{"N c", "B b", "N a"}), Walk("l"));
  EXPECT_EQ(10, reg.result_code);
  EXPECT_EQ("previous", Text(reg.error_msg));

  // Until another key is listed, the walk sees the listing it fetched.
  AdminAdd("l!d", "4");
  EXPECT_EQ(3u, Walk("l").size());
  EXPECT_EQ(0u, Walk("l!b").size());
  EXPECT_EQ(4u, Walk("l").size());

  String name;
  EXPECT_EQ(-1, reg.List(C("l!a"), 0, name, nullptr));
  EXPECT_EQ(3, reg.result_code);
  EXPECT_EQ(-1, reg.List(C("l"), -1, name, nullptr));
  EXPECT_EQ(10, reg.result_code);
}

TEST_F(OpsTest, CopyTakesTheSubtreeAndKeepsDigests) {
  AdminAdd("src!user", "s3cret", Registry::encrypted);
  AdminAdd("src!sub!n", "5", Registry::integer);
  AdminAdd("src!sub!deeper!flag", "no", Registry::boolean);
  AdminAddBranch("src!empty");
  AdminAdd("dst!old", "stays");
  AdminAdd("dst!user", "replaced");
  ASSERT_EQ(0, reg.Copy(C("src"), C("dst"), admin, pw))
      << Text(reg.error_msg);

  EXPECT_EQ(DigestText("s3cret"), Get("dst!user"));
  EXPECT_EQ("5", Get("dst!sub!n"));
  EXPECT_EQ("no", Get("dst!sub!deeper!flag"));
  EXPECT_EQ("stays", Get("dst!old"));
  EXPECT_EQ((std::vector<std::string>{"B sub", "B empty", "N user", "N old"}),
            Walk("dst"));
  String value;
  Registry::RegType type = Registry::text;
  ASSERT_EQ(0, reg.Get(C("dst!sub!n"), value, &type));
  EXPECT_EQ(Registry::integer, type);

  // Nothing to copy from is no failure.
  EXPECT_EQ(0, reg.Copy(C("nowhere"), C("dst"), admin, pw));
  // Without the right to write, the copy stops at the first refusal.
  EXPECT_EQ(-1, reg.Copy(C("src"), C("dst"), none, none));
  EXPECT_EQ(6, reg.result_code);
}

TEST_F(OpsTest, AKeyCannotSmuggleASecondRequest) {
  AdminAdd("apps!web!listen", "80");
  AdminAdd("apps!web!Upper", "kept");
  AdminAdd("dynamic!victim", "kept");
  String value;
  EXPECT_EQ(-1, reg.Get(C("apps!web!listen\ndel - - dynamic!victim"), value,
                        nullptr));
  EXPECT_EQ(3, reg.result_code);
  EXPECT_EQ(-1, reg.Add(C("apps!web!key with space"), C("x"), admin, pw,
                        Registry::text, 0));
  EXPECT_EQ(3, reg.result_code);
  EXPECT_EQ(-1, reg.Delete(C("apps!web!Upper junk"), admin, pw));
  EXPECT_EQ(3, reg.result_code);
  // The connection is still in step: the next answer is the next request's.
  EXPECT_EQ("80", Get("apps!web!listen"));
  EXPECT_EQ("kept", Get("dynamic!victim"));
  EXPECT_EQ("kept", Get("apps!web!Upper"));
  EXPECT_EQ("<Not Found>", Get("apps!web!key"));
}

TEST_F(OpsTest, GetPathExpandsReferences) {
  AdminAdd("conf!paths!logs", "%norvhome%/logs");
  AdminAdd("conf!paths!web", "%logs%/web");
  AdminAdd("conf!paths!self", "x%self%");
  AdminAdd("conf!paths!ping", "%pong%");
  AdminAdd("conf!paths!pong", "%ping%");
  AdminAdd("conf!paths!odd", "a%b");
  AdminAdd("conf!paths!unknown", "%nosuch%/x");
  AdminAdd("conf!paths!empty", "");

  static const struct {
    const char* key;
    const char* norvhome;  // null: unset
    int rc;
    std::string path;
  } cases[] = {
      {"conf!paths!logs", "/srv/norv", 0, "/srv/norv/logs"},
      {"conf!paths!web", "/srv/norv", 0, "/srv/norv/logs/web"},
      {"conf!paths!unknown", "/srv/norv", 0, "%nosuch%/x"},
      {"conf!paths!empty", "/srv/norv", 0, ""},
      {"conf!paths!odd", "/srv/norv", -1, "a%b"},
      // Settings that refer to themselves or to each other give up.
      {"conf!paths!self", "/srv/norv", -1, ""},
      {"conf!paths!ping", "/srv/norv", -1, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NORVHOME", c.norvhome);
    String path;
    EXPECT_EQ(c.rc, reg.GetPath(C(c.key), path)) << c.key;
    if (c.rc == 0) {
      EXPECT_EQ(c.path, Text(path)) << c.key;
    }
  }
  // Without NORVHOME (or with it empty) the directory is the registry's own
  // setting, which the daemon keeps at its installation directory.
  for (const char* norvhome : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("NORVHOME", norvhome);
    String path;
    EXPECT_EQ(0, reg.GetPath(C("conf!paths!web"), path));
    EXPECT_EQ(home + "/logs/web", Text(path));
  }
  String path;
  EXPECT_EQ(-1, reg.GetPath(C("conf!paths!none"), path));
  EXPECT_EQ(2, reg.result_code);
}

TEST_F(OpsTest, ReconnectsToTheDaemonAfterLosingTheConnection) {
  // The connection goes to a peer that resets it; the next request
  // reconnects, this time to the daemon, and is answered there.
  signal(SIGPIPE, SIG_IGN);
  ScriptedPeer peer({ScriptedPeer::kReset});
  ASSERT_GT(peer.Port(), 0);
  norvtest::UseRegistryAt(peer.Port());
  ASSERT_EQ(0, reg.Connect());
  EXPECT_EQ(-1, reg.Validate(admin, pw));
  EXPECT_EQ(Closed(peer.Port()), Text(reg.error_msg));

  norvtest::UseRegistryAt(port);
  EXPECT_EQ(0, reg.Validate(admin, pw));
  EXPECT_EQ(1, reg.result_code);
}

// A daemon at one of its limits on connections says which one turned the
// connection away, and the text names it and what to do. Once there is
// room, the same object is served again.
TEST_F(OpsTest, ConnectionsPastALimitSayWhichLimit) {
  norvtest::StopDaemon(pid);
  ASSERT_GT(StartOnHome({"-g", "-c4", "-A2"}), 0)
      << norvtest::DaemonOutput(home);
  std::vector<std::unique_ptr<norvtest::LineClient>> held;
  auto hold = [&](const std::string& from) {
    held.emplace_back(new norvtest::LineClient);
    ASSERT_TRUE(held.back()->Connect(port, from));
    ASSERT_EQ("1", held.back()->Request("ping"));
  };
  const std::string where = "The registry at 127.0.0.1:" + std::to_string(port);
  for (const char* from : {"127.0.0.2", "127.0.0.1", "127.0.0.1"})
    ASSERT_NO_FATAL_FAILURE(hold(from));
  ASSERT_EQ(0, reg.Connect());
  EXPECT_EQ(-1, reg.Validate(admin, pw));
  EXPECT_EQ(6, reg.result_code);
  EXPECT_EQ(where + " has too many connections from this address open "
                    "(limit 2, registryd -A): close some, or raise -A",
            Text(reg.error_msg));

  ASSERT_NO_FATAL_FAILURE(hold("127.0.0.3"));
  EXPECT_EQ(-1, reg.Validate(admin, pw));
  EXPECT_EQ(where + " has too many connections open (limit 4, registryd "
                    "-c): try again later, or raise -c",
            Text(reg.error_msg));

  held.clear();
  for (int tries = 0; tries < 50 && reg.Validate(admin, pw) < 0; tries++)
    usleep(100000);
  EXPECT_EQ(0, reg.Validate(admin, pw)) << Text(reg.error_msg);
}

TEST_F(OpsTest, DaemonGoneIsALostConnection) {
  ASSERT_EQ(0, reg.Validate(admin, pw));
  norvtest::StopDaemon(pid);

  // The old connection fails when it is used; from then on every request
  // finds nobody to reconnect to.
  EXPECT_EQ(-1, reg.Validate(admin, pw));
  EXPECT_EQ(-1, reg.result_code);
  std::string text;
  for (int attempt = 0; attempt < 3; attempt++) {
    EXPECT_EQ(-1, reg.Validate(admin, pw));
    text = Text(reg.error_msg);
    if (text == Lost(port)) break;
  }
  EXPECT_EQ(Lost(port), text);

  // A daemon started again on the same installation serves the next request.
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  EXPECT_EQ(0, reg.Validate(admin, pw));
}

}  // namespace
