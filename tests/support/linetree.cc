/*
 * Replays replication lines into a map sorted by full key and prints that map back as export
 * lines. Apply parses a line, checks it against the nodes held so far and then changes them; a
 * refused line leaves the map untouched. ApplyAll stops at the first refusal, with the earlier
 * lines still applied. SplitExport checks an answer's count line and yields the text that ApplyAll
 * takes.
 */
#include "tests/support/linetree.h"

#include <sstream>

namespace norvtest {

namespace {

// "a!b!c" gives "a!b", and a key without "!" gives the empty string.
std::string ParentOf(const std::string& key) {
  size_t last = key.rfind('!');
  return last == std::string::npos ? std::string() : key.substr(0, last);
}

bool Fail(std::string* why, const std::string& reason,
          const std::string& line) {
  if (why != nullptr) *why = reason + ": " + line;
  return false;
}

}  // namespace

bool LineTree::Apply(const std::string& line, std::string* why) {
  std::istringstream words(line);
  std::string command, key;
  words >> command;
  Entry entry;
  if (command == "add") {
    entry.branch = false;
    words >> entry.type;
  }
  words >> key;
  if (key.empty()) return Fail(why, "no key", line);
  std::string rest;
  std::getline(words, rest);
  // Only the separating blank goes. In "add s a!b eA==" the type is "s", the key "a!b" and the
  // value "eA==".
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  auto found = nodes.find(key);
  if (command == "branch" || command == "add") {
    std::string parent = ParentOf(key);
    bool top_level = key == top || parent.empty();
    if (!top_level) {
      auto p = nodes.find(parent);
      if (p == nodes.end() || !p->second.branch)
        return Fail(why, "no parent branch", line);
    }
    if (found != nodes.end()) {
      // entry.branch is true unless the command was "add", so this compares the two kinds.
      if (found->second.branch != entry.branch)
        return Fail(why, "of the other kind", line);
      // The stored type and access list stay as they were; a repeated "branch" changes nothing.
      if (command == "add") found->second.value = rest;  // a set
      return true;
    }
    entry.value = rest;
    nodes[key] = entry;
    return true;
  }
  if (found == nodes.end()) return Fail(why, "no such key", line);
  if (command == "set") {
    if (found->second.branch) return Fail(why, "a branch", line);
    found->second.value = rest;
    return true;
  }
  if (command == "access") {
    found->second.access = rest;
    return true;
  }
  if (command == "del") {
    // The quote is the byte right after "!", so deleting "a!b" takes "a!b" and "a!b!c" but leaves
    // "a!bc".
    auto end = nodes.lower_bound(key + "\"");  // past "key!..."
    nodes.erase(found, end);
    return true;
  }
  return Fail(why, "unknown line", line);
}

bool LineTree::ApplyAll(const std::string& text, std::string* why) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!Apply(line, why)) return false;
  return true;
}

std::string LineTree::Render() const {
  std::string out;
  for (const auto& [key, e] : nodes) {
    if (e.branch)
      out += "branch " + key + "\n";
    else
      out += "add " + e.type + " " + key + " " + e.value + "\n";
    if (!e.access.empty()) out += "access " + key + " " + e.access + "\n";
  }
  return out;
}

bool SplitExport(const std::string& answer, std::string* lines) {
  size_t newline = answer.find('\n');
  if (answer.compare(0, 2, "1 ") != 0 || newline == std::string::npos)
    return false;
  long count = std::stol(answer.substr(2, newline - 2));
  std::string body = answer.substr(newline + 1);
  long seen = 0;
  for (char c : body) seen += c == '\n';
  // "1 2" must be followed by exactly two newlines, the last one ending the text, so a cut-off
  // answer is refused and *lines stays unchanged.
  if (seen != count || (!body.empty() && body.back() != '\n')) return false;
  *lines = body;
  return true;
}

}  // namespace norvtest
