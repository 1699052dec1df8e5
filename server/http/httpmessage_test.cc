// The HTTP listener's messages: where a request head ends however its
// lines end, the request lines taken apart and those refused, and the
// bytes of an answer.

#include <string>

#include <gtest/gtest.h>

#include "ntypes/conststring.h"
#include "server/http/httpmessage.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

// The length comes from size(), not from a terminating NUL. In the calls below, the std::string
// made from a literal is a temporary that lives until the full expression ends, which covers the
// call that reads the view.
ConstString View(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

TEST(HttpHeadLength, EndsAtTheFirstEmptyLine) {
  // "GET / HTTP/1.0" is 14 bytes, so two CRLFs make 18 and two bare LFs 16. The third row is
  // 14+2+7+2+2 = 27, its "body" not counted; the fourth mixes both line ends: 14+1+7+2+1 = 25.
  static const struct {
    const char* input;
    unsigned length;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.0\n\n", 16},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.0\nHost: a\r\n\n", 25},
      {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.0\r\n\r", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.length, HttpHeadLength(View(c.input))) << c.input;
}

TEST(ParseHttpRequest, TakesTheRequestLineApart) {
  static const struct {
    const char* head;
    const char* method;
    const char* path;
    const char* query;
  } good[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics", ""},
      {"HEAD /health?max_lag_seconds=5 HTTP/1.0\r\n\r\n", "HEAD", "/health",
       "max_lag_seconds=5"},
      {"GET /? HTTP/1.0\n\n", "GET", "/", ""},
      {"POST /metrics HTTP/1.1\r\n\r\n", "POST", "/metrics", ""},
  };
  for (const auto& c : good) {
    // A fresh request for each row, so that no field left by the row before can satisfy a check.
    HttpRequest request;
    ASSERT_EQ(0, ParseHttpRequest(View(c.head), request)) << c.head;
    EXPECT_EQ(c.method, Text(request.method)) << c.head;
    EXPECT_EQ(c.path, Text(request.path)) << c.head;
    EXPECT_EQ(c.query, Text(request.query)) << c.head;
  }
  // Each row breaks the form in its own way: two spaces make an empty field, "1.10" has a digit
  // too many, and a control byte spoils a target.
  static const char* const bad[] = {
      "GET /metrics\r\n\r\n",              // HTTP/0.9 has no version
      "GET /metrics HTTP/2.0\r\n\r\n",
      "GET /metrics HTTP/1.10\r\n\r\n",
      "GET metrics HTTP/1.0\r\n\r\n",
      "GET http://host/metrics HTTP/1.0\r\n\r\n",
      "get /metrics HTTP/1.0\r\n\r\n",
      "GET  /metrics HTTP/1.0\r\n\r\n",
      "GET /metrics HTTP/1.0 x\r\n\r\n",
      "\r\n\r\n",
      "GET /a\x01 HTTP/1.0\r\n\r\n",
  };
  for (const char* head : bad) {
    HttpRequest request;
    EXPECT_EQ(-1, ParseHttpRequest(View(head), request)) << head;
  }
}

TEST(RenderHttpAnswer, SaysTheLengthAndClosesAfterTheBody) {
  HttpAnswer answer;
  answer.body = "ok\n";
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\nok\n",
      Text(RenderHttpAnswer(answer, 1)));
  // A HEAD answer still gives the 3 bytes of "ok\n" as its length.
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\n",
      Text(RenderHttpAnswer(answer, 0)));
  // A 405 also names the methods allowed, in a header of its own before "Connection".
  answer.status = 405;
  answer.body = "";
  EXPECT_EQ(
      "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: 0\r\nAllow: GET, HEAD\r\n"
      "Connection: close\r\n\r\n",
      Text(RenderHttpAnswer(answer, 1)));
}

}  // namespace
