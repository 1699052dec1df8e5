// regctl's commands that read: get, path, getaccess, list, display,
// validate, stats and ping. Each prints what the daemon answered in a form
// that scripts can take apart: the registry's own text, or with -w json
// one JSON document (regctl.h), printed only once the whole answer came.

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/regctl.h"
#include "proto/changeline.h"
#include "proto/prometheustext.h"
#include "proto/regproto.h"

namespace regctl {

namespace {

// The one option of stats.
const char* const PROMETHEUS = "--prometheus";

// The JSON document that begins with the member "key": the key as given.
void BeginKeyed(JsonWriter& json, const Call& call) {
  json.Begin('{');
  json.TextMember("key", View(call.args[0]));
}

// One node of a subtree as its export lines tell it.
struct TreeNode {
  ChangeLine line;  // its "branch" or "add" line
  String names;     // its access list
  std::vector<size_t> children;
};

std::string KeyText(const StringBase& key) {
  return std::string(key.ToChars(), key.Len());
}

// The node and its members, up to its list of children, which stays open
// for a branch: "name" (or for the top, "key" and "revision"), "kind", a
// value's members and "access".
void OpenNode(JsonWriter& json, const TreeNode& node, const Call* top,
              uint64_t revision) {
  json.Begin('{');
  if (top != nullptr) {
    json.TextMember("key", View(top->args[0]));
    json.Member("revision");
    json.Number(revision);
  } else {
    const String& key = node.line.key;
    unsigned last = key.Findr(reg_key_separator);
    ConstString name(key.ToChars(), key.Len());
    if (last != StringBase::NOT_FOUND)
      name = ConstString(key.ToChars() + last + 1, key.Len() - last - 1);
    json.TextMember("name", name);
  }
  Boolean branch = node.line.kind == ChangeLine::branch;
  json.Member("kind");
  json.Text(ConstString(branch ? "branch" : "value"));
  if (!branch) json.ValueMembers(reg_type_names[node.line.type],
                                 node.line.value);
  json.NamesMember("access", node.names, 1);
  if (!branch) return;
  json.Member("children");
  json.Begin('[');
}

// The display of a subtree as one JSON tree, made from its export: unlike
// the lines of "display", which show values raw and without their types,
// the export's lines say exactly which bytes each value holds and of which
// type it is.
int DisplayJson(const Call& call, Registry& reg) {
  String lines;
  uint64_t revision = 0;
  if (reg.Export(View(call.args[0]), ConstString(), ConstString(), lines,
                 &revision) < 0)
    return Failed(reg, "display failed");
  std::vector<TreeNode> nodes(1);
  // The root has no line of its own.
  nodes[0].line.kind = ChangeLine::branch;
  std::map<std::string, size_t> at;
  std::string top = call.args[0] == reg_root_key ? "" : call.args[0];
  if (top.empty()) at[""] = 0;
  ConstString rest(lines), text;
  ChangeLine line;
  while (rest.ChopLine(text, '\n') == 0) {
    if (line.Parse(text) < 0) {
      fprintf(stderr, "regctl: the registry sent a line out of form (%s)\n",
              line.refusal);
      return EXIT_FAILURE_;
    }
    std::string key = KeyText(line.key);
    if (line.kind == ChangeLine::access) {
      auto node = at.find(key);
      if (node != at.end()) nodes[node->second].names = line.names;
      continue;
    }
    if (key == top) {
      nodes[0].line = line;
      at[key] = 0;
      continue;
    }
    size_t last = key.rfind(reg_key_separator);
    auto parent = at.find(last == std::string::npos ? "" : key.substr(0, last));
    if (parent == at.end()) continue;
    nodes.push_back(TreeNode());
    nodes.back().line = line;
    nodes[parent->second].children.push_back(nodes.size() - 1);
    at[key] = nodes.size() - 1;
  }
  // Depth first without recursion: each open branch with its next child.
  JsonWriter json;
  OpenNode(json, nodes[0], &call, revision);
  std::vector<std::pair<size_t, size_t>> open;
  if (nodes[0].line.kind == ChangeLine::branch)
    open.push_back(std::make_pair(size_t(0), size_t(0)));
  else
    json.End();
  while (!open.empty()) {
    std::pair<size_t, size_t>& branch = open.back();
    const std::vector<size_t>& children = nodes[branch.first].children;
    if (branch.second == children.size()) {
      json.End();  // the children
      json.End();  // the branch
      open.pop_back();
      continue;
    }
    size_t child = children[branch.second++];
    OpenNode(json, nodes[child], nullptr, 0);
    if (nodes[child].line.kind == ChangeLine::branch)
      open.push_back(std::make_pair(child, size_t(0)));
    else
      json.End();
  }
  PrintJson(json);
  return EXIT_OK;
}

// A stats value as JSON: a number when it is one, else a string; the
// version is always a string ("3.10" is no number).
void StatsValue(JsonWriter& json, const std::string& name,
                const std::string& value) {
  size_t i = value.size() > 0 && value[0] == '-' ? 1 : 0;
  size_t digits = value.find_first_not_of("0123456789", i);
  if (digits == std::string::npos) digits = value.size();
  bool number = name != "version" && digits > i &&
                (value[i] != '0' || digits == i + 1);
  if (number && digits < value.size()) {
    size_t fraction = value.find_first_not_of("0123456789", digits + 1);
    number = value[digits] == '.' && digits + 1 < value.size() &&
             fraction == std::string::npos;
  }
  if (number)
    json.Literal(value.c_str());
  else
    json.Text(View(value));
}

// One line of a stats answer: "name value" or "name{l="v",...} value".
struct StatsLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
};

// Takes the labels of `name` off into the line's; false when they are out
// of form, and the whole name is then kept as the name.
bool TakeLabels(const std::string& name, StatsLine& line) {
  size_t open = name.find('{');
  if (open == std::string::npos) {
    line.name = name;
    return true;
  }
  if (name.back() != '}') return false;
  size_t i = open + 1;
  while (i < name.size() - 1) {
    size_t equals = name.find('=', i);
    if (equals == std::string::npos || equals + 1 >= name.size() ||
        name[equals + 1] != '"')
      return false;
    std::string label = name.substr(i, equals - i), value;
    for (i = equals + 2; i < name.size() - 1 && name[i] != '"'; i++) {
      if (name[i] == '\\' && i + 1 < name.size() - 1) i++;
      value += name[i];
    }
    if (i >= name.size() - 1) return false;
    line.labels.push_back(std::make_pair(label, value));
    i++;
    if (name[i] == ',') i++;
  }
  line.name = name.substr(0, open);
  return true;
}

// The stats as one object: each name a member with its value, and a name
// that carries labels (one line per replica) a list of {"labels", "value"}
// objects. A name told twice keeps its first value.
void StatsJson(const String& stats) {
  std::vector<StatsLine> lines;
  ConstString rest(stats), text;
  while (rest.ChopLine(text, '\n') == 0) {
    std::string whole = KeyText(text);
    size_t blank = whole.rfind(' ');
    if (blank == std::string::npos) continue;
    StatsLine line;
    if (!TakeLabels(whole.substr(0, blank), line)) {
      line.labels.clear();
      line.name = whole.substr(0, blank);
    }
    line.value = whole.substr(blank + 1);
    lines.push_back(line);
  }
  JsonWriter json;
  json.Begin('{');
  std::map<std::string, bool> told;
  for (const StatsLine& line : lines) {
    if (told.count(line.name)) continue;
    told[line.name] = true;
    json.Member(line.name.c_str());
    if (line.labels.empty()) {
      StatsValue(json, line.name, line.value);
      continue;
    }
    json.Begin('[');
    for (const StatsLine& sample : lines) {
      if (sample.name != line.name || sample.labels.empty()) continue;
      json.Begin('{');
      json.Member("labels");
      json.Begin('{');
      for (const auto& label : sample.labels) {
        json.Member(label.first.c_str());
        json.Text(View(label.second));
      }
      json.End();
      json.Member("value");
      StatsValue(json, sample.name, sample.value);
      json.End();
    }
    json.End();
  }
  json.End();
  PrintJson(json);
}

}  // namespace

int DoGet(const Call& call, Registry& reg) {
  String value;
  Registry::RegType type = Registry::text;
  if (reg.Get(View(call.args[0]), value,
              call.options.json ? &type : nullptr) < 0)
    return Failed(reg, "get failed");
  if (call.options.json) {
    JsonWriter json;
    BeginKeyed(json, call);
    json.ValueMembers(Registry::TypeName(type), value);
    json.End();
    PrintJson(json);
    return EXIT_OK;
  }
  WriteOut(value);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

int DoPath(const Call& call, Registry& reg) {
  String path;
  if (reg.GetPath(View(call.args[0]), path) < 0)
    return Failed(reg, "cannot expand the references of this path setting");
  if (call.options.json) {
    JsonWriter json;
    BeginKeyed(json, call);
    json.TextMember("path", path);
    json.End();
    PrintJson(json);
    return EXIT_OK;
  }
  WriteOut(path);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

int DoGetAccess(const Call& call, Registry& reg) {
  String access;
  if (reg.GetAccess(View(call.args[0]), access) < 0)
    return Failed(reg, "getaccess failed");
  if (call.options.json) {
    JsonWriter json;
    BeginKeyed(json, call);
    json.NamesMember("access", access);
    json.End();
    PrintJson(json);
    return EXIT_OK;
  }
  WriteOut(access);
  fputc('\n', stdout);
  return EXIT_OK;
}

int DoList(const Call& call, Registry& reg) {
  String name;
  int isbranch = 0;
  JsonWriter json;
  if (call.options.json) {
    BeginKeyed(json, call);
    json.Member("children");
    json.Begin('[');
  }
  for (int index = 0;; index++) {
    if (reg.List(View(call.args[0]), index, name, &isbranch) < 0) {
      if (reg.result_code != result_end_of_list)
        return Failed(reg, "list failed");
      if (call.options.json) {
        json.End();
        json.End();
        PrintJson(json);
      }
      return EXIT_OK;
    }
    if (call.options.json) {
      json.Begin('{');
      json.TextMember("name", name);
      json.Member("kind");
      json.Text(ConstString(isbranch ? "branch" : "value"));
      json.End();
      continue;
    }
    fputs(isbranch ? "branch " : "value ", stdout);
    WriteOut(name);
    fputc('\n', stdout);
  }
}

int DoDisplay(const Call& call, Registry& reg) {
  if (call.options.json) return DisplayJson(call, reg);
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
  if (!call.args.empty() && call.args[0] != PROMETHEUS)
    return "stats: the one option is --prometheus";
  return !call.args.empty() && call.options.json
             ? "stats: --prometheus and -w json are two formats; give one"
             : nullptr;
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
  if (call.options.json) {
    StatsJson(stats);
    return EXIT_OK;
  }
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
