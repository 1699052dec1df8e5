#ifndef SERVER_ANSWERCHILD_H
#define SERVER_ANSWERCHILD_H

#include <sys/types.h>

#include "ntypes/boolean.h"
#include "ntypes/ioworker.h"
#include "ntypes/string.h"
#include "server/tree/node.h"

// A large answer written by a helper process straight to its client's
// socket, so that rendering and sending it holds no other client.
//
// The daemon serves every client from one loop, and an export of a million
// keys takes seconds to render and longer to send to a slow reader. So the
// loop forks (ProcessForkHelper, ntypes/process.h): the child holds the
// image of the tree at the fork, one consistent moment that later changes
// in the daemon do not touch (the kernel copies the pages the daemon writes
// to), renders the answer a piece at a time and writes each piece to the
// socket, which it shares with the daemon. The daemon meanwhile neither
// reads from nor writes to that socket; a watch's changes after the moment
// of the fork wait in its queue until the child is done, so the snapshot
// and the changes meet without a gap or an overlap.
//
// The child tells the daemon how it ended on a pipe, which the daemon's
// multiplexer watches (this worker): "+" and the count of lines sent, "="
// and the result code it answered instead (an export past the served
// tree's max_render), or "-" and why it gave up (the client went away, or
// took nothing for `stall_seconds`). The end of the pipe is the end of the
// child; a child that dies without a word counts as failed. The child's
// memory (the pages the daemon changed since, and one piece of the answer)
// is freed when it ends: a client that does not read holds it for
// `stall_seconds` at most.
//
// The owner hears the outcome once, through the function it gave, and
// deletes the worker there or later. Deleting it before the child is done
// stops the child: the socket is shut down, so the child's next write
// fails.
class AnswerChild : public IOWorker {
 public:
  enum outcome {
    answer_sent = 0,      // `said` is the count of lines
    answer_refused = 1,   // `said` is the result code answered
    answer_failed = 2,    // `said` is why; the connection must end
  };
  // How the owner hears the outcome: called with the `owner` it gave.
  typedef void (*Done)(void* owner, int outcome, const String& said);

  // Forks a child that writes "1 N", a newline and the N lines of the
  // export of node n (full key `key`, empty for the root; see
  // server/watch/exportrender.h) to the socket `fd`, or "3" when the lines would
  // pass max_render bytes (the served tree's bound). Answers the worker,
  // registered with mx, or null (errno set) when no pipe or no process
  // could be had.
  static AnswerChild* StartExport(Node* n, const StringBase& key,
                                  Boolean admin, unsigned max_render, int fd,
                                  unsigned stall_seconds, Done done,
                                  void* owner);
  // What a child renders in one piece: the whole answer to `answer`, the
  // count line first; the count of lines after it, or -1 when the answer
  // would pass the served tree's max_render. `aux` is whatever the
  // function needs besides the node.
  typedef int (*WholeAnswer)(Node* n, const Node* aux, String& answer);
  // Forks a child that writes the answer `render` makes of n to the socket
  // `fd`, or "3" for -1. Otherwise as StartExport.
  static AnswerChild* StartWhole(WholeAnswer render, Node* n, const Node* aux,
                                 int fd, unsigned stall_seconds, Done done,
                                 void* owner);
  ~AnswerChild() override;

  // The pipe is readable: gathers the child's word, and at the end of the
  // pipe tells the owner.
  void Read() override;

  // The bytes of one piece that the child renders and writes at a time.
  static constexpr unsigned long piece_bytes = 256ul << 10;

 private:
  AnswerChild(int pipe, int socket, Done done, void* owner);
  // Forks; in the child, runs write(fd, stall in ms, pipe), which never
  // returns.
  template <class Writer>
  static AnswerChild* Fork(int fd, unsigned stall_seconds, Done done,
                           void* owner, Writer write);
  AnswerChild(const AnswerChild&) = delete;
  AnswerChild& operator=(const AnswerChild&) = delete;

  int pipe;     // read end; the child holds the write end
  int socket;   // the client's, not owned
  Done done_function;
  void* owner;
  String said;
  Boolean done;
};

#endif
