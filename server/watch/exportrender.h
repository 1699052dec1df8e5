#ifndef SERVER_EXPORTRENDER_H
#define SERVER_EXPORTRENDER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "server/tree/node.h"

// The lines of the export of one subtree (proto/slaveproto.h), rendered a
// piece at a time: every node after its parent, siblings in the order of
// their names, so that an export loaded elsewhere and exported again gives
// the same lines. The subtree's own node has a line unless it is the root
// (whose key is empty). Without `admin`, nothing below the users' branch.
//
// The answer announces its count of lines before the lines, so Measure
// walks the subtree first without rendering anything; Next then renders
// bounded pieces, and whoever sends them needs to hold no more than one
// piece. The render keeps pointers into the tree between pieces: the tree
// must not change until the last piece is out, which holds in the process
// that renders an image of the tree (server/serving/answerchild.h) and within one
// request of the daemon.
class ExportRender {
 public:
  // Renders the subtree of n, whose full key is `key`.
  ExportRender(Node* n, const StringBase& key, Boolean admin);

  // Counts the lines and bytes of the whole export in tree order, which
  // needs no sorting. Answers 0, or -1 once more than `most_nodes` nodes
  // were visited (the counts are then those of the part seen).
  static int Measure(Node* n, const StringBase& key, Boolean admin,
                     unsigned long most_nodes, unsigned long& lines,
                     unsigned long& bytes);

  // Appends whole lines to out until it has grown by at least `piece`
  // bytes or the export is complete. Answers 1 while lines remain, 0 once
  // the last one is out.
  int Next(String& out, unsigned long piece);

  // The lines rendered so far.
  unsigned long Lines() const { return lines; }

  // The first line of an export or a watch: "1 N REV\n", the count of the
  // lines that follow and the revision of the tree they show. A reader of
  // the first two words alone reads it as it read "1 N".
  static String Head(unsigned long lines, uint64_t revision);

 private:
  struct Frame {
    std::vector<Node*> kids;
    size_t next;
    unsigned keylen;  // the bytes of `path` that are the kids' prefix
  };
  void Open(Node* branch);
  void NodeLines(const Node* c, String& out);

  Boolean admin;
  String path;
  std::vector<Frame> frames;
  Node* first;  // the subtree's own node, while its line is due; else null
  unsigned long lines;
};

#endif
