// What the HTTP pages answer: the health of a master and of a replica by
// its link, at the bounds of its lag, and the page of each request.

#include <string>

#include <gtest/gtest.h>

#include "server/http/httppages.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

TEST(Health, AReplicaIsFitWhileItsLagIsWithinTheBound) {
  const long long now = 1000000;
  static const struct {
    bool replica, connected;
    long long since;  // disconnected_since
    long long max_lag;
    int status;
    const char* reason;
  } cases[] = {
      {false, false, 0, 0, 200, "ok"},  // a master
      {true, true, 0, 0, 200, "ok"},
      {true, true, 0, 5, 200, "ok"},
      {true, false, now - 10, 0, 503,
       "not following the master's changes for 10 seconds"},
      {true, false, now, 0, 503,
       "not following the master's changes for 0 seconds"},
      {true, false, now - 1, 0, 503,
       "not following the master's changes for 1 second"},
      {true, false, now - 10, 10, 200, "ok"},
      {true, false, now - 10, 30, 200, "ok"},
      {true, false, now - 11, 10, 503,
       "not following the master's changes for 11 seconds, more than "
       "max_lag_seconds=10"},
      // A clock set back makes no lag, but no link is still no link.
      {true, false, now + 60, 0, 503,
       "not following the master's changes for 0 seconds"},
      {true, false, now + 60, 5, 200, "ok"},
  };
  for (const auto& c : cases) {
    RegStats::ReplicaLink link;
    link.replica = c.replica;
    link.connected = c.connected;
    link.disconnected_since = c.since;
    String reason;
    EXPECT_EQ(c.status, Health(link, now, c.max_lag, reason))
        << c.reason << " " << c.max_lag;
    EXPECT_EQ(c.reason, Text(reason));
  }
}

// This process is no replica, and serves no tree: the pages answer as a
// master's whose registry is empty.
TEST(AnswerHttpRequest, ServesMetricsAndHealthAndNothingElse) {
  static const struct {
    const char* method;
    const char* path;
    const char* query;
    int status;
  } cases[] = {
      {"GET", "/metrics", "", 200},
      {"HEAD", "/metrics", "", 200},
      {"GET", "/health", "", 200},
      {"GET", "/health", "max_lag_seconds=30", 200},
      {"GET", "/health", "max_lag_seconds=0", 200},
      {"GET", "/health", "max_lag_seconds=", 400},
      {"GET", "/health", "max_lag_seconds=-1", 400},
      {"GET", "/health", "max_lag_seconds=1234567890", 400},
      {"GET", "/health", "max_lag=30", 400},
      {"GET", "/health", "max_lag_seconds=30&verbose=1", 400},
      {"GET", "/", "", 404},
      {"GET", "/metrics/", "", 404},
      {"GET", "/healthz", "", 404},
      {"POST", "/metrics", "", 405},
      {"DELETE", "/health", "", 405},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    HttpAnswer answer;
    AnswerHttpRequest(request, answer);
    EXPECT_EQ(c.status, answer.status)
        << c.method << " " << c.path << "?" << c.query;
  }
  HttpRequest metrics;
  metrics.method = "GET";
  metrics.path = "/metrics";
  HttpAnswer answer;
  AnswerHttpRequest(metrics, answer);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8",
            std::string(answer.type));
  EXPECT_NE(std::string::npos,
            Text(answer.body).find("\nnorv_registry_keys 0\n"))
      << Text(answer.body);
}

}  // namespace
