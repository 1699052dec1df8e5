#include "server/serving/regconnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ntypes/iopollmux.h"
#include "ntypes/process.h"
#include "server/daemon/mainloop.h"
#include "server/tree/nodestore.h"
#include "tests/support/daemon.h"
#include "tests/support/recordingstore.h"
#include "tests/support/text.h"

using norvtest::Text;

static ConstString Cs(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

static std::string B64(const std::string& text) {
  String s(text.data(), static_cast<unsigned>(text.size()));
  s.PemEncode();
  return Text(s);
}

// The request log of this process: every request of these tests is logged
// there, so the log can be searched for secrets.
static std::string log_dir, log_path;

class RequestLogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/regconnXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    log_dir = tmpl;
    log_path = log_dir + "/requests.log";
    setenv("REGLOGFILE", log_path.c_str(), 1);
  }
  void TearDown() override {
    unlink(log_path.c_str());
    rmdir(log_dir.c_str());
  }
};
static ::testing::Environment* const log_env =
    ::testing::AddGlobalTestEnvironment(new RequestLogFile);

static std::string LogText() {
  std::ifstream in(log_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tree with users (admin, ops, joe, and "empty" whose digest is empty),
// an application branch that "ops" may change, a branch open to the
// anonymous user, and the open "dynamic" branch.
class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    RegConnection::SetTree(&tree);
    no_access_control = 0;
    for (const char* b : {"conf", "conf!reg", "conf!reg!users", "conf!apps",
                          "conf!anon", "dynamic"})
      tree.Add(ConstString(b), Node::branch, Node::text);
    Value("conf!reg!users!admin", Node::encrypted, "adminpw=");
    Value("conf!reg!users!ops", Node::encrypted, "opspw=");
    Value("conf!reg!users!joe", Node::encrypted, "joepw=");
    Value("conf!reg!users!empty", Node::encrypted, "");
    Value("conf!apps!port", Node::integer, "80");
    Value("conf!apps!name", Node::text, "web");
    Value("conf!apps!flag", Node::boolean, "yes");
    Value("conf!apps!secret", Node::encrypted, "s3cr3t");
    Value("dynamic!counter", Node::integer, "1");
    tree.SetAccess(ConstString("conf!apps"), ConstString("ops"));
    tree.SetAccess(ConstString("conf!anon"), ConstString("-"));
    store.Take();
  }
  void TearDown() override {
    root.FreeSubtree();
    RegConnection::SetTree(nullptr);
    RegConnection::SetReadOnly(0);
    no_access_control = 0;
  }

  void Value(const char* key, Node::types type, const char* value) {
    ASSERT_EQ(1, tree.Add(ConstString(key), Node::value, type)) << key;
    ASSERT_EQ(1, tree.Set(ConstString(key), ConstString(value))) << key;
  }

  // One request on a fresh connection: the queued response, or "(closed)"
  // when the connection must be closed without sending anything.
  std::string Send(const std::string& request) {
    RegConnection conn;
    if (conn.Do(Cs(request)) != 0) return "(closed)";
    return Text(conn.Output());
  }

  struct Row {
    std::string request;
    std::string response;
  };
  void Run(const std::vector<Row>& rows) {
    for (const auto& r : rows) EXPECT_EQ(r.response, Send(r.request)) << r.request;
  }

  RecordingStore store;
  Node root{ConstString(""), Node::branch, Node::text};
  RegTree tree{&root, &store};
};

TEST_F(Interpreter, ReadsAnswerByteForByte) {
  Run({
      {"get conf!apps!port", "1  integer ODA=\n"},
      {"  get \t conf!apps!name  ", "1  text d2Vi\n"},
      {"get conf!apps!flag", "1  boolean eWVz\n"},
      {"get conf!apps!secret", "1  encrypted " + B64("s3cr3t") + "\n"},
      {"get \"conf!apps!port\"", "1  integer ODA=\n"},
      {"get !", "3\n"},
      {"get conf", "3\n"},
      {"get nope", "2\n"},
      {"get conf!apps!port!x", "2\n"},
      {"get conf!reg!users!admin", "6\n"},
      {"get conf!reg!users!empty", "6\n"},
      {"list conf!apps", "1 4\nN secret\nN flag\nN name\nN port\n"},
      {"list !", "1 2\nB dynamic\nB conf\n"},
      {"list conf!apps!port", "3\n"},
      {"list nope", "2\n"},
      {"display conf!apps!port", "1 0\n"},
      {"display conf!apps",
       "1 4\n- secret s3cr3t\n- flag yes\n- name web\n- port 80\n"},
      {"display conf!reg",
       "1 5\n+ users\n   - empty ********\n   - joe ********\n"
       "   - ops ********\n   - admin ********\n"},
      {"display nope", "2\n"},
      {"getaccess conf!apps", "1 b3Bz\n"},
      {"getaccess conf", "1 \n"},
      {"getaccess nope", "2\n"},
      {"validate - -", "1\n"},
      {"validate admin adminpw=", "1\n"},
      {"validate admin wrong", "6\n"},
      {"validate admin", "6\n"},
      {"validate - x", "6\n"},
      {"validate nobody x", "6\n"},
      {"validate empty", "6\n"},
      {"validate empty \"\"", "6\n"},
      {"validate", "6\n"},
  });
  EXPECT_EQ("", store.Take());
}

TEST_F(Interpreter, SlaveIsRefusedWithoutAPeerToAdmit) {
  // Replication hands out every user's digest, so only named peers get it;
  // a connection without a socket has no address that could be named.
  Run({{"slave", "6\n"}});
}

// The interpreter alone, with no connection behind it, answers what takes
// one answer as a connection's would, and has nobody to hand a stream to.
TEST_F(Interpreter, WithoutAConnectionTheStreamCommandsAreRefused) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"get conf!apps!port", "1  integer ODA=\n"},
      {"set - - dynamic!counter Mg==", "1\n"},
      {"stats", nullptr},  // answered, whatever the counts
      {"export - - conf!apps", "3\n"},
      {"watch - - conf!apps", "3\n"},
      {"slave", "3\n"},
      {"import - - 1", "3\n"},
  };
  for (const Case& c : cases) {
    RegInterpreter bare(nullptr);
    ASSERT_EQ(0, bare.Do(Cs(c.request))) << c.request;
    if (c.answer != nullptr)
      EXPECT_EQ(c.answer, Text(bare.Output())) << c.request;
    else
      EXPECT_EQ(0u, Text(bare.Output()).rfind("1 ", 0)) << c.request;
  }
}

TEST_F(Interpreter, BrokenRequestsCloseTheConnection) {
  Run({
      {"", "(closed)"},
      {" \t ", "(closed)"},
      {"bogus conf", "(closed)"},
      {"GET conf!apps!port", "(closed)"},
      {"get", "(closed)"},
      {"list", "(closed)"},
      {"display", "(closed)"},
      {"getaccess", "(closed)"},
      {"set admin adminpw=", "(closed)"},
      {"del - -", "(closed)"},
      {"addbr - -", "(closed)"},
      {"rename admin adminpw=", "(closed)"},
      {"setaccess admin adminpw=", "(closed)"},
      {"add admin adminpw= text", "(closed)"},
      {"add admin adminpw= bogus conf!x eA==", "(closed)"},
      {"add admin adminpw= Text conf!x eA==", "(closed)"},
      {"add admin adminpw=", "(closed)"},
      // Credentials are checked before anything else of the request.
      {"set admin wrong", "6\n"},
      {"add admin wrong bogus", "6\n"},
  });
  EXPECT_EQ("", store.Take());
}

TEST_F(Interpreter, ChangesAnswerAndWriteExactlyTheirRecords) {
  static const struct {
    const char* request;
    const char* response;
    const char* calls;
  } rows[] = {
      {"set admin adminpw= conf!apps!port ODA4MA==", "1\n",
       "save conf!apps!port=- = 0 ODA4MA==\n"},
      {"set admin adminpw= conf!apps!port eA==", "5\n", ""},
      {"set admin adminpw= conf!apps!port", "5\n", ""},
      {"set admin adminpw= conf!apps!flag Tm8=", "1\n",
       "save conf!apps!flag=- = 3 bm8=\n"},
      {"set admin adminpw= conf!apps!name", "1\n",
       "save conf!apps!name=- = 1 \n"},
      {"set admin adminpw= conf!apps!name IAEg eA==", "1\n",
       "save conf!apps!name=- = 1 IAEgeA==\n"},
      {"set admin adminpw= conf!apps eA==", "3\n", ""},
      {"set admin adminpw= nope eA==", "2\n", ""},
      {"add admin adminpw= integer conf!apps!n MTI=", "1\n",
       "save conf!apps!n=- = 0 MTI=\n"},  // one record, value and all
      {"add admin adminpw= integer conf!apps!bad eA==", "5\n", ""},
      {"add admin adminpw= text conf!apps!port MTIz", "1\n",
       "save conf!apps!port=- = 0 MTIz\n"},
      {"add admin adminpw= text conf!apps!port eA==", "5\n", ""},
      {"add admin adminpw= text conf!apps eA==", "3\n", ""},
      {"add admin adminpw= text nope!x eA==", "2\n", ""},
      {"add admin adminpw= text conf!apps!port!x eA==", "3\n", ""},
      {"add admin adminpw= text conf!apps! eA==", "3\n", ""},
      {"addbr admin adminpw= conf!apps", "4\n", ""},
      {"addbr admin adminpw= conf!", "3\n", ""},
      {"addbr admin adminpw= conf!new!", "2\n", ""},
      {"addbr admin adminpw= conf!new", "1\n", "save conf!new=+ = \n"},
      {"rename admin adminpw= conf!new fresh", "1\n",
       "get conf!new\nsave conf!fresh=+ = \ndel conf!new\n"},
      {"rename admin adminpw= conf!fresh a b", "3\n", ""},
      {"rename admin adminpw= conf!fresh a!b", "3\n", ""},
      {"rename admin adminpw= conf!fresh x ", "3\n", ""},
      {"rename admin adminpw= conf!fresh apps", "4\n", ""},
      {"rename admin adminpw= nope x", "2\n", ""},
      {"rename admin adminpw= ! x", "3\n", ""},
      {"setaccess admin adminpw= conf!fresh ops, web", "1\n",
       "save conf!fresh=+ d2ViIG9wcw== \n"},
      {"getaccess conf!fresh", "1 d2ViIG9wcw==\n", ""},
      {"setaccess admin adminpw= conf!fresh", "1\n", "save conf!fresh=+ = \n"},
      {"setaccess admin adminpw= nope a", "2\n", ""},
      {"del admin adminpw= !", "3\n", ""},
      {"del admin adminpw= nope", "2\n", ""},
      {"del admin adminpw= conf!fresh", "1\n", "del conf!fresh\n"},
      {"get conf!apps!bad", "2\n", ""},
      {"get conf!apps!name", "1  text IAEgeA==\n", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.response, Send(r.request)) << r.request;
    EXPECT_EQ(r.calls, store.Take()) << r.request;
  }
}

TEST_F(Interpreter, CredentialsDecideWhoMayChangeWhat) {
  Run({
      {"set - - dynamic!counter Mg==", "1\n"},
      {"addbr - - dynamic!mine", "1\n"},
      {"del - - dynamic!mine", "1\n"},
      {"del - - dynamic", "6\n"},
      {"set - - conf!apps!port MQ==", "6\n"},
      {"addbr - - conf!anon!x", "1\n"},
      {"set ops opspw= conf!apps!port MQ==", "1\n"},
      {"addbr ops opspw= conf!apps!sub", "1\n"},
      {"addbr ops opspw= conf!apps!sub!deeper", "1\n"},
      {"set ops opspw= conf MQ==", "6\n"},
      {"del ops opspw= conf", "6\n"},
      {"rename - - conf!apps x", "6\n"},
      {"set ops wrong conf!apps!port MQ==", "6\n"},
      {"set joe joepw= conf!apps!port Mg==", "6\n"},
      {"setaccess ops opspw= conf!apps ops joe", "1\n"},
      {"set joe joepw= conf!apps!port Mg==", "1\n"},
      {"set joe joepw= conf!reg!users!joe " + B64("new="), "6\n"},
      {"set admin adminpw= conf!reg!users!joe " + B64("new="), "1\n"},
      {"validate joe joepw=", "6\n"},
      {"validate joe new=", "1\n"},
      {"del admin adminpw= conf!apps", "1\n"},
  });
}

TEST_F(Interpreter, RenameNeedsTheRightToTheNewKeyToo) {
  tree.Add(ConstString("conf!apps!joes"), Node::branch, Node::text);
  tree.SetAccess(ConstString("conf!apps!joes"), ConstString("joe"));
  store.Take();
  Run({
      // joe may change his branch, but not create a sibling of it.
      {"rename joe joepw= conf!apps!joes jims", "6\n"},
      {"addbr joe joepw= conf!apps!joes!sub", "1\n"},
      {"rename joe joepw= conf!apps!joes!sub sub2", "1\n"},
      {"rename ops opspw= conf!apps!joes jims", "1\n"},
      {"rename - - dynamic!counter count", "1\n"},
      {"rename - - conf!anon other", "6\n"},
  });
  EXPECT_NE(nullptr, root.Find(ConstString("conf!apps!jims!sub2")));
}

TEST_F(Interpreter, TheRootTakesNoAccessList) {
  // The root has no record of its own: a list on it would be acknowledged
  // and then lost at the next start.
  Run({
      {"setaccess admin adminpw= ! ops", "3\n"},
      {"getaccess !", "1 \n"},
  });
  EXPECT_EQ("", store.Take());
}

TEST_F(Interpreter, DisplayCountsTheLinesThatValuesBreakInto) {
  Value("dynamic!nl", Node::text, "x\n2");
  EXPECT_EQ("1 3\n- nl x\n2\n- counter 1\n", Send("display dynamic"));
}

TEST_F(Interpreter, WithoutAccessControlTheUserNameStillDecides) {
  no_access_control = 1;
  Run({
      {"validate nobody x", "1\n"},
      {"validate", "1\n"},
      {"set nobody x conf!apps!port MQ==", "6\n"},
      {"set ops x conf!apps!port MQ==", "1\n"},
      {"set admin x conf!reg!users!joe eA==", "1\n"},
      {"set - whatever dynamic!counter MQ==", "1\n"},
  });
}

TEST_F(Interpreter, NothingOfARequestCarriesOverToTheNext) {
  RegConnection conn;
  EXPECT_EQ(0, conn.Do(ConstString("validate admin adminpw=")));
  EXPECT_EQ(0, conn.Do(ConstString("get conf!apps!name")));
  EXPECT_EQ("1  text d2Vi\n", Text(conn.Output()));
  EXPECT_EQ(0, conn.Do(ConstString("set - - conf!apps!name eA==")));
  EXPECT_EQ("6\n", Text(conn.Output()));
  EXPECT_EQ(0, conn.Do(ConstString("add admin adminpw= integer dynamic!i MQ==")));
  EXPECT_EQ(0, conn.Do(ConstString("addbr admin adminpw= dynamic!b")));
  EXPECT_EQ("1 0\n", Send("list dynamic!b"));
  EXPECT_EQ(-1, conn.Do(ConstString("get")));
}

TEST_F(Interpreter, SecretsNeverReachTheRequestLog) {
  size_t start = LogText().size();
  const std::string secret_b64 = B64("topsecret");
  Run({
      {"validate admin adminpw=", "1\n"},
      {"set admin adminpw= conf!apps!secret " + secret_b64, "1\n"},
      {"add admin adminpw= encrypted conf!apps!k2 " + B64("another"), "1\n"},
      {"add admin \"adminpw=\" text conf!reg!users!newbie " + B64("newbiepw"),
       "1\n"},
      {"set admin adminpw= conf!reg!users!newbie " + B64("changed"), "1\n"},
      {"get conf!apps!secret", "1  encrypted " + secret_b64 + "\n"},
      {"set joe guessed dynamic!counter Mg==", "6\n"},
      {"display conf!apps", "1 5\n- k2 another\n- secret topsecret\n"
                            "- flag yes\n- name web\n- port 80\n"},
      {"display conf!reg", "1 6\n+ users\n   - newbie ********\n"
                           "   - empty ********\n   - joe ********\n"
                           "   - ops ********\n   - admin ********\n"},
      {"bogus", "(closed)"},
      // Unknown for a capital, or unknown altogether: the third word may
      // still be a password word, and values are masked as the command
      // that matches ignoring case would mask them.
      {"Validate admin adminpw=", "(closed)"},
      {"ADD admin adminpw= encrypted conf!apps!k3 " + B64("another"),
       "(closed)"},
      {"frob joe guessed", "(closed)"},
  });
  std::string log = norvtest::Unstamped(LogText().substr(start));
  for (const std::string& secret :
       {std::string("adminpw="), secret_b64, B64("another"), B64("newbiepw"),
        B64("changed"), std::string("guessed"), std::string("opspw="),
        std::string("topsecret")})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
  EXPECT_NE(std::string::npos,
            log.find("req:  set admin ******** conf!apps!secret ********\n"
                     "resp: 1\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("req:  add admin ******** text conf!reg!users!newbie "
                     "********\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("req:  get conf!apps!secret\n"
                     "resp: 1  encrypted ********\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("- secret ********\\n")) << log;
  EXPECT_NE(std::string::npos, log.find("req:  bogus\nresp: 9\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("req:  set joe ******** dynamic!counter Mg==\n"
                     "resp: 6\n"))
      << log;
}

// A connection over one end of a socketpair, driven by the multiplexer as
// the daemon's loop drives it; the test is the client at the other end.
class SocketConnection : public Interpreter {
 protected:
  void SetUp() override {
    Interpreter::SetUp();
    mx = new IOPollMux(static_cast<int>(ProcessMaxfdAvailable()));
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    peer = ends[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
    conn = new RegConnection(new Socket(Socket::proto_tcp, ends[0]));
    daemon_end = ends[0];
  }
  void TearDown() override {
    delete conn;  // closes the daemon's end
    if (peer >= 0) close(peer);
    delete mx;
    mx = nullptr;
    Interpreter::TearDown();
  }
  // A pass of the loop without waiting, as far as connections go.
  void Pass() {
    mx->Poll(0, 0);
    RegConnection::TakeArrivedLines();
    RegConnection::SendAnswers();
  }
  // Copies of bytes, as many as the peer's socket takes now.
  size_t Push(const std::string& bytes) {
    size_t sent = 0;
    for (;;) {
      ssize_t n = write(peer, bytes.data(), bytes.size());
      if (n <= 0) return sent;
      sent += static_cast<size_t>(n);
    }
  }

  RegConnection* conn = nullptr;
  int peer = -1;
  int daemon_end = -1;
};

// A connection that is to end once its answer is out reads nothing more,
// also while that answer cannot leave: whatever its client goes on sending
// stays in the kernel's buffers, never in the daemon's.
TEST_F(SocketConnection, AConnectionThatIsToEndReadsNothingMore) {
  // The client reads nothing: fill the daemon's side until it takes no
  // more, so that the refusal cannot leave.
  std::string fill(4096, 'f');
  fcntl(daemon_end, F_SETFL, O_NONBLOCK);
  while (write(daemon_end, fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(6, write(peer, "slave\n", 6));  // refused: no peer address
  Pass();
  std::string lines;
  while (lines.size() < (64u << 10)) lines += "validate - -\n";
  size_t sent = 0;
  for (int pass = 0; pass < 2000; pass++) {
    sent += Push(lines);
    Pass();
  }
  // The socket pair's own buffers hold a few hundred kilobytes; a daemon
  // that read on would have taken 4 KiB a pass, 8 MB in all.
  EXPECT_LT(sent, size_t(2) << 20);
}

// A read-only replica's interpreter: every command that changes the tree,
// and "slave", is answered 8 whatever its credentials, and the store sees
// nothing; the reads are answered as before.
TEST_F(Interpreter, AReadOnlyReplicaRefusesEveryChangeAndServesReads) {
  RegConnection::SetReadOnly(1);
  Run({
      {"set admin adminpw= conf!apps!port OTA=", "8\n"},
      {"set nobody wrong conf!apps!port OTA=", "8\n"},
      {"add admin adminpw= text conf!apps!new bmV3", "8\n"},
      {"add admin adminpw= notatype conf!apps!new bmV3", "8\n"},
      {"addbr admin adminpw= conf!apps!sub", "8\n"},
      {"del admin adminpw= conf!apps!port", "8\n"},
      {"rename admin adminpw= conf!apps!port p", "8\n"},
      {"setaccess admin adminpw= conf!apps joe", "8\n"},
      {"slave admin adminpw=", "8\n"},
      {"slave", "8\n"},
      {"get conf!apps!port", "1  integer ODA=\n"},
      {"list conf!anon", "1 0\n"},
      {"getaccess conf!apps", "1 " + B64("ops") + "\n"},
      {"validate ops opspw=", "1\n"},
      {"validate ops wrong", "6\n"},
      {"ping", "1\n"},
      {"nosuchcommand x", "(closed)"},
  });
  EXPECT_EQ("", store.Take());
  RegConnection::SetReadOnly(0);
  EXPECT_EQ("1\n", Send("set admin adminpw= conf!apps!port OTA="));
}
