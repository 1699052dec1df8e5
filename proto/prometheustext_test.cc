// The stats lines in the Prometheus text format: what each kind of line
// becomes, the lines a scraper could not read left out, and the samples of
// one family kept together under one HELP and TYPE.

#include <string>

#include <gtest/gtest.h>

#include "ntypes/conststring.h"
#include "proto/prometheustext.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

// Turns the renderer's String into a std::string through Text, so that the tests can compare it
// with plain literals and gtest can print both on a mismatch.
std::string Render(const std::string& stats) {
  return Text(PrometheusText(ConstString(stats.data(),
                                         static_cast<unsigned>(stats.size()))));
}

// Each case is rendered alone and its whole text compared, so a change to a HELP wording, a type
// or the order of the lines fails here. "requests_get" matches only the entry "requests_": the
// remaining "get" and a full stop finish its HELP line, and the counter gains "_total".
// "requests_total" has an entry of its own and already ends in "_total", so nothing is appended.
TEST(PrometheusText, NamesTypesAndLabelsEachKindOfLine) {
  static const struct {
    // One case leaves out the final newline: an unfinished last line still yields a sample, and
    // the rendered text ends in a newline all the same.
    const char* line;
    // The last case expects a backslash before the quote and before the backslash of the version
    // value; the C++ literal doubles these once more.
    const char* text;
  } cases[] = {
      {"keys 5\n",
       "# HELP norv_registry_keys Values in the registry's tree.\n"
       "# TYPE norv_registry_keys gauge\n"
       "norv_registry_keys 5\n"},
      {"requests_get 3\n",
       "# HELP norv_registry_requests_get_total Requests of the command get.\n"
       "# TYPE norv_registry_requests_get_total counter\n"
       "norv_registry_requests_get_total 3\n"},
      {"requests_total 7\n",
       "# HELP norv_registry_requests_total Requests of every command.\n"
       "# TYPE norv_registry_requests_total counter\n"
       "norv_registry_requests_total 7\n"},
      {"database_sync_seconds 0.012500\n",
       "# HELP norv_registry_database_sync_seconds_total Seconds that journal "
       "flushes and database syncs took.\n"
       "# TYPE norv_registry_database_sync_seconds_total counter\n"
       "norv_registry_database_sync_seconds_total 0.012500\n"},
      {"version 3.2\n",
       "# HELP norv_registry_info The registry daemon's version, as its "
       "label; always 1.\n"
       "# TYPE norv_registry_info gauge\n"
       "norv_registry_info{version=\"3.2\"} 1\n"},
      {"replica_queued_bytes{address=\"10.0.0.5:7951\"} 12\n",
       "# HELP norv_registry_replica_queued_bytes Bytes waiting to be sent to "
       "each replica, by the replica's listening address (or its address "
       "and an ordinal when it names no port).\n"
       "# TYPE norv_registry_replica_queued_bytes gauge\n"
       "norv_registry_replica_queued_bytes{address=\"10.0.0.5:7951\"} 12\n"},
      {"replica_queued_bytes{address=\"10.0.0.6\",ordinal=\"1\"} 0",
       "# HELP norv_registry_replica_queued_bytes Bytes waiting to be sent to "
       "each replica, by the replica's listening address (or its address "
       "and an ordinal when it names no port).\n"
       "# TYPE norv_registry_replica_queued_bytes gauge\n"
       "norv_registry_replica_queued_bytes{address=\"10.0.0.6\",ordinal=\"1\"}"
       " 0\n"},
      {"replica_connect_failures 2\n",
       "# HELP norv_registry_replica_connect_failures_total Attempts to reach "
       "the master that failed.\n"
       "# TYPE norv_registry_replica_connect_failures_total counter\n"
       "norv_registry_replica_connect_failures_total 2\n"},
      {"a_newer_count 9\n",
       "# HELP norv_registry_a_newer_count The stats line a_newer_count.\n"
       "# TYPE norv_registry_a_newer_count gauge\n"
       "norv_registry_a_newer_count 9\n"},
      {"version 3.2\"x\\y\n",
       "# HELP norv_registry_info The registry daemon's version, as its "
       "label; always 1.\n"
       "# TYPE norv_registry_info gauge\n"
       "norv_registry_info{version=\"3.2\\\"x\\\\y\"} 1\n"},
  };
  // The input line is streamed into the failure message, since the loop's source position alone
  // would not tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.text, Render(c.line)) << c.line;
}

// The lines fail at different checks. "keys" has no blank to split at, while "keys 5 6" splits at
// the first one and leaves "5 6", which is no decimal. In the last line the backslash escapes the
// quote after it, so the scan reaches the brace without finding a closing quote. An empty label
// set is refused too, although a name without braces is fine.
TEST(PrometheusText, LeavesOutLinesAScraperCouldNotRead) {
  static const char* const lines[] = {
      "keys\n",
      "keys five\n",
      "keys 1.\n",
      "keys .5\n",
      "keys 1.2.3\n",
      "keys -\n",
      "keys 5 6\n",
      "Keys 5\n",
      "9keys 5\n",
      "ke-ys 5\n",
      " 5\n",
      "replica_queued_bytes{address=\"10.0.0.5} 1\n",
      "replica_queued_bytes{address=10.0.0.5} 1\n",
      "replica_queued_bytes{address=\"a\",address=\"b\"} 1\n",
      "replica_queued_bytes{__name__=\"x\"} 1\n",
      "replica_queued_bytes{address=\"a\",} 1\n",
      "replica_queued_bytes{} 1\n",
      "replica_queued_bytes{1a=\"b\"} 1\n",
      "replica_queued_bytes{address=\"a\"}x 1\n",
      "replica_queued_bytes{address=\"a\\\"} 1\n",
  };
  // The expected text is wholly empty: a family is created only when a sample is added, so a
  // refused line leaves no HELP or TYPE lines behind.
  for (const char* line : lines) EXPECT_EQ("", Render(line)) << line;
  // Among good lines, the bad one alone goes.
  EXPECT_EQ(Render("keys 1\nbranches 2\n"),
            Render("keys 1\nkeys five\nbranches 2\n"));
}

// The "keys" line stands between two samples of the other family to show that grouping does not
// depend on neighbouring lines. The last line repeats the labels of the first with another value:
// the first value, 1, stays and the 4 is dropped.
TEST(PrometheusText, KeepsEachFamilyTogetherAndEachSeriesOnce) {
  std::string text = Render(
      "replica_queued_bytes{address=\"10.0.0.5:7951\"} 1\n"
      "keys 2\n"
      "replica_queued_bytes{address=\"10.0.0.6:7951\"} 3\n"
      "replica_queued_bytes{address=\"10.0.0.5:7951\"} 4\n");
  EXPECT_EQ(
      "# HELP norv_registry_replica_queued_bytes Bytes waiting to be sent to "
      "each replica, by the replica's listening address (or its address and "
      "an ordinal when it names no port).\n"
      "# TYPE norv_registry_replica_queued_bytes gauge\n"
      "norv_registry_replica_queued_bytes{address=\"10.0.0.5:7951\"} 1\n"
      "norv_registry_replica_queued_bytes{address=\"10.0.0.6:7951\"} 3\n"
      "# HELP norv_registry_keys Values in the registry's tree.\n"
      "# TYPE norv_registry_keys gauge\n"
      "norv_registry_keys 2\n",
      text);
  // With no lines there are no families, so the result is empty, without even a newline.
  EXPECT_EQ("", Render(""));
}

}  // namespace
