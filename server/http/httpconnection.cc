#include "server/http/httpconnection.h"

#include <sys/socket.h>

#include "ntypes/conststring.h"
#include "server/daemon/mainloop.h"
#include "server/http/httplistener.h"
#include "server/http/httpmessage.h"
#include "server/http/httppages.h"
#include "server/serving/connectionlimits.h"

HttpConnection::HttpConnection(Socket* socket, HttpListener* listener,
                               long long due)
    : sock(socket), owner(listener), deadline(due), answered(0),
      writing(0) {
  connection_census.Opened(sock->address);
  sock->NonBlock();
  mx->Register(sock->GetFD(), IOMultiplexer::event_read, this);
}

HttpConnection::~HttpConnection() {
  int fd = sock->GetFD();
  if (fd >= 0) {
    mx->Register(fd, IOMultiplexer::event_read, nullptr);
    mx->Register(fd, IOMultiplexer::event_write, nullptr);
  }
  connection_census.Closed(sock->address);
  delete sock;
  owner->Ended(this);
}

void HttpConnection::Read() {
  if (answered) {
    Drain();
    return;
  }
  unsigned before = input.Len();
  if (sock->ReadString(input, static_cast<int>(head_limit + 1 - before)) < 0) {
    delete this;  // the client's end, or a failed socket, before the head
    return;
  }
  if (input.Len() == before) return;
  unsigned head = HttpHeadLength(input);
  if (head == 0 || head > head_limit) {
    if (input.Len() > head_limit) delete this;
    return;
  }
  Answer(head);
}

void HttpConnection::Write() { Send(); }

void HttpConnection::Answer(unsigned head) {
  HttpRequest request;
  HttpAnswer answer;
  Boolean body = 1;
  if (ParseHttpRequest(ConstString(input.TouChars(), head), request) < 0) {
    answer.status = 400;
    answer.body = "not an HTTP/1.x request\n";
  } else {
    request.local = (!sock->address.IsV6() && sock->address.Octet(0) == 127) ||
                    sock->address == LOCALHOST6;
    AnswerHttpRequest(request, answer);
    body = request.method != "HEAD";
  }
  output = RenderHttpAnswer(answer, body);
  answered = 1;
  input.Left(0);
  Send();
}

// The answer fits the socket's buffer at once but for a client that has
// left a full window; what remains goes on write readiness.
void HttpConnection::Send() {
  int n = sock->Write(output);
  if (n < 0) {
    delete this;
    return;
  }
  output.Skip(static_cast<unsigned>(n));
  Boolean more = output.Len() > 0;
  if (more != writing) {
    mx->Register(sock->GetFD(), IOMultiplexer::event_write,
                 more ? this : nullptr);
    writing = more;
  }
  // The client reads to the end of the stream, which says the answer is
  // whole; its own end then ends this connection (Drain).
  if (!more) shutdown(sock->GetFD(), SHUT_WR);
}

void HttpConnection::Drain() {
  unsigned char scrap[4096];
  for (int reads = 0; reads < 4; reads++) {
    int n = sock->Read(scrap, sizeof scrap);
    if (n < 0) {
      delete this;
      return;
    }
    if (n == 0) return;
  }
}
