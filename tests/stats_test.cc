// Looking inside a running registryd: the "stats" request and its counters
// as requests arrive, "ping", and regctl's stats (plain and in the
// Prometheus text format) and ping, as a health check runs them.

#include <ctype.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

// Lower-case letters, digits and underscores, a letter first (with
// `prometheus`, upper case and ":" too, as that format allows).
bool IsName(const std::string& name, bool prometheus = false) {
  // Only an empty name or a leading digit is turned down here. The loop below then accepts an
  // underscore in first place too and, with `prometheus`, an upper-case letter or ":".
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              (prometheus && ((c >= 'A' && c <= 'Z') || c == ':'));
    if (!ok) return false;
  }
  return true;
}

// Digits with at most one "." among them, after an optional "-".
bool IsNumber(const std::string& text) {
  // `start` skips the sign, so a lone "-" has no characters left and fails the size check just as
  // empty text does.
  size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() <= start) return false;
  int dots = 0;
  for (size_t i = start; i < text.size(); i++) {
    if (text[i] == '.') {
      // A dot needs a digit on both sides: "1.5" and "-0.25" pass, while ".5", "-.5", "5." and
      // "1.2.3" do not.
      if (++dots > 1 || i == start || i + 1 == text.size()) return false;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

// A single word: letters, digits and dots.
bool IsWord(const std::string& text) {
  if (text.empty()) return false;
  // The cast is needed because isalnum is undefined for negative values other than EOF, which a
  // plain char can hold for bytes above 127.
  for (char c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// Reaches the daemon in two ways: Stats() over the fixture's own client connection, and Regctl()
// through the regctl program run against the same home.
class StatsTest : public DaemonTest {
 protected:
  // The stats answer taken apart; fails the test on a line out of form.
  std::map<std::string, std::string> Stats() {
    std::string body = client.RequestBody("stats");
    std::istringstream lines(body);
    std::string head;
    std::getline(lines, head);
    // The checks in here are EXPECT, not ASSERT, since gtest's ASSERT macros return without a
    // value and so do not compile in a function that returns a map.
    EXPECT_EQ(0u, head.find("1 ")) << body;
    // The head is "1 N", N being the number of lines that follow: "1 23" gives 23, which is held
    // against the lines seen at the end, so a cut answer fails.
    int count = std::stoi(head.substr(2));
    std::map<std::string, std::string> stats;
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      size_t blank = line.find(' ');
      std::string name = line.substr(0, blank);
      // A line without a blank gets an empty value, which neither IsNumber nor IsWord accepts, so
      // the next check reports it.
      std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      EXPECT_TRUE(IsName(name) && (IsNumber(value) || IsWord(value))) << line;
      EXPECT_EQ(0u, stats.count(name)) << "twice: " << line;
      stats[name] = value;
      seen++;
    }
    EXPECT_EQ(count, seen) << body;
    return stats;
  }
  long Number(const std::map<std::string, std::string>& stats,
              const std::string& name) {
    auto it = stats.find(name);
    if (it == stats.end()) {
      ADD_FAILURE() << "no " << name;
      return -1;
    }
    // stol stops at the first character that is not part of an integer, so a value of "1.75" reads
    // as 1.
    return std::stol(it->second);
  }
  ProgramResult Regctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinDir() + "/regctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // "NORVREG" without "=" removes that variable for the child, so a value set where the tests
    // run cannot reach regctl.
    return RunProgram(argv, {"NORVHOME=" + home, "NORVREG"});
  }
};

TEST_F(StatsTest, AnswersEveryCounterInTheListFraming) {
  ASSERT_TRUE(Start({"-p"}));
  auto stats = Stats();
  EXPECT_EQ("3.2", stats["version"]);
  // count() leaves the map alone; stats[name] would insert a missing name with an empty value.
  for (const char* name :
       {"uptime_seconds", "keys", "branches", "clients_connected", "replicas",
        "requests_total", "requests_get", "requests_add", "requests_other",
        "refusals_not_found", "refusals_access_denied", "database_syncs",
        "database_sync_seconds", "database_file_bytes",
        "memory_resident_bytes"})
    EXPECT_EQ(1u, stats.count(name)) << name;
  EXPECT_GT(Number(stats, "database_file_bytes"), 0);
  EXPECT_GT(Number(stats, "memory_resident_bytes"), 0);
  // No credentials, no key, and the connection serves on.
  EXPECT_EQ("1", Send("ping"));
  EXPECT_EQ("1", Send("validate - -"));
}

TEST_F(StatsTest, CountersMoveAsRequestsArrive) {
  ASSERT_TRUE(Start({"-p"}));
  auto before = Stats();
  EXPECT_EQ("2", Send("get dynamic!none"));
  EXPECT_EQ("2", Send("get dynamic!none"));
  EXPECT_EQ("1", Send("add - - text dynamic!a YQ=="));
  EXPECT_EQ("1", Send("addbr - - dynamic!b"));
  EXPECT_EQ("4", Send("addbr - - dynamic!b"));
  LineClient second;
  ASSERT_TRUE(second.Connect(port));
  EXPECT_EQ("1", second.Request("ping"));
  // An answer does not count its own request. Between the two lie two gets, one add, two addbrs,
  // one ping and the first stats, which makes the 7 expected of requests_total.
  auto after = Stats();
  EXPECT_EQ(Number(before, "requests_get") + 2, Number(after, "requests_get"));
  // The refused second addbr counts as a request as well, hence + 2 here but only + 1 for branches
  // and for refusals_exists.
  EXPECT_EQ(Number(before, "requests_addbr") + 2,
            Number(after, "requests_addbr"));
  EXPECT_EQ(Number(before, "requests_ping") + 1, Number(after, "requests_ping"));
  // The stats request before is counted too.
  EXPECT_EQ(Number(before, "requests_total") + 7,
            Number(after, "requests_total"));
  EXPECT_EQ(Number(before, "refusals_not_found") + 2,
            Number(after, "refusals_not_found"));
  EXPECT_EQ(Number(before, "refusals_exists") + 1,
            Number(after, "refusals_exists"));
  // Only dynamic!a adds to the keys; the new branch dynamic!b is counted apart.
  EXPECT_EQ(Number(before, "keys") + 1, Number(after, "keys"));
  EXPECT_EQ(Number(before, "branches") + 1, Number(after, "branches"));
  // The fixture's client and `second`, which has to stay open until this answer is taken.
  EXPECT_EQ(2, Number(after, "clients_connected"));
  EXPECT_LT(Number(before, "database_syncs"), Number(after, "database_syncs"));
  second.Close();
  EXPECT_EQ("1", Send("ping"));  // a pass after the close
  EXPECT_EQ(1, Number(Stats(), "clients_connected"));
}

TEST_F(StatsTest, RegctlPrintsStatsPlainAndForPrometheus) {
  ASSERT_TRUE(Start({"-p"}));
  ProgramResult plain = Regctl({"stats"});
  ASSERT_EQ(0, plain.status) << plain.err;
  EXPECT_EQ(0u, plain.out.find("version 3.2\n")) << plain.out;

  ProgramResult prom = Regctl({"stats", "--prometheus"});
  ASSERT_EQ(0, prom.status) << prom.err;
  // The text format: "# TYPE name kind" before a metric's first sample,
  // samples "name{labels} value", names unique.
  std::istringstream lines(prom.out);
  // `typed` keeps the name from the latest TYPE line across rounds of the loop, so that each
  // sample can be compared with it.
  std::string line, typed;
  std::set<std::string> samples;
  std::map<std::string, std::string> kinds;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "# HELP ") == 0) continue;
    if (line.compare(0, 7, "# TYPE ") == 0) {
      std::istringstream words(line.substr(7));
      std::string kind, rest;
      words >> typed >> kind;
      EXPECT_TRUE(IsName(typed, true)) << line;
      EXPECT_TRUE(kind == "counter" || kind == "gauge") << line;
      // A further read must fail: nothing may follow the kind.
      EXPECT_FALSE(words >> rest) << line;
      kinds[typed] = kind;
      continue;
    }
    // name, an optional {label="value"}, a blank, a number.
    size_t blank = line.rfind(' ');
    ASSERT_NE(std::string::npos, blank) << line;
    std::string metric = line.substr(0, blank);
    EXPECT_TRUE(IsNumber(line.substr(blank + 1))) << line;
    size_t brace = metric.find('{');
    if (brace != std::string::npos) {
      std::string label = metric.substr(brace);
      metric = metric.substr(0, brace);
      // For {version="3.2"} `eq` is 8, so substr(1, 7) gives the label name "version".
      size_t eq = label.find("=\"");
      EXPECT_TRUE(eq != std::string::npos && label.back() == '}' &&
                  label[label.size() - 2] == '"' &&
                  IsName(label.substr(1, eq - 1)))
          << line;
    }
    EXPECT_TRUE(IsName(metric, true)) << line;
    EXPECT_EQ(typed, metric) << "no TYPE line before " << line;
    // The labels are already cut off, so a second sample of a metric fails here even if its labels
    // differ.
    EXPECT_TRUE(samples.insert(metric).second) << "twice: " << line;
  }
  // A metric without a TYPE line yields an empty kind here and fails the comparison.
  EXPECT_EQ("counter", kinds["norv_registry_requests_get_total"]);
  EXPECT_EQ("gauge", kinds["norv_registry_keys"]);
  EXPECT_NE(std::string::npos,
            prom.out.find("norv_registry_info{version=\"3.2\"} 1\n"));

  // An extra --json must make regctl exit with 64, even beside an option that it takes.
  ProgramResult wrong = Regctl({"stats", "--prometheus", "--json"});
  EXPECT_EQ(64, wrong.status);
}

TEST_F(StatsTest, RegctlPingSaysWhetherTheDaemonServes) {
  ASSERT_TRUE(Start());
  ProgramResult up = Regctl({"ping"});
  EXPECT_EQ(0, up.status) << up.err;
  EXPECT_EQ("", up.out);
  // The home stays in place, so the second ping differs from the first only in that the daemon is
  // gone.
  ASSERT_TRUE(Stop());
  ProgramResult down = Regctl({"ping"});
  // Distinct from the 64 above, so a caller can tell a daemon that does not answer from a wrong
  // command line.
  EXPECT_EQ(2, down.status);
  EXPECT_NE("", down.err);
}

}  // namespace
}  // namespace norvtest
