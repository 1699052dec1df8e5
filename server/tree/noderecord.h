#ifndef SERVER_NODERECORD_H
#define SERVER_NODERECORD_H

#include "ntypes/string.h"
#include "server/tree/node.h"

// The node record: what the tree stores under a node's full key, and what
// the registry store reads back at start-up. Text of words separated by
// single blanks, without a newline:
//
//   1. the kind mark, "-" for a value or "+" for a branch, and a blank;
//   2. the access field: the base64 of the access names joined by single
//      blanks, or "=" when the node has no names; then a blank;
//   3. a value only: its type number in decimal and a blank;
//   4. a value only: the base64 of its bytes (nothing for an empty value).
//
// So a branch without access list is "+ = " (ending in a blank), and a
// "boolean" holding "yes" without access list is "- = 3 eWVz". Records hold
// no key: a subtree that moves keeps its records as they are.

const char node_mark_value = '-';
const char node_mark_branch = '+';
const char node_no_access = '=';

// Sets `out` to the record of `node`.
void MakeNodeRecord(const Node& node, String& out);

// The parts of a record as the registry store's loader needs them.
struct NodeRecord {
  Node::kinds kind;
  Node::types type;  // text for a branch
  String access;     // the access names joined by blanks; empty for none
  String value;      // the decoded bytes; empty for a branch
};

// Splits a record into its parts; this is how the registry store reads its
// database. A first word other than "+" (none at all included) is read as a
// value, whose type is the number at the front of the third word
// (StringBase::ToInt: "03" and "3x" read as 3, a word without digits as 0,
// "integer"). Missing words read as empty. Returns 0, or -1 for a value
// whose type number is not one of Node::types: such a record stays in the
// file but the tree could not show it.
int ParseNodeRecord(const StringBase& record, NodeRecord& out);

#endif
