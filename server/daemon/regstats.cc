/*
 * Collects the daemon's counters and renders them as the answer to "stats". Request, Synced and
 * Snapshot add to the one shared `regstats` as events happen, while fields such as the client
 * count and the replica link are only read here. Render builds the lines first, counting them as
 * it goes, and puts that count in front at the end. Start has to run before the first Render, or
 * the uptime is measured from the monotonic clock's own origin.
 */
#include "server/daemon/regstats.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "proto/regproto.h"
#include "proto/version.h"
#include "server/tree/node.h"

RegStats regstats;

namespace {

// The commands counted, in their slots; "other" takes the slot after them.
const char* const counted[] = {
    regcmd::get,       regcmd::set,       regcmd::del,      regcmd::add,
    regcmd::addbr,     regcmd::list,      regcmd::display,  regcmd::rename,
    regcmd::setaccess, regcmd::getaccess, regcmd::validate, regcmd::slave,
    regcmd::stats,     regcmd::ping,      regcmd::replicate,
};
// Also the index of the "other" slot: 15 words take slots 0 to 14, and slot 15 is left for the
// rest.
const int counted_count = sizeof counted / sizeof counted[0];
static_assert(counted_count < RegStats::command_slots, "a slot for other");

// The refusals by the names of their codes.
const struct {
  int code;
  const char* name;
} refusal_names[] = {
    {result_not_found, "not_found"},
    {result_invalid_key, "invalid_key"},
    {result_exists, "exists"},
    {result_type_check, "type_check"},
    {result_access_denied, "access_denied"},
    {result_read_only, "read_only"},
    {result_invalid_request, "invalid_request"},
};

// Adds one line and counts it, so that text and count cannot drift apart. A value takes up to 20
// digits, which leaves 105 characters for the name; a longer one would lose the newline.
void Line(String& out, int& lines, const char* name,
          unsigned long long value) {
  char text[128];
  snprintf(text, sizeof text, "%s %llu\n", name, value);
  out += text;
  lines++;
}

// Bytes of memory in use: the resident set of the process.
unsigned long long ResidentBytes() {
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  // The first two fields of statm, both in pages: with pages of 4096 bytes, 2500 resident pages
  // make 10240000. An unreadable file gives 0.
  unsigned long long size = 0, resident = 0;
  int got = fscanf(statm, "%llu %llu", &size, &resident);
  fclose(statm);
  if (got != 2) return 0;
  return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

}  // namespace

double RegStats::Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void RegStats::Start() { started = Now(); }

// With disconnected_since 1000, `now` 1030 gives 30, and 990, a clock set back, gives 0.
long long RegStats::ReplicaLink::Lag(long long now) const {
  if (connected || now <= disconnected_since) return 0;
  return now - disconnected_since;
}

void RegStats::Request(const StringBase& word, int result) {
  // Stays at the last slot unless a command word matches.
  int slot = counted_count;
  for (int i = 0; i < counted_count; i++)
    if (word == counted[i]) slot = i;
  requests[slot]++;
  // The range keeps the index inside the ten slots; other results count as requests only.
  if (result >= 2 && result <= 9) refusals[result]++;
}

// `since` must come from Now(): both ends are then monotonic, and a change of the wall clock does
// not distort the sum.
void RegStats::Synced(double since) {
  syncs++;
  sync_seconds += Now() - since;
}

void RegStats::Snapshot(double seconds, Boolean good) {
  if (good)
    snapshots++;
  else
    snapshot_failures++;
  // Set for a failed snapshot too.
  snapshot_last_seconds = seconds;
}

String RegStats::Render(const Node* root, uint64_t revision,
                        const String& database, int replicas,
                        const String& per_replica,
                        int per_replica_lines,
                        unsigned long watchers) const {
  String body;
  // Whatever goes into `body` without Line must raise this by hand, since a client reads as many
  // lines as the first line announces.
  int lines = 0;
  body += "version " NORV_VERSION "\n";
  lines++;
  Line(body, lines, "uptime_seconds",
       static_cast<unsigned long long>(Now() - started));
  // Without a tree both stay 0, and their lines are still written.
  unsigned long long values = 0, branches = 0;
  if (root != nullptr) root->CountBelow(values, branches);
  Line(body, lines, "keys", values);
  Line(body, lines, "branches", branches);
  Line(body, lines, "revision", static_cast<unsigned long long>(revision));
  Line(body, lines, "clients_connected", static_cast<unsigned long long>(clients));
  Line(body, lines, "replicas", static_cast<unsigned long long>(replicas));
  // Copied in unchecked: the caller's line count must match the text, and each line must end in a
  // newline.
  body += per_replica;
  lines += per_replica_lines;
  Line(body, lines, "sync_timeouts", sync_timeouts);
  Line(body, lines, "watchers", static_cast<unsigned long long>(watchers));
  Line(body, lines, "large_answers_running", large_answers_running);
  Line(body, lines, "large_answers_waiting", large_answers_waiting);
  unsigned long long total = 0;
  // Up to and including counted_count, so that "other" is in the total and the total equals the
  // sum of the lines after it.
  for (int i = 0; i <= counted_count; i++) total += requests[i];
  Line(body, lines, "requests_total", total);
  for (int i = 0; i <= counted_count; i++) {
    String name("requests_");
    name += i < counted_count ? counted[i] : "other";
    Line(body, lines, name.Chars(), requests[i]);
  }
  for (const auto& r : refusal_names) {
    String name("refusals_");
    name += r.name;
    Line(body, lines, name.Chars(), refusals[r.code]);
  }
  Line(body, lines, "database_syncs", syncs);
  // Line takes whole numbers only, so the fractional seconds are formatted here and counted by
  // hand.
  char seconds[64];
  snprintf(seconds, sizeof seconds, "database_sync_seconds %.6f\n",
           sync_seconds);
  body += seconds;
  lines++;
  struct stat file;
  unsigned long long bytes = 0;
  // No path, or a file that cannot be examined, reports 0 bytes.
  if (database.Len() > 0 && stat(database.Chars(), &file) == 0)
    bytes = static_cast<unsigned long long>(file.st_size);
  Line(body, lines, "database_file_bytes", bytes);
  Line(body, lines, "journal_bytes", journal_bytes);
  Line(body, lines, "snapshots", snapshots);
  Line(body, lines, "snapshot_failures", snapshot_failures);
  Line(body, lines, "snapshot_running", snapshot_running ? 1 : 0);
  snprintf(seconds, sizeof seconds, "snapshot_last_seconds %.3f\n",
           snapshot_last_seconds);
  body += seconds;
  lines++;
  Line(body, lines, "memory_resident_bytes", ResidentBytes());
  if (link.replica) {
    Line(body, lines, "replica_connected", link.connected ? 1 : 0);
    Line(body, lines, "replica_lines_applied", link.lines_applied);
    Line(body, lines, "replica_last_applied",
         static_cast<unsigned long long>(link.last_applied));
    // The field may still hold the time of an earlier break, so a connected link reports 0
    // instead.
    Line(body, lines, "replica_disconnected_since",
         link.connected ? 0
                        : static_cast<unsigned long long>(
                              link.disconnected_since));
    Line(body, lines, "replica_connect_failures", link.connect_failures);
    Line(body, lines, "replica_downloads", link.downloads);
    Line(body, lines, "replica_resumes", link.resumes);
    // Wall-clock time, unlike the uptime, because disconnected_since is in seconds since the
    // epoch.
    Line(body, lines, "replica_lag_seconds",
         static_cast<unsigned long long>(
             link.Lag(static_cast<long long>(time(nullptr)))));
  }

  // N leaves out this first line: without per-replica lines it is 44, and 52 with the eight lines
  // of a replica's link.
  String answer("1 ");
  answer.AppendInt(lines, 0, ' ');
  answer += '\n';
  answer += body;
  return answer;
}
