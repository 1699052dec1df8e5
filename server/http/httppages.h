#ifndef SERVER_HTTP_HTTPPAGES_H
#define SERVER_HTTP_HTTPPAGES_H

// What the daemon's HTTP listener answers (httplistener.h):
//
//   GET /metrics   the stats of "stats" in the Prometheus text format
//                  (proto/prometheustext.h): 200. A line for each replica,
//                  named by its address, as the administrator sees them,
//                  only for a client on this machine.
//   GET /health    200 and "ok" while the daemon is fit to serve its
//                  clients, else 503 and a line that says why (Health).
//                  /health?max_lag_seconds=N bounds a replica's lag by N
//                  seconds instead of 0; any other parameter, or an N that
//                  is not a number of seconds, is answered 400.
//   anything else  404; a method but GET and HEAD, 405.
//
// The answers are rendered from the counts the daemon keeps, as "stats"
// answers are, so none of them holds the loop.

#include "ntypes/string.h"
#include "server/daemon/regstats.h"
#include "server/http/httpmessage.h"

// Fills `answer` for `request`, from the served tree and regstats.
void AnswerHttpRequest(const HttpRequest& request, HttpAnswer& answer);

// Whether the daemon is fit to serve, with `link` its link to a master (a
// master's has replica 0), `now` in seconds since the epoch and `max_lag`
// the most seconds of lag allowed: 200 with `reason` "ok", or 503 with
// `reason` saying why. A master is fit while it answers at all: it listens
// for HTTP only once its registry is loaded. A replica is fit while its
// copy is at most max_lag seconds behind its master
// (RegStats::ReplicaLink::Lag): with 0, only while it follows the master's
// changes; with N, also for the first N seconds after it lost the master
// (a restart of the master, say), when it serves a copy at most that old.
int Health(const RegStats::ReplicaLink& link, long long now,
           long long max_lag, String& reason);

#endif
