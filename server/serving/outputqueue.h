#ifndef SERVER_OUTPUTQUEUE_H
#define SERVER_OUTPUTQUEUE_H

#include "ntypes/socket.h"
#include "ntypes/string.h"

// The bytes a connection streams to its peer beyond a single answer: a
// replica's dump and update lines, and any other stream of lines that
// follows a peer for as long as it stays. Appends go to the end, Send takes
// from the front as far as a non-blocking socket takes it at once.
//
// The bytes live in chunks of at most chunk_bytes, and a chunk is freed as
// soon as the last of its bytes has left: a queue that a slow peer drains
// holds no more than what still waits, and a drained queue holds nothing.
// Appending copies; the queue owns its chunks alone.
class OutputQueue {
 public:
  static const unsigned chunk_bytes = 256u << 10;

  OutputQueue();
  ~OutputQueue();

  // Queues a copy of text behind what waits.
  void Append(const StringBase& text);
  // Writes from the front until the socket takes no more or the queue is
  // empty. Answers the bytes sent (0 when the socket was full), or -1 when
  // the socket failed; what was not sent stays queued.
  long Send(Socket& socket);
  // Frees every chunk.
  void Clear();

  // Bytes waiting.
  unsigned long Pending() const { return pending; }
  Boolean Empty() const { return pending == 0; }

 private:
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  struct Chunk {
    String bytes;
    unsigned sent;  // bytes at the front that have left
    Chunk* next;
  };
  void DropFirst();

  Chunk* first;
  Chunk* last;
  unsigned long pending;
};

#endif
