#include "server/http/httppages.h"

#include <time.h>

#include "ntypes/conststring.h"
#include "proto/prometheustext.h"
#include "server/serving/reginterpreter.h"

namespace {

// The longest lag bound taken: nine digits, some thirty years.
const unsigned lag_digits = 9;

// Where each replica connects from is the administrator's to know, as
// "stats" shows it: HTTP carries no credentials, so its lines go only to
// a scraper on this machine, whose users can read the kernel's table of
// connections anyway. Others get every count, the number of replicas
// among them.
void Metrics(const HttpRequest& request, HttpAnswer& answer) {
  String stats = RegInterpreter::StatsAnswer(request.local);
  ConstString lines(stats), head;
  lines.ChopLine(head);  // "1 N"
  answer.type = prometheus_content_type;
  answer.body = PrometheusText(lines);
}

// The lag bound of a /health query: 0 with `bound` set (0 without one),
// or -1 when the query holds anything else.
int LagBound(const StringBase& query, long long& bound) {
  bound = 0;
  ConstString rest(query), parameter;
  while (rest.Len() > 0) {
    rest.ChopLine(parameter, '&');
    if (parameter.Len() == 0) continue;
    ConstString name("max_lag_seconds=");
    if (!parameter.StartsWith(name)) return -1;
    ConstString value(parameter.TouChars() + name.Len(),
                      parameter.Len() - name.Len());
    if (!value.ValidCardinal() || value.Len() > lag_digits) return -1;
    bound = value.ToInt();
  }
  return 0;
}

void HealthPage(const HttpRequest& request, HttpAnswer& answer) {
  long long bound;
  if (LagBound(request.query, bound) < 0) {
    answer.status = 400;
    answer.body = "the one parameter is max_lag_seconds=N, N in seconds\n";
    return;
  }
  String reason;
  answer.status = Health(regstats.link, static_cast<long long>(time(nullptr)),
                         bound, reason);
  answer.body = reason + "\n";
}

}  // namespace

int Health(const RegStats::ReplicaLink& link, long long now,
           long long max_lag, String& reason) {
  reason = "ok";
  if (!link.replica) return 200;
  long long lag = link.Lag(now);
  if (link.connected || (max_lag > 0 && lag <= max_lag)) return 200;
  reason = "not following the master's changes for ";
  reason.AppendInt(static_cast<int>(lag > 0x7fffffff ? 0x7fffffff : lag), 0,
                   ' ');
  reason += lag == 1 ? " second" : " seconds";
  if (max_lag > 0) {
    reason += ", more than max_lag_seconds=";
    reason.AppendInt(static_cast<int>(max_lag), 0, ' ');
  }
  return 503;
}

void AnswerHttpRequest(const HttpRequest& request, HttpAnswer& answer) {
  if (request.method != "GET" && request.method != "HEAD") {
    answer.status = 405;
    answer.body = "only GET and HEAD\n";
  } else if (request.path == "/metrics") {
    Metrics(request, answer);
  } else if (request.path == "/health") {
    HealthPage(request, answer);
  } else {
    answer.status = 404;
    answer.body = "no such page: /metrics and /health are served\n";
  }
}
