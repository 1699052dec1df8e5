#include "ntypes/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "ntypes/fatal.h"
#include "ntypes/iomultiplexer.h"
#include "ntypes/ioworker.h"
#include "ntypes/ntime.h"

// One lookup. It lives until c-ares has called back for its last question,
// also when its time ran out before: c-ares cannot drop one question, and
// its callback still holds the record. `answered` says that the listener
// has heard of it, so that a late answer is only thrown away.
struct Resolver::Lookup {
  Resolver* resolver;
  IPAddr address;
  long long deadline;  // Time::MonotonicMs() by which the listener hears of it
  String name;         // the reverse answer, while its addresses are asked
  Boolean answered;
};

// Hands one socket's readiness to c-ares.
class Resolver::SocketWorker : public IOWorker {
 public:
  SocketWorker(Resolver* owner, int fd) : owner(owner), fd(fd), watched(0) {}
  void Read() override {
    if (owner->channel != nullptr)
      ares_process_fd(owner->channel, fd, ARES_SOCKET_BAD);
  }
  void Write() override {
    if (owner->channel != nullptr)
      ares_process_fd(owner->channel, ARES_SOCKET_BAD, fd);
  }

  Resolver* owner;
  int fd;
  Boolean watched;  // registered with the multiplexer now
};

Resolver::Resolver(IOMultiplexer* mux, Listener* listener)
    : mux(mux), listener(listener), channel(nullptr), channel_made(0) {
  ASSERT(mux != nullptr && listener != nullptr, "resolver");
}

Resolver::~Resolver() {
  DropChannel();
  for (Lookup* lookup : lookups) delete lookup;
  for (SocketWorker* worker : workers) {
    if (worker == nullptr) continue;
    if (worker->watched) {
      mux->Register(worker->fd, IOMultiplexer::event_read, nullptr);
      mux->Register(worker->fd, IOMultiplexer::event_write, nullptr);
    }
    delete worker;
  }
}

int Resolver::SetServer(const char* text) {
  if (ParseServer(text, server) == 0) return 0;
  errno = EINVAL;
  return -1;
}

int Resolver::ParseServer(const char* text, String& server) {
  ConstString location(text != nullptr ? text : ""), rest(location), host;
  rest.ChopLine(host, ':');
  String address(host);
  long port = 53;
  if (location.Find(':') != StringBase::NOT_FOUND) {
    port = rest.Len() > 0 && rest.Len() <= 5 ? 0 : -1;
    for (unsigned i = 0; port >= 0 && i < rest.Len(); i++) {
      char c = rest.ToChars()[i];
      port = c >= '0' && c <= '9' ? port * 10 + (c - '0') : -1;
    }
  }
  struct in_addr parsed;
  if (inet_pton(AF_INET, address.Chars(), &parsed) != 1 || port < 1 ||
      port > 65535)
    return -1;
  server = address;
  server += ":";
  server.AppendInt(static_cast<int>(port), 0, ' ');
  return 0;
}

int Resolver::Start(IPAddr address) {
  // Reverse lookups are made for IPv4 addresses only.
  if (address.IsV6()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  for (Lookup* lookup : lookups)
    if (!lookup->answered && lookup->address == address) return 0;
  if (lookups.size() >= max_lookups) {
    errno = EAGAIN;
    return -1;
  }
  if (channel != nullptr && lookups.empty() &&
      Time::Elapsed(channel_made, Time::MonotonicSeconds()) > channel_seconds)
    DropChannel();
  if (channel == nullptr && MakeChannel() < 0) {
    errno = EIO;
    return -1;
  }
  Lookup* lookup =
      new Lookup{this, address, Time::MonotonicMs() + lookup_ms, String(), 0};
  lookups.push_back(lookup);
  unsigned word = address.GetShort();
  // May answer at once (an address that /etc/hosts names), and lookup is
  // gone then.
  ares_gethostbyaddr(channel, &word, sizeof word, AF_INET, ReverseAnswered,
                     lookup);
  return 0;
}

int Resolver::NextTimeout() {
  if (lookups.empty()) return -1;
  long long now = Time::MonotonicMs();
  long long wait = -1;
  for (Lookup* lookup : lookups) {
    if (lookup->answered) continue;
    long long left = lookup->deadline > now ? lookup->deadline - now : 0;
    if (wait < 0 || left < wait) wait = left;
  }
  struct timeval due;
  if (channel != nullptr && ares_timeout(channel, nullptr, &due) != nullptr) {
    // Rounded up: a wait that ends just before the retry is due would only
    // bring the loop back for nothing.
    long long left = static_cast<long long>(due.tv_sec) * 1000 +
                     (due.tv_usec + 999) / 1000;
    if (wait < 0 || left < wait) wait = left;
  }
  return static_cast<int>(wait);
}

void Resolver::ProcessTimeouts() {
  if (channel != nullptr)
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  // Every lookup past its time is marked before the listener hears of any,
  // so that whatever the listener does cannot pull a record from under
  // this walk.
  long long now = Time::MonotonicMs();
  std::vector<IPAddr> ended;
  for (Lookup* lookup : lookups) {
    if (lookup->answered || lookup->deadline > now) continue;
    lookup->answered = 1;
    ended.push_back(lookup->address);
  }
  for (IPAddr address : ended) listener->Resolved(address, address.GetLong(), 0);
}

int Resolver::MakeChannel() {
  static Boolean library_ready = 0;
  if (!library_ready) {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return -1;
    library_ready = 1;
  }
  struct ares_options options;
  memset(&options, 0, sizeof options);
  // A name from a reverse zone is whole: searching it under the local
  // domains would confirm some other name.
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = try_ms;
  options.tries = tries;
  options.sock_state_cb = SocketState;
  options.sock_state_cb_data = this;
  int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
  ares_channel made;
  if (ares_init_options(&made, &options, mask) != ARES_SUCCESS) return -1;
  ares_set_socket_configure_callback(made, ConfigureSocket, this);
  if (server.Len() > 0 &&
      ares_set_servers_ports_csv(made, server.Chars()) != ARES_SUCCESS) {
    ares_destroy(made);
    return -1;
  }
  channel = made;
  channel_made = Time::MonotonicSeconds();
  return 0;
}

// c-ares calls back every question with ARES_EDESTRUCTION and reports its
// sockets closed, so the records and registrations go with it.
void Resolver::DropChannel() {
  if (channel == nullptr) return;
  ares_channel going = channel;
  channel = nullptr;
  ares_destroy(going);
}

void Resolver::Answer(Lookup* lookup, const String& name, Boolean confirmed) {
  lookup->answered = 1;
  listener->Resolved(lookup->address, name, confirmed);
}

void Resolver::Forget(Lookup* lookup) {
  for (size_t i = 0; i < lookups.size(); i++) {
    if (lookups[i] != lookup) continue;
    lookups[i] = lookups.back();
    lookups.pop_back();
    break;
  }
  delete lookup;
}

void Resolver::WatchSocket(int fd, Boolean readable, Boolean writable) {
  if (fd < 0) return;
  size_t slot = static_cast<size_t>(fd);
  if (slot >= workers.size()) workers.resize(slot + 1, nullptr);
  if (workers[slot] == nullptr) workers[slot] = new SocketWorker(this, fd);
  SocketWorker* worker = workers[slot];
  mux->Register(fd, IOMultiplexer::event_read, readable ? worker : nullptr);
  mux->Register(fd, IOMultiplexer::event_write, writable ? worker : nullptr);
  worker->watched = readable || writable;
}

void Resolver::SocketState(void* data, int fd, int readable, int writable) {
  static_cast<Resolver*>(data)->WatchSocket(fd, readable != 0, writable != 0);
}

// Every other descriptor of the daemon closes at an exec (the restart after
// a fault relies on it); c-ares makes its sockets without the flag.
int Resolver::ConfigureSocket(int fd, int, void*) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

void Resolver::ReverseAnswered(void* arg, int status, int, struct hostent* host) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  Resolver* self = lookup->resolver;
  if (status == ARES_EDESTRUCTION || lookup->answered) {
    self->Forget(lookup);
    return;
  }
  if (status != ARES_SUCCESS || host == nullptr || host->h_name == nullptr ||
      host->h_name[0] == 0) {
    self->Answer(lookup, lookup->address.GetLong(), 0);
    self->Forget(lookup);
    return;
  }
  lookup->name = host->h_name;
  lookup->name.LowerCase();
  ares_gethostbyname(self->channel, lookup->name.Chars(), AF_INET,
                     ForwardAnswered, lookup);
}

void Resolver::ForwardAnswered(void* arg, int status, int, struct hostent* host) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  Resolver* self = lookup->resolver;
  if (status == ARES_EDESTRUCTION || lookup->answered) {
    self->Forget(lookup);
    return;
  }
  Boolean confirmed = 0;
  if (status == ARES_SUCCESS && host != nullptr &&
      host->h_addrtype == AF_INET &&
      host->h_length == static_cast<int>(sizeof(unsigned))) {
    unsigned word = lookup->address.GetShort();
    for (char** a = host->h_addr_list; *a != nullptr; a++)
      if (memcmp(*a, &word, sizeof word) == 0) confirmed = 1;
  }
  self->Answer(lookup, confirmed ? lookup->name : lookup->address.GetLong(),
               confirmed);
  self->Forget(lookup);
}
