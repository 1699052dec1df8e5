#include "proto/prometheustext.h"

#include <string.h>

#include <vector>

#include "ntypes/conststring.h"

const char* const prometheus_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

namespace {

const char* const prefix = "norv_registry_";

// What the renderer knows of a stats name: whether it counts up, and the
// text of its HELP line. A name that ends in "_" stands for every name
// that begins with it, and its help is followed by the rest of the name.
struct Known {
  const char* name;
  bool counter;
  const char* help;
};

const Known known[] = {
    // The family of the line "version".
    {"info", false, "The registry daemon's version, as its label; always 1."},
    {"uptime_seconds", false, "Seconds since the daemon started."},
    {"keys", false, "Values in the registry's tree."},
    {"branches", false, "Branches in the registry's tree."},
    {"revision", false,
     "The registry's revision: one more for every acknowledged change "
     "request."},
    {"clients_connected", false,
     "Client connections open now, replicas and watchers among them."},
    {"replicas", false, "Replicas that follow this daemon's changes."},
    {"sync_timeouts", true,
     "Changes answered 11: not confirmed in time by the replicas that -S "
     "waits for."},
    {"replica_queued_bytes", false,
     "Bytes waiting to be sent to each replica, by the replica's listening "
     "address (or its address and an ordinal when it names no port)."},
    {"watchers", false, "Connections that watch a subtree."},
    {"large_answers_running", false,
     "Large answers that children are writing now."},
    {"large_answers_waiting", false, "Large answers waiting for a child."},
    {"requests_total", true, "Requests of every command."},
    {"requests_", true, "Requests of the command "},
    {"refusals_", true, "Requests refused as "},
    {"database_syncs", true, "Journal flushes and database syncs."},
    {"database_sync_seconds", true,
     "Seconds that journal flushes and database syncs took."},
    {"database_file_bytes", false, "Bytes of the registry database file."},
    {"journal_bytes", false,
     "Bytes of change journal that the database does not cover yet."},
    {"snapshots", true, "Snapshots of the registry put in place."},
    {"snapshot_failures", true, "Snapshots of the registry that failed."},
    {"snapshot_running", false, "1 while a snapshot is being written."},
    {"snapshot_last_seconds", false, "Seconds that the last snapshot took."},
    {"memory_resident_bytes", false, "Resident memory of the daemon."},
    {"replica_connected", false,
     "1 while this replica follows its master's changes, else 0."},
    {"replica_lines_applied", true,
     "Update lines from the master applied since the start."},
    {"replica_last_applied", false,
     "When the last update line was applied, in seconds since the epoch; 0 "
     "for never."},
    {"replica_disconnected_since", false,
     "Since when this replica has been without its master, in seconds since "
     "the epoch; 0 while connected."},
    {"replica_connect_failures", true,
     "Attempts to reach the master that failed."},
    {"replica_downloads", true,
     "Links to the master that took a whole download of the registry."},
    {"replica_resumes", true,
     "Links to the master resumed from the last revision applied, without "
     "a download."},
    {"replica_lag_seconds", false,
     "Seconds this replica's copy may be behind its master: 0 while it "
     "follows, else the time since it lost the master."},
};

// The entry for `name`: its own, else that of a prefix it begins with;
// null for a name of neither.
const Known* Find(const StringBase& name) {
  const Known* by_prefix = nullptr;
  for (const Known& k : known) {
    size_t n = strlen(k.name);
    if (name.Len() == n && memcmp(name.TouChars(), k.name, n) == 0) return &k;
    if (k.name[n - 1] == '_' && name.Len() > n &&
        memcmp(name.TouChars(), k.name, n) == 0)
      by_prefix = &k;
  }
  return by_prefix;
}

bool Lower(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool LabelNameChar(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// A stats name: lower-case letters, digits and underscores, a letter
// first. After "norv_registry_" it is then a valid metric name.
bool StatsName(const StringBase& name) {
  if (name.Len() == 0 || !(name.uChar(0) >= 'a' && name.uChar(0) <= 'z'))
    return false;
  for (unsigned i = 0; i < name.Len(); i++)
    if (!Lower(name.uChar(i))) return false;
  return true;
}

// Digits with at most one "." between them, after an optional "-".
bool Decimal(const StringBase& value) {
  unsigned start = value.Len() > 0 && value.Char(0) == '-' ? 1 : 0;
  if (value.Len() == start) return false;
  unsigned dots = 0;
  for (unsigned i = start; i < value.Len(); i++) {
    char c = value.Char(i);
    if (c >= '0' && c <= '9') continue;
    if (c != '.' || ++dots > 1 || i == start || i + 1 == value.Len())
      return false;
  }
  return true;
}

// Whether `labels` is a label set of the format, braces included:
// {name="value",...}, the value's backslashes escaping the next byte and
// no newline in it, no name twice, none reserved ("__...").
bool LabelSet(const StringBase& labels) {
  const unsigned char* p = labels.TouChars();
  unsigned n = labels.Len(), i = 1;
  if (n < 2 || p[0] != '{' || p[n - 1] != '}') return false;
  std::vector<ConstString> names;
  while (i < n - 1) {
    unsigned start = i;
    while (i < n && LabelNameChar(p[i], i == start)) i++;
    ConstString name(p + start, i - start);
    if (name.Len() == 0 || (name.Len() >= 2 && p[start] == '_' &&
                            p[start + 1] == '_'))
      return false;
    for (const ConstString& seen : names)
      if (seen == name) return false;
    names.push_back(name);
    if (i + 1 >= n || p[i] != '=' || p[i + 1] != '"') return false;
    for (i += 2; i < n - 1 && p[i] != '"'; i++) {
      if (p[i] == '\n') return false;
      if (p[i] == '\\') i++;
    }
    if (i >= n - 1) return false;  // no closing quote before the brace
    i++;
    if (i == n - 1) break;
    if (p[i] != ',' || i + 1 == n - 1) return false;  // a trailing comma too
    i++;
  }
  return !names.empty();
}

// A label value with the format's escapes: backslash, quote, newline.
void AppendEscaped(String& out, const StringBase& value) {
  for (unsigned i = 0; i < value.Len(); i++) {
    char c = value.Char(i);
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += static_cast<unsigned char>(c);
  }
}

// One family: the lines before its samples, and the samples.
struct Family {
  String name;      // the metric name, "_total" included
  String head;      // its HELP and TYPE lines
  String samples;
  std::vector<String> series;  // the label sets of its samples
};

Family& FamilyOf(std::vector<Family>& families, const StringBase& name) {
  const Known* k = Find(name);
  String metric(prefix);
  metric += name;
  bool counter = k != nullptr && k->counter;
  if (counter && !metric.EndsWith(ConstString("_total"))) metric += "_total";
  for (Family& f : families)
    if (f.name == metric) return f;
  families.push_back(Family());
  Family& f = families.back();
  f.name = metric;
  f.head = "# HELP " + metric + " ";
  if (k == nullptr) {
    f.head += "The stats line ";
    f.head += name;
    f.head += ".";
  } else {
    f.head += k->help;
    size_t n = strlen(k->name);
    if (k->name[n - 1] == '_') {
      f.head += ConstString(name.TouChars() + n,
                            name.Len() - static_cast<unsigned>(n));
      f.head += ".";
    }
  }
  f.head += "\n# TYPE " + metric + (counter ? " counter\n" : " gauge\n");
  return f;
}

void AddSample(std::vector<Family>& families, const StringBase& name,
               const StringBase& labels, const StringBase& value) {
  Family& f = FamilyOf(families, name);
  for (const String& seen : f.series)
    if (seen == labels) return;
  f.series.push_back(String(labels));
  f.samples += f.name;
  f.samples += labels;
  f.samples += ' ';
  f.samples += value;
  f.samples += '\n';
}

}  // namespace

String PrometheusText(const StringBase& stats) {
  std::vector<Family> families;
  ConstString rest(stats), line;
  while (rest.ChopLine(line) == 0) {
    unsigned blank = line.Find(' ');
    if (blank == StringBase::NOT_FOUND) continue;
    ConstString name(line.TouChars(), blank), labels;
    ConstString value(line.TouChars() + blank + 1, line.Len() - blank - 1);
    if (name == "version") {
      String info("{version=\"");
      AppendEscaped(info, value);
      info += "\"}";
      AddSample(families, ConstString("info"), info, ConstString("1"));
      continue;
    }
    unsigned brace = name.Find('{');
    if (brace != StringBase::NOT_FOUND) {
      labels = ConstString(name.TouChars() + brace, name.Len() - brace);
      name = ConstString(name.TouChars(), brace);
      if (!LabelSet(labels)) continue;
    }
    if (!StatsName(name) || !Decimal(value)) continue;
    AddSample(families, name, labels, value);
  }
  String out;
  for (const Family& f : families) {
    out += f.head;
    out += f.samples;
  }
  return out;
}
