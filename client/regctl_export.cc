// regctl's commands whose lines are of the export format
// (proto/changeline.h): export prints a subtree, import loads one, and
// watch prints every change as it is made and, with --reconnect, watches
// again after a lost connection, printing what changed meanwhile as
// changes. Export and watch print the registry's lines as they came, or
// with -d decoded for a person, or with -w json as JSON (regctl.h).

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "client/regctl.h"
#include "client/regwatch.h"
#include "proto/changeline.h"
#include "proto/regproto.h"

namespace regctl {

namespace {

// The whole of a file, or of standard input when no name is given.
bool ReadAll(const std::string& name, std::string& text) {
  FILE* in = name.empty() ? stdin : fopen(name.c_str(), "rb");
  if (in == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  bool ok = !ferror(in);
  if (in != stdin) fclose(in);
  return ok;
}

const char* const RECONNECT = "--reconnect";
const char* const FROM = "--from";

// What a watcher holds of one node, to tell after a reconnection what
// changed while it was away.
struct Held {
  ChangeLine node;
  std::string access;
};
typedef std::map<std::string, Held> HeldTree;

std::string Key(const StringBase& key) {
  return std::string(key.ToChars(), key.Len());
}

// Drops `key` and every key below it.
template <class Map>
void Forget(Map& held, const std::string& key) {
  auto it = held.lower_bound(key);
  while (it != held.end() &&
         (it->first == key || it->first.compare(0, key.size() + 1,
                                                key + "!") == 0))
    it = held.erase(it);
}

// Prints change lines in the form the options ask for: as they came, each
// decoded for a person (-d), or each a JSON object on a line of its own
// (-w json), with the revisions the daemon tells as {"op": "rev"} objects.
class ChangePrinter {
 public:
  explicit ChangePrinter(const Options& options) : options(options) {}

  void Print(const ChangeLine& line) {
    if (options.json) {
      auto type = types.find(Key(line.key));
      JsonWriter json;
      json.Begin('{');
      ChangeMembers(json, line,
                    line.kind == ChangeLine::set && type != types.end()
                        ? reg_type_names[type->second]
                        : nullptr);
      json.End();
      PrintJson(json);
      Learn(line);
      return;
    }
    if (options.decode) {
      std::string text;
      AppendDecoded(text, line);
      fwrite(text.data(), 1, text.size(), stdout);
      return;
    }
    String text;
    line.Render(text);
    WriteOut(text);
  }

  void PrintAccess(const std::string& key, const std::string& names) {
    ChangeLine line;
    line.kind = ChangeLine::access;
    line.key = View(key);
    line.names = View(names);
    Print(line);
  }

  // JSON: the revision the watch has reached, when it moved on.
  void Revision(uint64_t revision) {
    if (!options.json || revision == told) return;
    told = revision;
    JsonWriter json;
    json.Begin('{');
    json.Member("op");
    json.Text(ConstString("rev"));
    json.Member("revision");
    json.Number(revision);
    json.End();
    PrintJson(json);
  }

  // JSON: the types of the values of a new snapshot, in place of those
  // known before. A "set" line names no type: it is known from the
  // snapshot or the "add" line that made the value, and left out where
  // neither came (a watch from a revision).
  void Snapshot(const StringBase& lines) {
    if (!options.json) return;
    types.clear();
    ConstString rest(lines), text;
    ChangeLine line;
    while (rest.ChopLine(text, '\n') == 0)
      if (line.Parse(text) == 0) Learn(line);
  }

 private:
  void Learn(const ChangeLine& line) {
    if (line.kind == ChangeLine::add) {
      types[Key(line.key)] = line.type;
    } else if (line.kind == ChangeLine::branch ||
               line.kind == ChangeLine::del) {
      Forget(types, Key(line.key));
    }
  }

  const Options& options;
  std::map<std::string, int> types;
  uint64_t told = 0;
};

void Hold(HeldTree& held, const ChangeLine& line) {
  std::string key = Key(line.key);
  switch (line.kind) {
    case ChangeLine::branch:
    case ChangeLine::add: {
      Held& node = held[key];
      node.node = line;
      break;
    }
    case ChangeLine::set:
      held[key].node.value = line.value;
      break;
    case ChangeLine::del:
      Forget(held, key);
      break;
    case ChangeLine::access:
      held[key].access = Key(line.names);
      break;
  }
}

std::string Parent(const std::string& key) {
  size_t last = key.rfind('!');
  return last == std::string::npos ? "" : key.substr(0, last);
}

// Prints, as change lines, what turns `before` into `after`: the nodes
// that went (only the topmost of a subtree that went whole), then in key
// order, which puts every node after its parent, the nodes that came,
// changed their kind or type, their value or their access list.
void PrintDifference(ChangePrinter& printer, const HeldTree& before,
                     const HeldTree& after) {
  for (const auto& old : before) {
    if (after.count(old.first)) continue;
    std::string parent = Parent(old.first);
    if (before.count(parent) && !after.count(parent)) continue;
    ChangeLine gone;
    gone.kind = ChangeLine::del;
    gone.key = View(old.first);
    printer.Print(gone);
  }
  for (const auto& now : after) {
    const ChangeLine& node = now.second.node;
    auto old = before.find(now.first);
    Boolean fresh = old == before.end();
    if (!fresh && (old->second.node.kind != node.kind ||
                   (node.kind == ChangeLine::add &&
                    old->second.node.type != node.type))) {
      ChangeLine gone;
      gone.kind = ChangeLine::del;
      gone.key = node.key;
      printer.Print(gone);
      fresh = 1;
    }
    if (fresh) {
      printer.Print(node);
      if (!now.second.access.empty())
        printer.PrintAccess(now.first, now.second.access);
      continue;
    }
    if (node.kind == ChangeLine::add && old->second.node.value != node.value) {
      ChangeLine changed = node;
      changed.kind = ChangeLine::set;
      printer.Print(changed);
    }
    if (old->second.access != now.second.access)
      printer.PrintAccess(now.first, now.second.access);
  }
}

// Sends what was printed on; false, said on standard error, when it cannot
// be written. SIGPIPE is ignored: a reader that went away (the end of a
// pipe) shows only here, and nobody is left to watch for.
bool Flushed() {
  if (fflush(stdout) == 0) return true;
  fprintf(stderr, "regctl: cannot write the output: %s\n", strerror(errno));
  return false;
}

// Reconnection pauses grow from the first to the last, doubling.
const int FIRST_PAUSE_S = 1;
const int LAST_PAUSE_S = 30;

}  // namespace

// The export as one JSON document: "key", "revision" and "nodes", one
// object per node in the order of the lines (every node after its parent),
// its access list among its members.
void PrintExportJson(const Call& call, const String& lines,
                     uint64_t revision) {
  std::vector<ChangeLine> nodes;
  std::vector<String> access;
  std::map<std::string, size_t> at;
  ConstString rest(lines), text;
  ChangeLine line;
  while (rest.ChopLine(text, '\n') == 0) {
    if (line.Parse(text) < 0) continue;
    std::string key = Key(line.key);
    if (line.kind == ChangeLine::access) {
      auto node = at.find(key);
      if (node != at.end()) access[node->second] = line.names;
      continue;
    }
    at[key] = nodes.size();
    nodes.push_back(line);
    access.push_back(String());
  }
  JsonWriter json;
  json.Begin('{');
  json.TextMember("key", View(call.args[0]));
  json.Member("revision");
  json.Number(revision);
  json.Member("nodes");
  json.Begin('[');
  for (size_t i = 0; i < nodes.size(); i++) {
    json.Begin('{');
    json.TextMember("key", nodes[i].key);
    Boolean branch = nodes[i].kind == ChangeLine::branch;
    json.Member("kind");
    json.Text(ConstString(branch ? "branch" : "value"));
    if (!branch)
      json.ValueMembers(reg_type_names[nodes[i].type], nodes[i].value);
    json.NamesMember("access", access[i], 1);
    json.End();
  }
  json.End();
  json.End();
  PrintJson(json);
}

int DoExport(const Call& call, Registry& reg) {
  String lines;
  uint64_t revision = 0;
  int status = WithPassword(call, reg, "export failed",
                            [&](String& u, String& p) {
                              return reg.Export(View(call.args[0]), u, p,
                                                lines, &revision);
                            });
  if (status != EXIT_OK) return status;
  if (call.options.json) {
    PrintExportJson(call, lines, revision);
  } else if (call.options.decode) {
    ChangePrinter printer(call.options);
    ConstString rest(lines), text;
    ChangeLine line;
    while (rest.ChopLine(text, '\n') == 0) {
      if (line.Parse(text) == 0) {
        printer.Print(line);
      } else {
        WriteOut(text);
        fputc('\n', stdout);
      }
    }
  } else {
    WriteOut(lines);
  }
  return EXIT_OK;
}

int DoImport(const Call& call, Registry& reg) {
  std::string name = call.args.empty() ? "" : call.args[0];
  std::string lines;
  if (!ReadAll(name, lines)) {
    fprintf(stderr, "regctl: cannot read %s: %s\n",
            name.empty() ? "standard input" : name.c_str(), strerror(errno));
    return EXIT_FAILURE_;
  }
  return WithPassword(call, reg, "import failed", [&](String& u, String& p) {
    return reg.Import(View(lines), u, p);
  });
}

// The words of "watch": KEY, --reconnect, and --from REV (or
// --from=REV). Null when they are fine, else what is wrong.
const char* WatchWords(const Call& call, std::string& key, bool& reconnect,
                       bool& resume, uint64_t& from) {
  unsigned keys = 0;
  reconnect = resume = false;
  from = 0;
  for (size_t i = 0; i < call.args.size(); i++) {
    const std::string& arg = call.args[i];
    if (arg == RECONNECT) {
      reconnect = true;
      continue;
    }
    if (arg == FROM || arg.compare(0, strlen(FROM) + 1,
                                   std::string(FROM) + "=") == 0) {
      std::string number = arg == FROM ? (i + 1 < call.args.size()
                                               ? call.args[++i]
                                               : std::string())
                                       : arg.substr(strlen(FROM) + 1);
      if (number.empty() || number.size() > 19 ||
          number.find_first_not_of("0123456789") != std::string::npos)
        return "watch: --from takes a revision, a number (as regctl stats "
               "shows it)";
      resume = true;
      from = std::stoull(number);
      continue;
    }
    key = arg;
    keys++;
  }
  return keys == 1 ? nullptr
                   : "watch: name one KEY (and --reconnect, --from REV)";
}

const char* CheckWatch(const Call& call) {
  std::string key;
  bool reconnect, resume;
  uint64_t from;
  return WatchWords(call, key, reconnect, resume, from);
}

int DoWatch(const Call& call, Registry& reg) {
  std::string key;
  bool reconnect = false, resume = false;
  uint64_t reached = 0;
  WatchWords(call, key, reconnect, resume, reached);
  String user(View(call.options.user));
  String password(View(call.password));
  HeldTree held;
  ChangePrinter printer(call.options);
  bool watched = false;  // a snapshot is held
  bool again = false;    // an attempt failed, or a watch ended
  int pause = FIRST_PAUSE_S;
  for (;;) {
    RegWatch* watch = nullptr;
    // A daemon that started again may listen on another port: its
    // connection file is read afresh for every attempt.
    if (again) Registry::port = 0;
    // From a revision: what changed after it, with no snapshot; when the
    // daemon no longer keeps that, a snapshot (and what differs from the
    // one held).
    int opened = -1;
    if (resume) {
      opened = reg.ResumeWatch(View(key), user, password, reached, &watch);
      if (opened < 0 && reg.result_code == result_history_gone) {
        if (!reconnect || !watched) return Failed(reg, "watch failed");
        resume = false;
      }
    }
    if (!resume) opened = reg.Watch(View(key), user, password, &watch);
    if (opened < 0) {
      // Only a daemon that could not be reached is waited for: a refusal
      // would be the same next time.
      if (!reconnect || reg.result_code != -1)
        return Failed(reg, "watch failed");
      fprintf(stderr, "regctl: %s; watching again in %d s\n",
              reg.error_msg.Len() > 0 ? reg.error_msg.Chars()
                                      : "cannot reach the registry",
              pause);
      sleep(pause);
      pause = pause * 2 > LAST_PAUSE_S ? LAST_PAUSE_S : pause * 2;
      again = true;
      continue;
    }
    pause = FIRST_PAUSE_S;
    if (reconnect && !resume) {
      HeldTree fresh;
      ConstString rest(watch->Snapshot()), text;
      ChangeLine line;
      while (rest.ChopLine(text, '\n') == 0)
        if (line.Parse(text) == 0) Hold(fresh, line);
      if (watched) PrintDifference(printer, held, fresh);
      held.swap(fresh);
      fflush(stdout);
    }
    if (!resume) printer.Snapshot(watch->Snapshot());
    watched = true;
    ChangeLine event;
    for (;;) {
      // What has arrived is printed, the revision it reached included,
      // before the wait for more.
      int got = watch->Next(event, 0);
      if (got == 0) {
        printer.Revision(watch->Revision());
        if (!Flushed()) {
          delete watch;
          return EXIT_FAILURE_;
        }
        got = watch->Next(event, -1);
      }
      if (got != 1) break;
      printer.Revision(watch->Revision());
      printer.Print(event);
      if (!Flushed()) {
        delete watch;
        return EXIT_FAILURE_;
      }
      if (reconnect) Hold(held, event);
    }
    printer.Revision(watch->Revision());
    fflush(stdout);
    fprintf(stderr, "regctl: %s\n", watch->error_msg.Chars());
    // The next attempt resumes from where this one stopped.
    reached = watch->Revision();
    resume = watched && reached > 0;
    delete watch;
    if (!reconnect) return EXIT_FAILURE_;
    again = true;
    fprintf(stderr, "regctl: watching again in %d s\n", pause);
    sleep(pause);
  }
}

}  // namespace regctl
