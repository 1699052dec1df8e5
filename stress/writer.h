#ifndef STRESS_WRITER_H
#define STRESS_WRITER_H

// A writer that remembers what the daemon acknowledged, for the crash loops.
//
// Each writer owns one subtree, dynamic!c<id>, of branches b<n> that hold
// text values v<n>, and changes it over its own connection as fast as the
// daemon answers: adds, sets, deletions of values and of whole branches,
// new branches and renames. Its model is the subtree as the acknowledged
// changes left it. The one request that was in flight when the daemon died
// is pending: it may have reached the database or not, but never in part,
// not even a deletion or a rename of a whole branch. After a restart, Check
// reads the subtree back and accepts it only when it is the model, with the
// pending change either absent or applied; it then adopts what it read, so
// that the next round starts from the daemon's state.
//
// Run and Check run on one thread at a time; the writers of one round each
// run on a thread of their own.

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "stress/stress.h"
#include "tests/support/lineclient.h"

namespace norvstress {

class Writer {
 public:
  // A branch's values by name.
  typedef std::map<std::string, std::string> Values;
  // The subtree: branches by name.
  typedef std::map<std::string, Values> Tree;

  Writer(int id, unsigned seed)
      : root("dynamic!c" + std::to_string(id)), rng(seed) {}

  const std::string root;
  // Requests acknowledged over the writer's life.
  long acknowledged = 0;
  // The first thing that went wrong, "" while all is well.
  std::string failure;

  // Creates the writer's own branch; true when it exists afterwards.
  bool Prepare(int port) {
    norvtest::LineClient c;
    if (!c.Connect(port)) return Fail("cannot connect");
    std::string answer = c.Request("addbr - - " + root);
    if (answer != "1" && answer != "4") return Fail("addbr " + root + ": " + answer);
    return true;
  }

  // Changes the subtree until the connection ends. When `killed` is set
  // the end is expected; otherwise it is a failure. At most `limit`
  // requests (0 for no bound).
  void Run(int port, const std::atomic<bool>& killed, long limit = 0) {
    norvtest::LineClient c;
    if (!c.Connect(port)) {
      if (!killed) Fail("cannot connect");
      return;
    }
    for (long n = 0; (limit == 0 || n < limit) && failure.empty(); n++) {
      Choose();
      std::string answer = c.Request(pending.request, 20000);
      if (answer == norvtest::LineClient::kClosed ||
          answer == norvtest::LineClient::kTimeout) {
        if (!killed) Fail(pending.request.substr(0, 80) + ": " + answer);
        return;  // stays pending: Check decides
      }
      if (answer != "1") {
        Fail(pending.request.substr(0, 80) + ": answered " + answer);
        return;
      }
      Apply(pending, model);
      pending = Change();
      acknowledged++;
    }
  }

  // Reads the subtree back over a fresh connection and compares (see
  // above). True when it matches; otherwise `failure` says how.
  bool Check(int port) {
    norvtest::LineClient c;
    if (!c.Connect(port)) return Fail("cannot connect to check");
    Tree actual;
    if (!Read(c, actual)) return false;
    Tree after = model;
    Apply(pending, after);
    if (actual != model && actual != after)
      return Fail("subtree differs: daemon holds " + Show(actual) +
                  "\nacknowledged " + Show(model) + "\npending " +
                  pending.request.substr(0, 120));
    model = actual;
    pending = Change();
    return true;
  }

  // The nodes of the model, branches and values.
  size_t Size() const {
    size_t n = 0;
    for (const auto& b : model) n += 1 + b.second.size();
    return n;
  }

  // Keys that the pending change touches (with everything below them).
  std::set<std::string> PendingKeys() const {
    std::set<std::string> keys;
    if (pending.kind == Change::none) return keys;
    keys.insert(Key(pending.branch, pending.name));
    if (pending.kind == Change::rename) keys.insert(Key(pending.branch, pending.to));
    if (pending.kind == Change::renbr) keys.insert(Key(pending.to));
    return keys;
  }

 private:
  struct Change {
    enum Kind { none, add, set, del, addbr, delbr, rename, renbr } kind = none;
    std::string branch, name, to, value;
    std::string request;
  };

  bool Fail(const std::string& why) {
    if (failure.empty()) failure = root + ": " + why;
    return false;
  }

  std::string Key(const std::string& branch, const std::string& name = "") const {
    return root + "!" + branch + (name.empty() ? "" : "!" + name);
  }

  std::string NewName(char prefix) {
    return prefix + std::to_string(counter++);
  }

  std::string NewValue() {
    std::uniform_int_distribution<int> pick(0, 99);
    size_t size = pick(rng) < 4 ? 40000 + pick(rng) * 100 : 1 + pick(rng);
    std::string v = "v" + std::to_string(counter) + "-";
    while (v.size() < size) v += static_cast<char>('a' + pick(rng) % 26);
    return v;
  }

  // A random branch of the model, or "" when there is none; `full` asks for
  // one that holds at least one value.
  std::string SomeBranch(bool full) {
    std::vector<std::string> names;
    for (const auto& b : model)
      if (!full || !b.second.empty()) names.push_back(b.first);
    if (names.empty()) return "";
    return names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)];
  }

  std::string SomeValue(const std::string& branch) {
    const Values& values = model[branch];
    auto it = values.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
    return it->first;
  }

  // Picks the next change, keeping the subtree to a few hundred values so
  // that a check stays quick however many rounds run.
  void Choose() {
    size_t values = Size() - model.size();
    int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    Change c;
    std::string full = SomeBranch(true);
    if (model.empty() || (roll < 8 && model.size() < 25)) {
      c.kind = Change::addbr;
      c.branch = NewName('b');
      c.request = "addbr - - " + Key(c.branch);
    } else if (roll < 12 && model.size() > 3) {
      c.kind = Change::delbr;
      c.branch = SomeBranch(false);
      c.request = "del - - " + Key(c.branch);
    } else if (roll < 16 && !full.empty()) {
      c.kind = Change::renbr;
      c.branch = full;
      c.to = NewName('b');
      c.request = "rename - - " + Key(c.branch) + " " + c.to;
    } else if (full.empty() || (roll < 45 && values < 300)) {
      c.kind = Change::add;
      c.branch = SomeBranch(false);
      c.name = NewName('v');
      c.value = NewValue();
      c.request = "add - - text " + Key(c.branch, c.name) + " " + B64(c.value);
    } else if (roll < 80) {
      c.kind = Change::set;
      c.branch = full;
      c.name = SomeValue(full);
      c.value = NewValue();
      c.request = "set - - " + Key(c.branch, c.name) + " " + B64(c.value);
    } else if (roll < 90) {
      c.kind = Change::rename;
      c.branch = full;
      c.name = SomeValue(full);
      c.to = NewName('v');
      c.request = "rename - - " + Key(c.branch, c.name) + " " + c.to;
    } else {
      c.kind = Change::del;
      c.branch = full;
      c.name = SomeValue(full);
      c.request = "del - - " + Key(c.branch, c.name);
    }
    pending = c;
  }

  static void Apply(const Change& c, Tree& tree) {
    switch (c.kind) {
      case Change::none: break;
      case Change::add:
      case Change::set: tree[c.branch][c.name] = c.value; break;
      case Change::del: tree[c.branch].erase(c.name); break;
      case Change::addbr: tree[c.branch]; break;
      case Change::delbr: tree.erase(c.branch); break;
      case Change::rename: {
        Values& values = tree[c.branch];
        values[c.to] = values[c.name];
        values.erase(c.name);
        break;
      }
      case Change::renbr: {
        Values values = tree[c.branch];
        tree.erase(c.branch);
        tree[c.to] = values;
        break;
      }
    }
  }

  // The names of a list answer, branches and values apart. False when the
  // answer is not a well-formed list.
  bool List(norvtest::LineClient& c, const std::string& key,
            std::vector<std::string>& branches, std::vector<std::string>& values) {
    std::string body = c.RequestBody("list " + key, 20000);
    std::istringstream lines(body);
    std::string first, line;
    std::getline(lines, first);
    if (first.compare(0, 2, "1 ") != 0) return Fail("list " + key + ": " + first);
    long count = std::stol(first.substr(2));
    long seen = 0;
    while (std::getline(lines, line)) {
      seen++;
      if (line.compare(0, 2, "B ") == 0) branches.push_back(line.substr(2));
      else if (line.compare(0, 2, "N ") == 0) values.push_back(line.substr(2));
      else return Fail("list " + key + ": line " + line);
    }
    if (seen != count) return Fail("list " + key + ": short answer " + first);
    return true;
  }

  bool Read(norvtest::LineClient& c, Tree& out) {
    std::vector<std::string> branches, stray;
    if (!List(c, root, branches, stray)) return false;
    if (!stray.empty()) return Fail("a value directly below the root: " + stray[0]);
    for (const std::string& b : branches) {
      std::vector<std::string> sub, values;
      if (!List(c, Key(b), sub, values)) return false;
      if (!sub.empty()) return Fail("a branch below " + b + ": " + sub[0]);
      Values& into = out[b];
      for (const std::string& v : values) {
        std::string answer = c.Request("get " + Key(b, v), 20000);
        if (answer.compare(0, 8, "1  text ") != 0)
          return Fail("get " + Key(b, v) + ": " + answer.substr(0, 80));
        String raw(answer.data() + 8, answer.size() - 8);
        raw.PemDecode();
        into[v] = std::string(raw.Chars(), raw.Len());
      }
    }
    return true;
  }

  static std::string Show(const Tree& tree) {
    std::string out;
    for (const auto& b : tree) {
      out += b.first + "{";
      for (const auto& v : b.second)
        out += v.first + "=" + std::to_string(v.second.size()) + "b ";
      out += "} ";
    }
    return out;
  }

  std::mt19937 rng;
  long counter = 0;
  Tree model;
  Change pending;
};

}  // namespace norvstress

#endif
