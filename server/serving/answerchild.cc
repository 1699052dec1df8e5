#include "server/serving/answerchild.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntypes/process.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "server/watch/exportrender.h"
#include "server/daemon/mainloop.h"

namespace {

// How much a child yields the processor to the daemon (nice(1)'s scale).
const int child_niceness = 10;

// Writes all of data to the non-blocking socket fd, waiting for room at
// most stall_ms at a time. Answers 0, or -1 with `why` set.
int SendAll(int fd, const unsigned char* data, size_t n, int stall_ms,
            String& why) {
  while (n > 0) {
    ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put > 0) {
      data += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd room = {fd, POLLOUT, 0};
      int ready = poll(&room, 1, stall_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        why = "the client took nothing for ";
        why.AppendInt(stall_ms / 1000, 0, ' ');
        why += " seconds";
        return -1;
      }
      if (ready < 0) {
        why = String("cannot wait for the client: ") + nerror(errno);
        return -1;
      }
      continue;
    }
    why = String("the client went away: ") + nerror(errno);
    return -1;
  }
  return 0;
}

// Tells the daemon how the child ended, and ends it.
[[noreturn]] void Report(int pipe, const String& said) {
  ssize_t ignored = write(pipe, said.Chars(), said.Len());
  (void)ignored;
  _exit(0);
}

// The refusal of an answer past the bound on renderings.
[[noreturn]] void SendTooLarge(int fd, int stall_ms, int pipe) {
  String code, why;
  code.AppendInt(result_invalid_key, 0, ' ');
  String said = "=" + code;
  code += '\n';
  if (SendAll(fd, code.TouChars(), code.Len(), stall_ms, why) < 0)
    said = "-" + why;
  Report(pipe, said);
}

// The child's whole work for an export: the answer to the socket a piece
// at a time, the outcome to the pipe.
[[noreturn]] void WriteExport(Node* n, const StringBase& key, Boolean admin,
                              uint64_t revision, unsigned max_render, int fd,
                              int stall_ms, int pipe) {
  unsigned long lines, bytes;
  ExportRender::Measure(n, key, admin, ~0ul, lines, bytes);
  if (bytes > max_render) SendTooLarge(fd, stall_ms, pipe);
  String piece = ExportRender::Head(lines, revision), why;
  ExportRender render(n, key, admin);
  int more = 1;
  while (more) {
    more = render.Next(piece, AnswerChild::piece_bytes);
    if (SendAll(fd, piece.TouChars(), piece.Len(), stall_ms, why) < 0)
      Report(pipe, "-" + why);
    piece.Left(0);
  }
  String said("+");
  said.AppendInt(static_cast<int>(render.Lines()), 0, ' ');
  Report(pipe, said);
}

// ... and for an answer rendered whole.
[[noreturn]] void WriteWhole(AnswerChild::WholeAnswer render, Node* n,
                             const Node* aux, int fd, int stall_ms,
                             int pipe) {
  String answer, why;
  int lines = render(n, aux, answer);
  if (lines < 0) SendTooLarge(fd, stall_ms, pipe);
  if (SendAll(fd, answer.TouChars(), answer.Len(), stall_ms, why) < 0)
    Report(pipe, "-" + why);
  String said("+");
  said.AppendInt(lines, 0, ' ');
  Report(pipe, said);
}

int StallMs(unsigned stall_seconds) {
  return stall_seconds > 2000000 ? 2000000000
                                 : static_cast<int>(stall_seconds) * 1000;
}

}  // namespace

// The daemon's end of a relaying child's socket pair: what arrives goes to
// the owner, as much as it takes.
class AnswerChild::Relay : public IOWorker {
 public:
  Relay(AnswerChild* c, int descriptor, Relayed g, void* o)
      : child(c), fd(descriptor), give(g), owner(o), reading(0), at_end(0) {
    Resume();
  }
  ~Relay() override {
    Pause();
    close(fd);
  }

  // At most a few pieces a readiness, so that one answer leaves the other
  // clients their turn.
  void Read() override {
    unsigned char buffer[64 << 10];
    for (int pieces = 0; pieces < 4; pieces++) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (!give(owner, buffer, static_cast<unsigned>(n))) {
          Pause();
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The end: the child has closed its end, and everything it wrote
      // has been relayed.
      Pause();
      at_end = 1;
      child->RelayEnded();  // may delete the child, and this with it
      return;
    }
  }

  void Pause() {
    if (reading) mx->Register(fd, IOMultiplexer::event_read, nullptr);
    reading = 0;
  }
  void Resume() {
    if (!reading && !at_end) mx->Register(fd, IOMultiplexer::event_read, this);
    reading = !at_end;
  }

  AnswerChild* child;
  int fd;
  Relayed give;
  void* owner;
  Boolean reading;
  Boolean at_end;
};

AnswerChild::AnswerChild(int p, int s, Done d, void* o)
    : pipe(p), socket(s), done_function(d), owner(o), done(0), ended(0),
      relay(nullptr) {
  mx->Register(pipe, IOMultiplexer::event_read, this);
}

AnswerChild::~AnswerChild() {
  if (!ended) mx->Register(pipe, IOMultiplexer::event_read, nullptr);
  close(pipe);
  // A child still writing stops at its next write: nobody is to read what
  // it sends now.
  if (!done) shutdown(socket, SHUT_RDWR);
  delete relay;
}

void AnswerChild::ResumeRelay() {
  if (relay != nullptr) relay->Resume();
}

template <class Writer>
AnswerChild* AnswerChild::Fork(int fd, unsigned stall_seconds, Done done,
                               void* owner, Relayed relayed, Writer write) {
  int pair[2] = {-1, -1};
  if (relayed != nullptr) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   pair) < 0)
      return nullptr;
    fd = pair[1];
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) {
    int reason = errno;
    if (relayed != nullptr) {
      close(pair[0]);
      close(pair[1]);
    }
    errno = reason;
    return nullptr;
  }
  int keep[2] = {fd, ends[1]};
  pid_t pid = ProcessForkHelper(keep, 2);
  if (pid < 0) {
    int reason = errno;
    close(ends[0]);
    close(ends[1]);
    if (relayed != nullptr) {
      close(pair[0]);
      close(pair[1]);
    }
    errno = reason;
    return nullptr;
  }
  if (pid == 0) {
    // Background work: the loop, which answers everyone else, comes first
    // for the processor.
    if (setpriority(PRIO_PROCESS, 0, child_niceness) < 0) {
      // Running at the daemon's own priority is still correct.
    }
    write(fd, StallMs(stall_seconds), ends[1]);
  }
  close(ends[1]);
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  if (relayed == nullptr) return new AnswerChild(ends[0], fd, done, owner);
  close(pair[1]);
  AnswerChild* child = new AnswerChild(ends[0], pair[0], done, owner);
  child->relay = new Relay(child, pair[0], relayed, owner);
  return child;
}

AnswerChild* AnswerChild::StartExport(Node* n, const StringBase& key,
                                      Boolean admin, uint64_t revision,
                                      unsigned max_render,
                                      int fd,
                                      unsigned stall_seconds, Done done,
                                      void* owner, Relayed relay) {
  return Fork(fd, stall_seconds, done, owner, relay,
              [&](int socket, int stall_ms, int pipe) {
                WriteExport(n, key, admin, revision, max_render, socket,
                            stall_ms, pipe);
              });
}

AnswerChild* AnswerChild::StartWhole(WholeAnswer render, Node* n,
                                     const Node* aux, int fd,
                                     unsigned stall_seconds, Done done,
                                     void* owner, Relayed relay) {
  return Fork(fd, stall_seconds, done, owner, relay,
              [&](int socket, int stall_ms, int pipe) {
                WriteWhole(render, n, aux, socket, stall_ms, pipe);
              });
}

void AnswerChild::Read() {
  char text[256];
  for (;;) {
    ssize_t n = read(pipe, text, sizeof text);
    if (n > 0) {
      if (said.Len() < 4096)
        said.AppendData(reinterpret_cast<unsigned char*>(text),
                        static_cast<unsigned>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the end of the pipe, or a pipe that failed: the child is gone
  }
  ended = 1;
  mx->Register(pipe, IOMultiplexer::event_read, nullptr);
  // A relayed answer is out once its last byte is; a child that gave up
  // ends the connection, whatever is still on its way.
  Boolean gave_up = said.Len() == 0 || said.Char(0) == '-';
  if (relay == nullptr || relay->at_end || gave_up) Finish();
}

void AnswerChild::RelayEnded() {
  if (ended) Finish();
}

void AnswerChild::Finish() {
  done = 1;
  int outcome = answer_failed;
  String why;
  if (said.Len() > 0 && (said.Char(0) == '+' || said.Char(0) == '=')) {
    outcome = said.Char(0) == '+' ? answer_sent : answer_refused;
    why = said;
    why.Skip(1);
  } else if (said.Len() > 1) {
    why = said;
    why.Skip(1);
  } else {
    why = "its process ended without finishing";
  }
  done_function(owner, outcome, why);  // may delete this worker
}
