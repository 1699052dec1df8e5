// Any bytes as the daemon's answers to the client library.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/clientcache.h"
#include "proto/changeline.h"
#include "client/registry.h"
#include "fuzz/fuzzcheck.h"
#include "fuzz/targets.h"

namespace {

const char target[] = "answers";

// A listening socket on the loopback, made for each input; the client
// library is pointed at it.
int listener = -1;

void Listen() {
  if (listener >= 0) return;
  // Every answer ends with the peer gone; a request written then must fail
  // like any other write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) <
          0 ||
      listen(listener, 8) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0)
    FuzzFail(target, "no listening socket on the loopback");
  Registry::SetRegistry(LOCALHOST, ntohs(address.sin_port));
}

// The peer's side: what the daemon would have sent, all of it at once, then
// the end of the stream. It takes whatever requests come and never reads
// them, which a small input's requests fit into.
int Answer(const unsigned char* data, size_t size) {
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) FuzzFail(target, "accept failed");
  fcntl(peer, F_SETFL, O_NONBLOCK);
  while (size > 0) {
    ssize_t n = write(peer, data, size);
    if (n <= 0) break;  // the rest does not fit; the client sees less
    data += n;
    size -= static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
  return peer;
}

// Throws away the requests that reached the peer, so that a long series of
// them never fills the connection and blocks the client's write.
void Drain(int peer) {
  char buffer[4096];
  while (read(peer, buffer, sizeof buffer) > 0) {
  }
}

// Once its one connection is taken, the listener goes: a client that
// reconnects (after a failed write, or an answer cut off before its first
// byte) is refused at once rather than left waiting for an answer nobody
// will send, and no later input can take its connection for its own.
void StopListening() {
  close(listener);
  listener = -1;
}

const ConstString user("admin"), password("pw");

// One client operation, named by a letter.
void Operate(Registry& reg, char op) {
  String value, name;
  Registry::RegType type;
  int rc = 0;
  switch (op) {
    case 'g':
      rc = reg.Get(ConstString("conf!a"), value, &type);
      break;
    case 'G':
      rc = reg.Get(ConstString("conf!a"), value, nullptr);
      break;
    case 'a':
      rc = reg.GetAccess(ConstString("conf"), value);
      break;
    case 'v':
      rc = reg.Validate(user, password);
      break;
    case 's':
      rc = reg.Set(ConstString("conf!a"), ConstString("x"), user, password);
      break;
    case 'S':
      rc = reg.SetAccess(ConstString("conf"), ConstString("ops"), user,
                         password);
      break;
    case 'd':
      rc = reg.Delete(ConstString("conf!a"), user, password);
      break;
    case 'D':
      rc = reg.Display(ConstString("conf"), value);
      break;
    case 'l':
      for (int i = 0; i < 64 && rc == 0; i++)
        rc = reg.List(ConstString("conf"), i, name, nullptr);
      break;
    case 'A':
      rc = reg.Add(ConstString("conf!x!y"), ConstString("v"), user, password,
                   Registry::encrypted, 1 /* makeparents */);
      break;
    case 'B':
      rc = reg.AddBranch(ConstString("conf!x!y"), user, password, 1);
      break;
    case 'r':
      rc = reg.Rename(ConstString("conf!a"), ConstString("b"), user, password);
      break;
    case 'c':
      rc = reg.Copy(ConstString("conf"), ConstString("copy"), user, password);
      break;
    case 'p':
      rc = reg.GetPath(ConstString("conf!paths!logs"), value);
      break;
    default:
      return;
  }
  if (rc != 0 && rc != -1)
    FuzzFail(target, std::string("operation ") + op + " answered " +
                         std::to_string(rc));
}

// Lines of the export format as the client cache applies them: each line
// that parses must render to a line that parses to the same, and the cache
// must survive whatever order of lines it is given.
void Cache(const unsigned char* data, size_t size) {
  ClientCache cache(ConstString("conf"));
  ConstString rest(data, static_cast<unsigned>(size)), text;
  ChangeLine line, again;
  while (rest.ChopLine(text, '\n') == 0) {
    if (line.Parse(text) < 0) continue;
    String rendered;
    line.Render(rendered);
    rendered.Drop(1);
    if (again.Parse(rendered) < 0 || again.kind != line.kind ||
        again.key != line.key || again.value != line.value ||
        again.names != line.names ||
        (line.kind == ChangeLine::add && again.type != line.type))
      FuzzFail(target, "a parsed export line does not render to itself");
    cache.Apply(line);
  }
  Registry reg;
  String value, name, out;
  cache.Get(ConstString("conf!a"), value, reg);
  cache.Get(ConstString("conf!a!b"), value, reg);
  int listed = 0;
  for (int i = 0; i < 64 && listed == 0; i++)
    listed = cache.List(ConstString("conf"), i, name, nullptr, reg);
  if (cache.root != nullptr) cache.root->Print(out, 0);
}

}  // namespace

// The first line names the operations, a letter each (see Operate; "C"
// also applies the answers as export lines to a cache); the rest is what
// the daemon answers them.
int FuzzClientAnswers(const unsigned char* data, size_t size) {
  Listen();
  ConstString input(data, static_cast<unsigned>(size)), ops;
  input.ChopLine(ops, '\n');
  if (ops.Len() > 16) ops.SubString(ops, 0, 15);

  int peer;
  {
    Registry reg;
    if (reg.Connect() < 0)
      FuzzFail(target, "cannot connect to the loopback peer");
    peer = Answer(input.TouChars(), input.Len());
    StopListening();
    for (unsigned i = 0; i < ops.Len(); i++) {
      if (ops.Char(i) == 'C')
        Cache(input.TouChars(), input.Len());
      else
        Operate(reg, ops.Char(i));
      Drain(peer);
    }
  }
  close(peer);
  return 0;
}
