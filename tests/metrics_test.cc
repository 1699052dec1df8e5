// A master and its replica as a scraper and a health check see them: both
// started with --http on ports the kernel picked, /metrics and
// `regctl stats --prometheus` read by Prometheus's own text parser (Debian's
// python3-prometheus-client), and /health through the replica's loss of
// its master and its return.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/httpclient.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

const char kPassword[] = "metr1cs-admin";

// The parser's families, checked beyond what it checks itself: every
// family typed (a sample before its TYPE line would come as an untyped
// one), documented, once; every counter's sample ending in "_total";
// no series twice. Prints each sample as "name labels", labels sorted
// and joined by ",", one a line, for the test to look at.
const char kCheck[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
families, series = set(), set()
for family in text_string_to_metric_families(sys.stdin.read()):
    if family.type not in ('counter', 'gauge'):
        sys.exit('untyped: %s' % family.name)
    if not family.documentation:
        sys.exit('no HELP: %s' % family.name)
    if family.name in families:
        sys.exit('family twice: %s' % family.name)
    families.add(family.name)
    for s in family.samples:
        if family.type == 'counter' and not s.name.endswith('_total'):
            sys.exit('counter without _total: %s' % s.name)
        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))
        if (s.name, labels) in series:
            sys.exit('series twice: %s{%s}' % (s.name, labels))
        series.add((s.name, labels))
        print(s.name, labels)
)";

// Debian's python3, where python3-prometheus-client puts the parser; ""
// when it or the module is missing.
std::string PrometheusPython() {
  for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (access(python, X_OK) != 0) continue;
    ProgramResult probe =
        RunProgram({python, "-c", "import prometheus_client.parser"}, {});
    if (probe.status == 0) return python;
  }
  return "";
}

#define SKIP_WITHOUT_PARSER()                                            \
  if (python.empty())                                                    \
  GTEST_SKIP() << "python3 with Prometheus's parser is missing: "        \
                  "apt-get install python3-prometheus-client "           \
                  "(scripts/deps.sh lists it)"

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    python = PrometheusPython();
    master_home = MakeScratchHome();
    replica_home = MakeScratchHome();
    ASSERT_NE("", master_home);
    ASSERT_NE("", replica_home);
    for (const std::string& home : {master_home, replica_home})
      ASSERT_TRUE(WriteFile(home + "/etc/reg.admin",
                            DigestText(kPassword) + "\n", 0600));
    password_file = master_home + "/admin.pw";
    ASSERT_TRUE(WriteFile(password_file, std::string(kPassword) + "\n", 0600));
  }

  void TearDown() override {
    StopDaemon(replica);
    StopDaemon(master);
    for (int held : {master_hold, replica_hold})
      if (held >= 0) close(held);
    RemoveTree(master_home);
    RemoveTree(replica_home);
  }

  // The master, on the registry port of its first start ever after.
  void StartMaster() {
    std::vector<std::string> args = {"-g", "--http", "127.0.0.1:0"};
    if (master_port > 0) args.push_back("-b" + std::to_string(master_port));
    master = StartDaemon(master_home, args);
    int got = WaitForPort(master_home, master, 30000);
    ASSERT_GT(got, 0) << DaemonOutput(master_home);
    master_port = got;
    master_http = ReadHttpPort(master_home);
    ASSERT_GT(master_http, 0) << DaemonOutput(master_home);
    if (master_hold >= 0) close(master_hold);
    master_hold = -1;
  }

  // Stops the master and holds its port until StartMaster takes it again.
  void StopMaster() {
    int status = StopDaemon(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    master_hold = HoldPort(master_port);
  }

  // A replica that serves reads on a port of its own (the same one again
  // after StopReplica) and HTTP on one the kernel picks.
  void StartReplica() {
    int holder = replica_hold;
    replica_hold = -1;
    if (holder < 0) holder = ReservePort(&replica_port);
    ASSERT_GE(holder, 0);
    replica = StartDaemon(
        replica_home, {"-g", "-b" + std::to_string(replica_port),
                       "-s127.0.0.1:" + std::to_string(master_port),
                       "--http", "127.0.0.1:0"});
    int got = WaitForPort(replica_home, replica, 60000);
    close(holder);
    ASSERT_EQ(replica_port, got) << DaemonOutput(replica_home);
    replica_http = ReadHttpPort(replica_home);
    ASSERT_GT(replica_http, 0) << DaemonOutput(replica_home);
  }

  void StopReplica() {
    StopDaemon(replica);
    replica_hold = HoldPort(replica_port);
  }

  // The samples of a Prometheus text as the parser read them ("name
  // labels" lines); fails the test when the parser or the checks refuse it.
  std::string Parsed(const std::string& text) {
    ProgramResult parsed = RunProgram({python, "-c", kCheck}, {}, text);
    EXPECT_EQ(0, parsed.status) << parsed.err << "\nof\n" << text;
    return parsed.out;
  }

  // The label sets of one family's samples in parsed text.
  static std::set<std::string> Labels(const std::string& parsed,
                                      const std::string& name) {
    std::set<std::string> labels;
    std::istringstream lines(parsed);
    std::string line;
    while (std::getline(lines, line))
      if (line.compare(0, name.size() + 1, name + " ") == 0)
        labels.insert(line.substr(name.size() + 1));
    return labels;
  }

  // Waits until `port`'s /metrics holds `line`; the last text either way.
  std::string MetricsWith(int port, const std::string& line) {
    std::string body;
    for (long long deadline = NowMs() + 30000; NowMs() < deadline;
         SleepMs(50)) {
      body = HttpGet(port, "/metrics").body;
      if (body.find("\n" + line + "\n") != std::string::npos) break;
    }
    return body;
  }

  // Waits until `port` answers `target` with `status`; the last reply.
  HttpReply AnswerOf(int port, const std::string& target, int status,
                     int timeout_ms = 30000) {
    HttpReply reply;
    for (long long deadline = NowMs() + timeout_ms; NowMs() < deadline;
         SleepMs(100)) {
      reply = HttpGet(port, target);
      if (reply.status == status) break;
    }
    return reply;
  }

  ProgramResult RegctlAsAdmin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinDir() + "/regctl", "-u", "admin", "-f",
                                     password_file};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"NORVHOME=" + master_home, "NORVREG"});
  }

  std::string python;
  std::string master_home, replica_home, password_file;
  pid_t master = -1, replica = -1;
  int master_port = 0, master_http = 0, replica_port = 0, replica_http = 0;
  int master_hold = -1, replica_hold = -1;
};

TEST_F(MetricsTest, EachReplicaIsNamedStablyInTextsThatPrometheusReads) {
  SKIP_WITHOUT_PARSER();
  StartMaster();
  StartReplica();
  // A second replica that names no port: an older one, say, asking with
  // "slave" and the administrator's digest.
  LineClient unnamed;
  ASSERT_TRUE(unnamed.Connect(master_port));
  ASSERT_TRUE(unnamed.Send("slave admin " + DigestText(kPassword) + "\n"));

  const std::string queued = "norv_registry_replica_queued_bytes";
  const std::set<std::string> named = {
      "address=127.0.0.1:" + std::to_string(replica_port),
      "address=127.0.0.1,ordinal=0"};
  std::string text = MetricsWith(master_http, "norv_registry_replicas 2");
  std::string parsed = Parsed(text);
  // Each replica by what stays when it connects again, never by the port
  // its link comes from.
  EXPECT_EQ(named, Labels(parsed, queued)) << text;
  EXPECT_EQ(std::set<std::string>{""},
            Labels(parsed, "norv_registry_requests_get_total"));
  EXPECT_EQ(std::set<std::string>{"version=3.2"},
            Labels(parsed, "norv_registry_info"));

  // regctl prints the same families, names and labels.
  ProgramResult regctl = RegctlAsAdmin({"stats", "--prometheus"});
  ASSERT_EQ(0, regctl.status) << regctl.err;
  EXPECT_EQ(parsed, Parsed(regctl.out));

  // The replica comes back from another port of its own machine, and is
  // named as before.
  StopReplica();
  MetricsWith(master_http, "norv_registry_replicas 1");
  StartReplica();
  parsed = Parsed(MetricsWith(master_http, "norv_registry_replicas 2"));
  EXPECT_EQ(named, Labels(parsed, queued));

  // The replica's own text, with its link's lines.
  std::string own = Parsed(HttpGet(replica_http, "/metrics").body);
  EXPECT_EQ(std::set<std::string>{""},
            Labels(own, "norv_registry_replica_connected"));
  EXPECT_EQ(std::set<std::string>{""},
            Labels(own, "norv_registry_replica_lines_applied_total"));
}

TEST_F(MetricsTest, HealthFollowsTheReplicasLinkToItsMaster) {
  StartMaster();
  StartReplica();
  HttpReply master_health = HttpGet(master_http, "/health");
  EXPECT_EQ(200, master_health.status) << master_health.head;
  EXPECT_EQ("ok\n", master_health.body);
  EXPECT_TRUE(master_health.closed);
  EXPECT_EQ(200, HttpGet(replica_http, "/health").status);
  EXPECT_EQ(200, HttpGet(replica_http, "/health?max_lag_seconds=1").status);

  StopMaster();
  HttpReply lost = AnswerOf(replica_http, "/health", 503);
  ASSERT_EQ(503, lost.status) << lost.head << lost.body;
  EXPECT_EQ(0u, lost.body.find("not following the master's changes for "))
      << lost.body;
  // A bound that the loss is within keeps the replica in service...
  EXPECT_EQ(200, HttpGet(replica_http, "/health?max_lag_seconds=3600").status);
  // ... until the loss outlasts it.
  HttpReply late = AnswerOf(replica_http, "/health?max_lag_seconds=1", 503);
  ASSERT_EQ(503, late.status) << late.body;
  EXPECT_NE(std::string::npos, late.body.find(", more than max_lag_seconds=1\n"))
      << late.body;

  // Back once the replica follows its master again; its backoff between
  // attempts grows to about thirty seconds.
  StartMaster();
  HttpReply back = AnswerOf(replica_http, "/health", 200, 90000);
  EXPECT_EQ(200, back.status) << back.body;
}

}  // namespace
}  // namespace norvtest
