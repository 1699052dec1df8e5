#include "server/serving/outputqueue.h"

// A chunk's text and its terminating 0 fit a buffer of chunk_bytes.
static const unsigned fill = OutputQueue::chunk_bytes - 16;

OutputQueue::OutputQueue() : first(nullptr), last(nullptr), pending(0) {}

OutputQueue::~OutputQueue() { Clear(); }

// Short lines fill the last chunk up to chunk_bytes, so that a stream of
// update lines costs one allocation per chunk and one write per chunk, not
// one of each per line.
void OutputQueue::Append(const StringBase& text) {
  const unsigned char* p = text.TouChars();
  unsigned left = text.Len();
  pending += left;
  while (left > 0) {
    if (last == nullptr || last->bytes.Len() >= fill) {
      Chunk* c = new Chunk;
      c->sent = 0;
      c->next = nullptr;
      if (last != nullptr)
        last->next = c;
      else
        first = c;
      last = c;
    }
    unsigned room = fill - last->bytes.Len();
    unsigned n = left < room ? left : room;
    last->bytes.AppendData(p, n);
    p += n;
    left -= n;
  }
}

long OutputQueue::Send(Socket& socket) {
  long total = 0;
  while (first != nullptr) {
    unsigned size = first->bytes.Len() - first->sent;
    int sent = socket.Write(first->bytes.TouChars() + first->sent, size);
    if (sent < 0) return -1;
    total += sent;
    pending -= static_cast<unsigned>(sent);
    first->sent += static_cast<unsigned>(sent);
    if (first->sent < first->bytes.Len()) break;
    DropFirst();
  }
  return total;
}

void OutputQueue::DropFirst() {
  Chunk* c = first;
  first = c->next;
  if (first == nullptr) last = nullptr;
  delete c;
}

void OutputQueue::Clear() {
  while (first != nullptr) DropFirst();
  pending = 0;
}
