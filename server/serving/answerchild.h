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
// A connection that encrypts what it sends (TLS) cannot share its socket:
// the child's writes would bypass the connection's state. Its child writes
// to one end of a socket pair instead, and the daemon relays what arrives
// to the owner (Relayed), which sends it as any answer, a little at a
// time: the owner says when it holds enough, and ResumeRelay takes more
// once it has sent that. The outcome then comes after the last byte
// relayed.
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
  // How a relaying owner takes the next bytes of the answer: it answers 0
  // once it holds enough for now, and relaying stops until ResumeRelay.
  typedef Boolean (*Relayed)(void* owner, const unsigned char* data,
                             unsigned size);

  // Forks a child that writes "1 N REV" (REV: `revision`, that of the
  // tree at the fork), a newline and the N lines of the export of node n (full key `key`, empty for the root; see
  // server/watch/exportrender.h) to the socket `fd`, or "3" when the lines would
  // pass max_render bytes (the served tree's bound). With `relay`, the
  // child writes to a socket pair instead of fd, and the bytes reach the
  // owner through relay. Answers the worker,
  // registered with mx, or null (errno set) when no pipe or no process
  // could be had.
  static AnswerChild* StartExport(Node* n, const StringBase& key,
                                  Boolean admin, uint64_t revision,
                                  unsigned max_render, int fd,
                                  unsigned stall_seconds, Done done,
                                  void* owner, Relayed relay = nullptr);
  // What a child renders in one piece: the whole answer to `answer`, the
  // count line first; the count of lines after it, or -1 when the answer
  // would pass the served tree's max_render. `aux` is whatever the
  // function needs besides the node.
  typedef int (*WholeAnswer)(Node* n, const Node* aux, String& answer);
  // Forks a child that writes the answer `render` makes of n to the socket
  // `fd`, or "3" for -1. Otherwise as StartExport.
  static AnswerChild* StartWhole(WholeAnswer render, Node* n, const Node* aux,
                                 int fd, unsigned stall_seconds, Done done,
                                 void* owner, Relayed relay = nullptr);
  ~AnswerChild() override;

  // The pipe is readable: gathers the child's word, and at the end of the
  // pipe (and of the relay, if any) tells the owner.
  void Read() override;

  // Whether the answer reaches the owner through Relayed.
  Boolean Relays() const { return relay != nullptr; }
  // The owner has sent what it held: relaying goes on.
  void ResumeRelay();

  // The bytes of one piece that the child renders and writes at a time.
  static constexpr unsigned long piece_bytes = 256ul << 10;

 private:
  AnswerChild(int pipe, int socket, Done done, void* owner);
  // Forks; in the child, runs write(fd, stall in ms, pipe), which never
  // returns. With `relay`, fd is the child's end of a new socket pair.
  template <class Writer>
  static AnswerChild* Fork(int fd, unsigned stall_seconds, Done done,
                           void* owner, Relayed relay, Writer write);
  // The daemon's end of the socket pair of a relaying child.
  class Relay;
  void RelayEnded();
  void Finish();
  AnswerChild(const AnswerChild&) = delete;
  AnswerChild& operator=(const AnswerChild&) = delete;

  int pipe;     // read end; the child holds the write end
  int socket;   // the client's, not owned; the relay's end when relaying
  Done done_function;
  void* owner;
  String said;
  Boolean done;
  Boolean ended;  // the pipe's end has come
  Relay* relay;   // null unless relaying
};

#endif
