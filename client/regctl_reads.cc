// regctl's commands that read: get, path, getaccess, list, display,
// validate, stats and ping. Each prints what the daemon answered in a form
// that scripts can take apart.

#include <stdio.h>

#include <string>

#include "client/regctl.h"
#include "proto/prometheustext.h"
#include "proto/regproto.h"

namespace regctl {

namespace {

// The one option of stats.
const char* const PROMETHEUS = "--prometheus";

}  // namespace

int DoGet(const Call& call, Registry& reg) {
  String value;
  if (reg.Get(View(call.args[0]), value, nullptr) < 0)
    return Failed(reg, "get failed");
  WriteOut(value);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

int DoPath(const Call& call, Registry& reg) {
  String path;
  if (reg.GetPath(View(call.args[0]), path) < 0)
    return Failed(reg, "cannot expand the references of this path setting");
  WriteOut(path);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

int DoGetAccess(const Call& call, Registry& reg) {
  String access;
  if (reg.GetAccess(View(call.args[0]), access) < 0)
    return Failed(reg, "getaccess failed");
  WriteOut(access);
  fputc('\n', stdout);
  return EXIT_OK;
}

int DoList(const Call& call, Registry& reg) {
  String name;
  int isbranch = 0;
  for (int index = 0;; index++) {
    if (reg.List(View(call.args[0]), index, name, &isbranch) < 0) {
      if (reg.result_code == result_end_of_list) return EXIT_OK;
      return Failed(reg, "list failed");
    }
    fputs(isbranch ? "branch " : "value ", stdout);
    WriteOut(name);
    fputc('\n', stdout);
  }
}

int DoDisplay(const Call& call, Registry& reg) {
  String out;
  if (reg.Display(View(call.args[0]), out) < 0)
    return Failed(reg, "display failed");
  WriteOut(out);
  return EXIT_OK;
}

const char* CheckValidate(const Call& call) {
  return call.options.user.empty() ? "validate: name a user with -u"
                                   : nullptr;
}

int DoValidate(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "validate failed", [&](String& u, String& p) {
    return reg.Validate(u, p);
  });
}

const char* CheckStats(const Call& call) {
  return call.args.empty() || call.args[0] == PROMETHEUS
             ? nullptr
             : "stats: the one option is --prometheus";
}

// With -u, the user's credentials go with the request: the administrator's
// answer also names the replicas.
int DoStats(const Call& call, Registry& reg) {
  String stats;
  const std::string& user = call.options.user;
  int done = user.empty() || user == reg_anonymous
                 ? reg.Stats(stats)
                 : reg.Stats(stats, View(user), View(call.password));
  if (done < 0) return Failed(reg, "stats failed");
  if (call.args.empty()) {
    WriteOut(stats);
    return EXIT_OK;
  }
  // The text that registryd --http serves at /metrics, from the same lines.
  WriteOut(PrometheusText(stats));
  return EXIT_OK;
}

int DoPing(const Call&, Registry& reg) {
  if (reg.Ping() < 0) return Failed(reg, "ping failed");
  return EXIT_OK;
}

}  // namespace regctl
