// Bad requests: each is answered as the protocol says or ends its own
// connection, and the daemon goes on serving everyone else.

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "stress/stress.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvstress {
namespace {

using norvtest::LineClient;

// Stands among the expected answers in the tables below, so a connection that ends is checked the
// same way as an answer that arrives.
const char* const kClosed = LineClient::kClosed;

class BadRequestTest : public norvtest::DaemonTest {
 protected:
  // The daemon answers `request` on a connection of its own, and a client
  // that was connected all along is still served afterwards.
  ::testing::AssertionResult StillServing() {
    LineClient fresh;
    if (!fresh.Connect(port)) return ::testing::AssertionFailure() << "no connect";
    std::string a = fresh.Request("validate - -");
    std::string b = Send("validate - -");
    if (a != "1" || b != "1")
      return ::testing::AssertionFailure() << "answers " << a << ", " << b << "\n"
                                           << norvtest::DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }
};

// Makes request and answer bytes readable in a failure message: a zero byte shows as \x00. At most
// the first 60 bytes are shown, and a longer string gets its full size appended, so a megabyte key
// does not flood the output.
std::string Printable(const std::string& bytes) {
  std::string out;
  // The bytes are taken as unsigned, because a negative char shifted right by four would index
  // before the start of the digit table.
  for (unsigned char c : bytes.substr(0, 60)) {
    if (c >= 32 && c < 127) out += static_cast<char>(c);
    else out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                "0123456789abcdef"[c & 15];
  }
  return bytes.size() > 60 ? out + "...(" + std::to_string(bytes.size()) + ")" : out;
}

TEST_F(BadRequestTest, EachIsAnsweredOrEndsOnlyItsConnection) {
  ASSERT_TRUE(Start({"-p"}));
  const std::string nul(1, '\0');
  const std::string long_name(1 << 20, 'k');
  const std::string long_key = "dynamic!" + long_name;
  const std::string bound_name((64 << 10) - 8, 'k');
  const std::string bound_key = "dynamic!" + bound_name;
  const std::string big_value(4 << 20, 'b');
  // Steps on one connection: what is sent (a newline is added) and the
  // answers that are right for it. After kClosed nothing more is sent.
  struct Step {
    std::string request;
    std::set<std::string> answers;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a zero byte separates words",
       {{"get dyn" + nul + "amic!a", {"2"}},
        // The key ends at the zero byte; the rest is the value's base64.
        {"add - - text dynamic!z" + nul + "ero YQ==", {"1"}},
        {"get dynamic!z", {"1  text " + B64(std::string("\x7a\xba\x18", 3))}}}},
      {"a line of zero bytes is empty", {{nul + nul + nul, {kClosed}}}},
      {"a zero byte in the command word", {{"g" + nul + "et dynamic", {kClosed}}}},
      {"zero bytes in a value are not base64",
       {{"add - - text dynamic!nul Y" + nul + "Q==" + nul, {"1"}},
        {"get dynamic!nul", {"1  text YQ=="}}}},
      {"invalid base64 keeps what decodes",
       {{"add - - text dynamic!b64 !!*@", {"1"}},
        {"get dynamic!b64", {"1  text "}},
        {"set - - dynamic!b64 Y", {"1"}},
        {"get dynamic!b64", {"1  text "}},
        {"set - - dynamic!b64 Y=Q=\t=", {"1"}},
        {"get dynamic!b64", {"1  text YQ=="}},
        {"add - - integer dynamic!int ?!", {"5"}},
        {"get dynamic!int", {"2"}},
        {"add - - boolean dynamic!flag eQ", {"1"}},
        {"get dynamic!flag", {"1  boolean " + B64("yes")}}}},
      {"a key of a megabyte, past the bound on keys",
       {{"get " + long_key, {"2"}},
        {"add - - text " + long_key + " YQ==", {"3"}},
        {"get " + long_key, {"2"}},
        {"add - - text dynamic!short YQ==", {"1"}},
        {"rename - - dynamic!short " + long_name, {"3"}},
        {"get dynamic!short", {"1  text YQ=="}},
        {"del - - dynamic!short", {"1"}}}},
      {"a key of 64 KiB, the longest allowed",
       {{"add - - text " + bound_key + " YQ==", {"1"}},
        {"get " + bound_key, {"1  text YQ=="}},
        {"rename - - " + bound_key + " short", {"1"}},
        {"get dynamic!short", {"1  text YQ=="}},
        {"rename - - dynamic!short " + bound_name, {"1"}},
        {"del - - " + bound_key, {"1"}},
        {"get " + bound_key, {"2"}}}},
      {"a value of four megabytes",
       {{"add - - binary dynamic!big " + B64(big_value), {"1"}},
        {"get dynamic!big", {"1  binary " + B64(big_value)}},
        {"del - - dynamic!big", {"1"}}}},
      {"an unknown command", {{"frobnicate dynamic", {kClosed}}}},
      {"commands are case-sensitive", {{"GET dynamic", {kClosed}}}},
      {"a longer command word", {{"getaccessx dynamic", {kClosed}}}},
      {"get without a key", {{"get", {kClosed}}}},
      {"del without a key", {{"del - -", {kClosed}}}},
      {"an add of an unknown type", {{"add - - number dynamic!x MQ==", {kClosed}}}},
      {"validate without credentials", {{"validate", {"1"}}}},
      {"a carriage return alone", {{"\r", {kClosed}}}},
      {"blanks and tabs alone", {{" \t \t ", {kClosed}}}},
      {"a quoted command word", {{"\"get\" \"conf!paths!norvhome\"", {"1  text " + B64(home)}}}},
      {"a stray quote runs to the end of the line",
       {{"get \"dynamic", {"2"}},
        {"add - - text \"dynamic!q YQ==", {"6"}},  // not below dynamic!
        {"add - - text \"dynamic!q q\" YQ==", {"3"}},
        // A name holding a double quote is never made: the requests and
        // the change stream would read it back as another.
        {"addbr - - dynamic!\"", {"3"}},
        {"get dynamic!\"", {"2"}},
        {"addbr - - dynamic!q", {"1"}},
        {"setaccess - - dynamic!q \"ops", {"3"}},
        {"getaccess dynamic!q", {"1 "}},
        {"del \"-\" \"-\" \"dynamic!\"\"", {"2"}},  // dynamic! names no node
        {"get dynamic", {"3"}},
        {"del - - dynamic!q", {"1"}}}},
      {"an empty quoted key", {{"get \"\"", {"2", "3"}}, {"list \"\"", {"2", "3"}}}},
      {"the root cannot go", {{"del admin x !", {"3"}}, {"get !", {"3"}}}},
      {"names with separators",
       {{"addbr admin x dynamic!ren", {"1"}},
        {"rename admin x dynamic!ren a!b", {"3"}},
        {"rename admin x dynamic!ren", {"3"}},
        {"rename admin x dynamic!ren a ", {"3"}},
        {"list dynamic!ren", {"1 0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient bad;
    ASSERT_TRUE(bad.Connect(port));
    for (const Step& step : c.steps) {
      std::string answer = bad.Request(step.request, 30000);
      EXPECT_EQ(1u, step.answers.count(answer))
          << Printable(step.request) << " answered " << Printable(answer);
      if (answer == kClosed) break;
    }
    ASSERT_TRUE(StillServing());
  }
}

TEST_F(BadRequestTest, AnEndlessLineIsCutOffAtTheLimit) {
  ASSERT_TRUE(Start());
  // Just under the limit with its newline, a request is still a request.
  LineClient near;
  ASSERT_TRUE(near.Connect(port));
  // With the 12 characters of "get dynamic!" and the newline, the line is 16777129 bytes, 87 short
  // of 16 MiB. The key is far past the bound on keys, so the answer is "2", as for the megabyte
  // key above.
  std::string request = "get dynamic!" + std::string((16 << 20) - 100, 'n');
  EXPECT_EQ("2", near.Request(request, 60000));

  // Sixteen mebibytes and more without a newline end the connection.
  LineClient flood;
  ASSERT_TRUE(flood.Connect(port));
  std::string chunk(1 << 20, 'x');
  bool closed = false;
  // Up to 20 MiB goes out in 1 MiB chunks, and a failed send means that the daemon has closed the
  // connection or stopped taking data.
  for (int mb = 0; mb < 20 && !closed; mb++) closed = !flood.Send(chunk, 30000);
  // Sends can all succeed while the kernel still buffers data, so the close may show only
  // afterwards. The wait is skipped when a send has already failed.
  EXPECT_TRUE(closed || flood.WaitForClose(30000));
  ASSERT_TRUE(StillServing());
}

TEST_F(BadRequestTest, RandomBytesGetACodeOrTheDoor) {
  ASSERT_TRUE(Start());
  // The requests follow from gtest's seed plus a fixed offset, so a run with the same seed sends
  // the same bytes.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 30);
  static const char* const words[] = {"get ",     "set - - ",  "add - - text ",
                                      "addbr - - ", "del - - ", "list ",
                                      "display ", "rename - - ", "setaccess - - ",
                                      "getaccess ", "validate ", ""};
  int closed = 0, answered = 0;
  for (int i = 0; i < 300; i++) {
    std::string request = words[rng() % (sizeof words / sizeof *words)];
    if (rng() % 2) request += "dynamic!";
    // From 0 to 199 bytes. The remainder is taken while the number is still unsigned, so the size
    // cannot be negative.
    int size = static_cast<int>(rng() % 200);
    for (int j = 0; j < size; j++) {
      char byte = static_cast<char>(rng() % 256);
      // A newline would end the request early and turn the rest into a second one, whose answer
      // this loop would not read.
      if (byte != '\n') request += byte;
    }
    // From an address of its own: random "validate" lines fail their
    // credential checks often enough for the checks of names that are no
    // user's to take turns, seconds apart, which must not hold up
    // StillServing.
    LineClient bad;
    ASSERT_TRUE(bad.Connect(port, "127.0.0.2"));
    std::string answer = bad.Request(request, 30000);
    if (answer == kClosed) {
      closed++;
      continue;
    }
    // Checked for emptiness first, so that answer[0] below is a byte the daemon sent.
    answered++;
    // Any answer is one line that starts with a code of the protocol.
    ASSERT_FALSE(answer.empty()) << Printable(request);
    ASSERT_NE(std::string::npos, std::string("123456").find(answer[0]))
        << Printable(request) << " answered " << Printable(answer);
    ASSERT_NE(LineClient::kTimeout, answer) << Printable(request);
  }
  // Printed but not checked, since the split depends on the random bytes; the two counts add up to
  // 300.
  std::cout << answered << " answered, " << closed << " closed\n";
  ASSERT_TRUE(StillServing());
}

// A subtree of 100 000 nodes lists and displays whole, while the daemon
// stays available for others between the answers.
TEST_F(BadRequestTest, ListAndDisplayOfAHundredThousandNodes) {
  // Both subtrees go straight into the database file before the daemon starts, which spares one
  // request for each of the 200002 records.
  std::vector<std::pair<std::string, std::string>> records = {
      {"flat", "+ = "}, {"wide", "+ = "}};
  for (int i = 0; i < 100000; i++)
    records.emplace_back("flat!v" + std::to_string(i), "- = 1 " + B64(std::to_string(i)));
  // 100 branches with 999 values each make 100 * (1 + 999) = 100000 nodes below "wide". A display
  // counts them all, while a list counts just the 100 branches directly below it.
  for (int b = 0; b < 100; b++) {
    std::string branch = "wide!b" + std::to_string(b);
    records.emplace_back(branch, "+ = ");
    for (int i = 0; i < 999; i++)
      records.emplace_back(branch + "!v" + std::to_string(i), "- = 1 eA==");
  }
  ASSERT_TRUE(WriteDatabase(home + "/etc/reg.data", records));
  ASSERT_TRUE(Start());

  static const struct {
    const char* request;
    // The code and the number of lines that must follow; the number is read back from here for the
    // count at the end.
    const char* first;
    const char* line;  // every line after the first starts so
  } cases[] = {
      {"list flat", "1 100000", "N v"},
      {"display flat", "1 100000", "- v"},
      {"list wide", "1 100", "B b"},
      {"display wide", "1 100000", ""},
  };
  for (const auto& c : cases) {
    LineClient big;
    ASSERT_TRUE(big.Connect(port));
    std::string body = big.RequestBody(c.request, 120000);
    size_t end = body.find('\n');
    ASSERT_NE(std::string::npos, end) << c.request;
    EXPECT_EQ(c.first, body.substr(0, end)) << c.request;
    size_t lines = 0;
    // Steps from newline to newline. In "1 2\nN v0\nN v1\n" the first line ends at 3, the next
    // ones start at 4 and 9, and the loop stops at 14, the size, with lines at 2.
    for (size_t at = end + 1; at < body.size(); lines++) {
      size_t next = body.find('\n', at);
      ASSERT_NE(std::string::npos, next) << c.request << " ends inside a line";
      // Compares in place at the line's start, without copying out each of up to 100000 lines.
      ASSERT_EQ(0u, body.compare(at, strlen(c.line), c.line))
          << c.request << ": " << body.substr(at, next - at);
      at = next + 1;
    }
    // Dropping the first two characters of "1 100000" leaves the count. Comparing it with the
    // lines found catches an answer that promises more or fewer than it sends.
    EXPECT_EQ(std::stoul(std::string(c.first).substr(2)), lines) << c.request;
    ASSERT_TRUE(StillServing());
  }
  // The last value written to "flat" still reads back whole after the four large answers.
  EXPECT_EQ("1  text " + B64("99999"), Send("get flat!v99999"));
}

}  // namespace
}  // namespace norvstress
