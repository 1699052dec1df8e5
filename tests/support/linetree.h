#ifndef TESTS_SUPPORT_LINETREE_H
#define TESTS_SUPPORT_LINETREE_H

// A model of the registry's tree built from the lines of the replication
// format ("branch", "add", "set", "del", "access"), as a program that
// watches a subtree keeps it: a snapshot from "export" or "watch", then the
// change lines that follow, each applied in order. Tests compare the model
// with a later export of the daemon, line for line, so that a change that
// was lost, repeated or sent out of order shows as a difference.

#include <map>
#include <string>
#include <vector>

namespace norvtest {

class LineTree {
 public:
  // Applies one line (without its newline). False, with the reason in
  // *why, when it does not apply: a line out of form, a "branch" or "add"
  // whose parent the model lacks or whose key is of the other kind, a
  // "set", "del" or "access" of a key the model lacks. The watched key
  // (`top`, see below) needs no parent.
  bool Apply(const std::string& line, std::string* why = nullptr);
  // Applies every line of text; false at the first that does not apply.
  bool ApplyAll(const std::string& text, std::string* why = nullptr);

  // The model as export lines: keys in the order of an export (byte order
  // of the full keys is the export's order, since "!" sorts before every
  // byte a name may hold), each access list right after its node.
  std::string Render() const;

  // The key of the subtree that the model holds, whose parents it never
  // sees; empty for the whole tree.
  std::string top;

  struct Entry {
    bool branch = true;
    std::string type;    // a value's type name
    std::string value;   // a value's base64
    std::string access;  // the names as the "access" line has them
  };
  std::map<std::string, Entry> nodes;
};

// The body of an export or watch answer: the first line must be "1 N";
// the N lines after it, each with its newline, go to *lines. False when
// the answer is not of that form.
bool SplitExport(const std::string& answer, std::string* lines);

}  // namespace norvtest

#endif
