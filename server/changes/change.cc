/*
 * Turns one applied stream line into a Change that carries the line itself, and renders changes
 * that carry none from their key and node.
 */
#include "server/changes/change.h"

#include "proto/changeline.h"
#include "server/tree/node.h"

int Change::OfLine(const StringBase& line, Change& out) {
  unsigned n = line.Len();
  // Only the parsed body loses the newline; the line that Render later appends still has it.
  if (n > 0 && line.uChar(n - 1) == '\n') n--;
  ConstString body(line.TouChars(), n), command, key;
  if (ChangeLine::KeyOf(body, command, key) != 0) return -1;
  Op op;
  if (command == "set")
    op = set;
  else if (command == "access")
    op = access;
  else if (command == "del")
    op = removed;
  else
    op = made;  // "add", "branch"
  // The node stays null because Render uses lines first; line must outlive out, which keeps its
  // address.
  out = Change{op, key, nullptr, &line};
  return 0;
}

void Change::AppendLines(String& out) const {
  switch (op) {
    case set:
      ChangeLine::AppendValue(out, ChangeLine::set, 0, key, node->Value());
      return;
    case access: {
      String names;
      node->StreamAccessNames(names);
      ChangeLine::AppendAccess(out, key, names);
      return;
    }
    case made:
      node->AppendLines(out, key);
      return;
    case removed:
      ChangeLine::AppendDel(out, key);
      return;
    case moved:
      return;  // RenderMoved
  }
}

// The plain function pointer and context carry Render's templated callable here, so the header
// needs no definition of Node.
void Change::RenderMoved(String& out, unsigned long piece_bytes,
                         void (*full)(void*), void* context) const {
  node->SavePieces(out, key, piece_bytes, [&]() { full(context); });
}
