#ifndef SERVER_HTTP_HTTPMESSAGE_H
#define SERVER_HTTP_HTTPMESSAGE_H

// The two messages of an exchange on the daemon's HTTP listener
// (httplistener.h), in the little of HTTP/1.x that a scraper and a health
// check speak: one request head in, one whole answer out, and the end of
// the connection.
//
// A request head is its request line, "METHOD SP TARGET SP HTTP/1.x",
// header lines that the daemon reads past, and an empty line; lines end in
// CRLF, or in a bare LF from a client that sends those. Nothing of a body
// is read. Every byte comes from the network, so the parser takes any
// bytes, never reads past them and refuses what does not fit.
//
// An answer is "HTTP/1.0 <status> <reason>", its Content-Type,
// Content-Length and "Connection: close", an empty line and the body: the
// daemon ends the connection after it, so no client waits for a second
// one.

#include "ntypes/boolean.h"
#include "ntypes/string.h"

struct HttpRequest {
  String method;  // "GET", "HEAD", ...: upper-case letters
  String path;    // the target up to its "?", beginning with "/"
  String query;   // the target after its "?"; empty without one
  // The client comes from this machine (a loopback address).
  Boolean local = 0;
};

// The length of the request head at the front of `input`, its empty line
// included, or 0 while that line has not come.
unsigned HttpHeadLength(const StringBase& input);

// Takes the request line of `head` apart into `request`. 0, or -1 when it
// is not of the form above: a method of other bytes than upper-case
// letters, a target that does not begin with "/", a version that is not
// HTTP/1.x, a field missing or one more.
int ParseHttpRequest(const StringBase& head, HttpRequest& request);

struct HttpAnswer {
  int status = 200;  // 200, 400, 404, 405 or 503
  const char* type = "text/plain; charset=utf-8";
  String body;
};

// The answer's bytes as they go out; for a HEAD request (`with_body` 0)
// without the body, its length still given.
String RenderHttpAnswer(const HttpAnswer& answer, Boolean with_body);

#endif
