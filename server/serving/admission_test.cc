#include "server/serving/admission.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ntypes/ntime.h"
#include "server/tree/node.h"
#include "server/store/regdata.h"
#include "tests/support/daemon.h"

namespace {

// The admission of a store on a scratch installation directory, started the
// way the daemon starts it, whose lists a test sets through the tree, with
// the interval clock held still so that the ages in the host cache are
// under the test's control. Host names are put into the cache by the test, as the
// listener puts the answers of its lookups: admission itself never looks
// a name up.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Time::Init();
    saved_autoupdate = Time::autoupdate;
    saved_clock = Time::monotonic_ms;
    Time::autoupdate = 0;
    Time::monotonic_ms = 1000000000;

    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    setenv("NORVHOME", home.c_str(), 1);
    store = new RegData;
    store->Init(4321);
    String error;
    ASSERT_EQ(0, store->PostInit(error));
    store->registry.Add(ConstString("conf!reg!allow"), Node::branch,
                        Node::text);
    store->registry.Add(ConstString("conf!reg!allowweb"), Node::branch,
                        Node::text);
  }

  void TearDown() override {
    if (store) {
      Node* root = store->registry.Root();
      delete store;
      root->FreeSubtree();
      delete root;
    }
    unsetenv("NORVHOME");
    norvtest::RemoveTree(home);
    Time::monotonic_ms = saved_clock;
    Time::autoupdate = saved_autoupdate;
  }

  Node* Root() { return store->registry.Root(); }

  // Moves the held interval clock on, by which ages are measured.
  static void Wait(unsigned seconds) { Time::monotonic_ms += seconds * 1000LL; }

  // Sets a list value in the tree and lets the next admission read it.
  void SetList(const char* key, const char* value) {
    store->registry.Add(ConstString(key), Node::value, Node::text);
    ASSERT_EQ(1, store->registry.Set(ConstString(key), ConstString(value)));
  }

  void Name(const char* address, const char* host, Boolean confirmed = 1) {
    Admit().RememberName(IPAddr(address), String(host), confirmed);
  }

  int Allow(const char* address,
            Admission::connection_type type = Admission::registry_connection) {
    return Admit().AllowClient(IPAddr(address), type);
  }

  Admission& Admit() { return store->admission; }

  std::string home;
  RegData* store = nullptr;
  int saved_autoupdate;
  long long saved_clock;
};

TEST_F(AdmissionTest, WithoutListsEveryoneIsAdmittedWithoutLookups) {
  EXPECT_EQ(1, Allow("10.1.2.3"));
  EXPECT_EQ(1, Allow("192.0.2.7"));
  EXPECT_EQ(0u, Admit().hostcache.Count());
}

TEST_F(AdmissionTest, PrefixesAreComparedAsText) {
  static const struct {
    const char* list;
    const char* address;
    int admitted;
  } cases[] = {
      {"10.1", "10.1.2.3", 1},
      {"10.1", "10.10.0.1", 1},
      {"10.1.", "10.10.0.1", 0},
      {"10.1.", "10.1.2.3", 1},
      {"10.1., 192.168.", "192.168.0.9", 1},
      {"10.1.", "11.0.0.1", 0},
      {"10.1.", "127.0.0.1", 1},    // always admitted
      {"10.1.", "127.0.0.2", 0},
      {"\"\"", "203.0.113.5", 1},   // an empty item matches everything
  };
  for (const auto& c : cases) {
    SetList("conf!reg!allow!IP", c.list);
    EXPECT_EQ(c.admitted, Allow(c.address)) << c.list << " / " << c.address;
  }
  EXPECT_EQ(0u, Admit().hostcache.Count()) << "a prefix list needs no names";
}

TEST_F(AdmissionTest, NativeIPv6PeersMatchOnlyIPv6Items) {
  static const struct {
    const char* list;
    const char* address;
    int admitted;
  } cases[] = {
      {"10.1.", "::1", 1},                     // loopback, as 127.0.0.1
      {"10.1.", "2001:db8::5", 0},             // dotted items never match
      {"2001:db8::5", "2001:db8::5", 1},       // a whole address
      {"2001:db8::5", "2001:db8::50", 0},      // not a text prefix
      {"2001:DB8:0::5", "2001:db8::5", 1},     // any spelling of it
      {"2001:db8:", "2001:db8:7::1", 1},       // whole groups
      {"2001:db8:", "2001:db80::1", 0},
      {"2001:db8::", "2001:db8::1", 0},        // no clean prefix
      {"fe80:x:", "fe80::1", 0},
      {"10.1., 2001:db8:", "2001:db8::9", 1},
      {"\"\"", "2001:db8::9", 1},              // the empty item, as for IPv4
      {"::ffff:10.1.2.3", "10.1.2.3", 0},      // v4-mapped is IPv4: dotted
      {"10.1.", "::ffff:10.1.2.3", 1},
  };
  for (const auto& c : cases) {
    SetList("conf!reg!allow!IP", c.list);
    EXPECT_EQ(c.admitted, Allow(c.address)) << c.list << " / " << c.address;
  }
}

TEST_F(AdmissionTest, NoHostNameIsAskedForANativeIPv6Peer) {
  SetList("conf!reg!allow!IP", "10.1.");
  SetList("conf!reg!allow!DNS", "example.org");
  EXPECT_EQ(0, Allow("2001:db8::5"));
  EXPECT_EQ(Admission::name_needed, Allow("10.2.0.1"));
  EXPECT_EQ(1, Allow("::1"));
}

TEST_F(AdmissionTest, SuffixesAreComparedWithTheCachedName) {
  Name("10.0.0.1", "a.b.c");
  Name("10.0.0.2", "ab.c");
  Name("10.0.0.3", "no.such.name", 0);  // a failed lookup leaves the address
  static const struct {
    const char* list;
    const char* address;
    int admitted;
  } cases[] = {
      {"b.c", "10.0.0.1", 1},
      {"b.c", "10.0.0.2", 1},
      {".b.c", "10.0.0.2", 0},
      {".b.c", "10.0.0.1", 1},
      {"B.C", "10.0.0.1", 0},   // names are lower case; the match is exact
      {"0.3", "10.0.0.3", 1},
      {"x.y, .b.c", "10.0.0.1", 1},
  };
  for (const auto& c : cases) {
    SetList("conf!reg!allow!DNS", c.list);
    EXPECT_EQ(c.admitted, Allow(c.address)) << c.list << " / " << c.address;
  }
  EXPECT_EQ(3u, Admit().hostcache.Count()) << "every name came from the cache";
}

// Admission never waits for a name: it asks for one, and only when the
// prefix list has not decided and the name is not cached, or no longer.
// Names are kept name_seconds, failures failure_seconds.
TEST_F(AdmissionTest, ANameIsAskedForOnlyWhenItDecidesAndIsNotCached) {
  SetList("conf!reg!allow!IP", "10.");
  SetList("conf!reg!allow!DNS", ".allowed.test");
  EXPECT_EQ(1, Allow("10.0.0.1")) << "the prefix decides";
  EXPECT_EQ(1, Allow("127.0.0.1")) << "always, without a name";
  EXPECT_EQ(Admission::name_needed, Allow("192.0.2.1"));
  EXPECT_EQ(0u, Admit().hostcache.Count()) << "asking caches nothing";

  Name("192.0.2.1", "host.allowed.test");
  Name("192.0.2.2", "host.allowed.test", 0);  // did not lead back
  EXPECT_EQ(1, Allow("192.0.2.1"));
  EXPECT_EQ(0, Allow("192.0.2.2"));
  Wait(Admission::failure_seconds);
  EXPECT_EQ(0, Allow("192.0.2.2")) << "a failure lasts failure_seconds";
  Wait(1);
  EXPECT_EQ(Admission::name_needed, Allow("192.0.2.2"));
  EXPECT_EQ(1, Allow("192.0.2.1"));
  Wait(Admission::name_seconds - Admission::failure_seconds);
  EXPECT_EQ(Admission::name_needed, Allow("192.0.2.1"));
}

TEST_F(AdmissionTest, WebClientsHaveListsOfTheirOwn) {
  SetList("conf!reg!allowweb!IP", "10.");
  EXPECT_EQ(0, Allow("11.0.0.1", Admission::web_connection));
  EXPECT_EQ(1, Allow("10.0.0.1", Admission::web_connection));
  EXPECT_EQ(1, Allow("11.0.0.1", Admission::registry_connection));
}

// The lists are in force for the next client after a change, with the
// clock held still; without a change they are not read at all.
TEST_F(AdmissionTest, ListsAreReadAgainAfterAChangeAndOnlyThen) {
  EXPECT_EQ(1, Allow("11.0.0.1"));  // no lists
  store->registry.Add(ConstString("conf!reg!allow!IP"), Node::value,
                      Node::text);
  store->registry.Set(ConstString("conf!reg!allow!IP"), ConstString("10."));
  EXPECT_EQ(0, Allow("11.0.0.1")) << "the change is in force at once";

  // An item the tree does not hold stays until the tree changes, however
  // long: the lists are not read while nothing changed.
  Admit().allowIP.Insert(String("11."));
  Wait(3600);
  EXPECT_EQ(1, Allow("11.0.0.1"));
  store->registry.Add(ConstString("elsewhere"), Node::value, Node::text);
  EXPECT_EQ(0, Allow("11.0.0.1")) << "any change reads them again";

  store->registry.Set(ConstString("conf!reg!allow!IP"), ConstString(""));
  EXPECT_EQ(1, Allow("11.0.0.1"));
}

TEST_F(AdmissionTest, SetListReadsWordsCommasAndQuotes) {
  static const struct {
    const char* value;
    const char* items;  // newest first, joined by "|"
  } cases[] = {
      {"10.0.0., 192.168.1.", "192.168.1.|10.0.0."},
      {"10.0.0. 192.168.1.", "192.168.1.|10.0.0."},
      {"a,b c", "c|b|a"},
      {"", ""},
      {" , ,", ""},
      {"\"\" x", "x|"},
  };
  List<String> list;
  list.Insert(String("stale"));
  for (const auto& c : cases) {
    Admission::SetList(list, ConstString(c.value));
    std::string joined;
    for (ListItem* i = list.head; i; i = i->next)
      joined += (i == list.head ? "" : "|") +
                std::string(i->value.Chars(), i->value.Len());
    EXPECT_EQ(c.items, joined) << c.value;
  }
}

// The lists are the store's from the moment it starts: Init reads them, so
// no client is admitted by lists that are empty only because nobody read
// them yet.
TEST_F(AdmissionTest, ListsComeFromValuesOnlyAndAreReadAtStart) {
  SetList("conf!reg!allow!IP", "10., 192.168.");
  store->registry.Add(ConstString("conf!reg!allow!DNS"), Node::branch,
                      Node::text);
  SetList("conf!reg!allowweb!DNS", ".example.org");
  Admit().GetAccessControl(Root());
  EXPECT_EQ(2u, Admit().allowIP.count);
  EXPECT_EQ(0u, Admit().allowDNS.count);
  EXPECT_EQ(1u, Admit().allowwebDNS.count);
  EXPECT_EQ(0u, Admit().allowwebIP.count);

  // A new store on the same files, the clock still where it was.
  Node* old = store->registry.Root();
  delete store;
  old->FreeSubtree();
  delete old;
  store = new RegData;
  store->Init(4321);
  EXPECT_EQ(2u, Admit().allowIP.count);
  EXPECT_EQ(1u, Admit().allowwebDNS.count);
  EXPECT_EQ(0, Allow("11.0.0.1"));
}

// Replication has a list of its own: the client lists, which open the
// daemon to readers, never open the dump with its password digests. Its
// items name whole addresses, or prefixes that end in "."; a peer without
// the administrator's credentials must be named there.
TEST_F(AdmissionTest, ReplicasNeedTheirOwnList) {
  SetList("conf!reg!allow!IP", "10.");
  static const struct {
    const char* slaves;  // nullptr: no such value
    const char* address;
    Boolean credentials;
    Boolean allowed;
  } cases[] = {
      {nullptr, "127.0.0.1", 1, 1},
      {nullptr, "127.0.0.1", 0, 0},
      {nullptr, "127.0.0.2", 1, 0},
      {nullptr, "10.0.0.1", 1, 0},
      {"", "127.0.0.1", 1, 1},
      {"", "127.0.0.1", 0, 0},
      {"", "10.0.0.1", 1, 0},
      {"10.0.0.", "10.0.0.1", 1, 1},
      {"10.0.0.", "10.0.0.1", 0, 1},
      {"10.0.0.", "10.0.1.1", 1, 0},
      {"10.0.0.", "127.0.0.1", 1, 0},  // once named, the host needs naming too
      {"127.0.0.3, 127.0.0.2", "127.0.0.2", 1, 1},
      {"127.0.0.1", "127.0.0.1", 0, 1},
      {"127.0.0.1", "127.0.0.10", 1, 0},
      {"127.0.0.1", "127.0.0.100", 1, 0},
      {"10.0.0", "10.0.0.1", 1, 0},  // no dot at its end: a whole address
      {"\"\"", "10.0.0.1", 1, 0},
      {nullptr, "::1", 1, 1},
      {nullptr, "::1", 0, 0},
      {"10.0.0.", "::1", 1, 0},
      {"2001:db8:", "2001:db8::4", 0, 1},
      {"2001:db8::4", "2001:db8::40", 1, 0},
      {"\"\"", "2001:db8::4", 1, 0},
      {"10.0.0.", "::ffff:10.0.0.1", 0, 1},
  };
  const ConstString key("conf!reg!allow!slaves");
  for (const auto& c : cases) {
    if (c.slaves) {
      store->registry.Add(key, Node::value, Node::text);
      ASSERT_EQ(1, store->registry.Set(key, ConstString(c.slaves)));
    } else if (Node* value = Root()->Find(key)) {
      value->Delete(store->registry);
    }
    EXPECT_EQ(c.allowed, Admission::MayReplicate(Root(), IPAddr(c.address),
                                                 c.credentials))
        << (c.slaves ? c.slaves : "(none)") << " / " << c.address
        << (c.credentials ? " as admin" : " bare");
  }
}

}  // namespace
