/*
 * Answers DNS questions from a fixed list of records in two settings that share Answer.
 * RunWithNameServer forks a child with private namespaces, where a grandchild serves port 53 while
 * the body runs, and the body's text returns through a pipe. LocalNameServer serves from a thread
 * of the calling process until a byte arrives on its stop pipe. In the child the order matters:
 * namespaces first, then the files over /etc, the loopback interface, the bound socket and last
 * the server.
 */
#include "tests/support/nameserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/daemon.h"

namespace norvtest {

const char kNoNamespaces[] = "<no namespaces>";

namespace {

const int kTypeA = 1;
const int kTypePtr = 12;

// Other types give 0, so such a record makes its name exist but matches no A or PTR question.
int TypeNumber(const char* type) {
  return strcmp(type, "A") == 0 ? kTypeA : strcmp(type, "PTR") == 0 ? kTypePtr : 0;
}

void Put16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// A name in DNS wire form: length-prefixed labels and a zero byte.
std::string WireName(const char* name) {
  std::string out;
  const char* p = name;
  // "host.example" becomes 4, host, 7, example and the closing zero: 14 bytes. A dot at the end
  // adds no empty label.
  while (*p) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
    out += static_cast<char>(len);
    out.append(p, len);
    p += len;
    if (*p == '.') p++;
  }
  out += '\0';
  return out;
}

// The answer to one query, or "" for a message that is not a query we can
// read. Names the records hold answer with their records of the asked
// type (possibly none); other names do not exist.
std::string Answer(const std::vector<NameRecord>& records,
                   const unsigned char* query, size_t size) {
  if (size < 12 || (query[2] & 0x80) != 0) return "";
  size_t at = 12;
  std::string name;
  while (at < size && query[at] != 0) {
    size_t len = query[at++];
    // The limit of 63 also turns away compression pointers, whose top two bits are set. The size
    // check must precede the append, which would otherwise read past the datagram.
    if (len > 63 || at + len > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query + at), len);
    at += len;
  }
  // The loop may have stopped for want of bytes; the zero byte, type and class need five more.
  if (at + 5 > size) return "";
  at++;  // the root label
  unsigned type = query[at] << 8 | query[at + 1];
  size_t question_end = at + 4;

  bool known = false;
  std::string answers;
  unsigned count = 0;
  for (const NameRecord& r : records) {
    if (strcasecmp(r.name, name.c_str()) != 0) continue;
    // Set before the types are compared: a PTR question for a name with only an A record gets an
    // empty answer, not NXDOMAIN.
    known = true;
    if (static_cast<unsigned>(TypeNumber(r.type)) != type) continue;
    std::string data;
    if (type == kTypeA) {
      struct in_addr address;
      if (inet_aton(r.data, &address) == 0) continue;
      data.assign(reinterpret_cast<const char*>(&address), 4);
    } else {
      data = WireName(r.data);
    }
    // A compression pointer to offset 12, right behind the header; it holds because the reply puts
    // its copy of the question there.
    Put16(answers, 0xc00c);  // the name of the question
    Put16(answers, type);
    Put16(answers, 1);  // IN
    Put16(answers, 0);
    Put16(answers, 60);  // TTL
    Put16(answers, static_cast<unsigned>(data.size()));
    answers += data;
    count++;
  }

  std::string out;
  out.append(reinterpret_cast<const char*>(query), 2);  // the id
  out += static_cast<char>(0x84 | (query[2] & 0x01));   // QR, AA, RD
  out += static_cast<char>(0x80 | (known ? 0 : 3));     // RA, NXDOMAIN
  Put16(out, 1);
  Put16(out, count);
  Put16(out, 0);
  Put16(out, 0);
  // Only the question is copied, without anything the query carried behind it. For "host.example"
  // that is 14 + 4 bytes, so the answers start at offset 30.
  out.append(reinterpret_cast<const char*>(query + 12), question_end - 12);
  return out + answers;
}

void Serve(int fd, const std::vector<NameRecord>& records) {
  for (;;) {
    unsigned char query[512];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    ssize_t got = recvfrom(fd, query, sizeof query, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (got < 0) continue;
    std::string reply = Answer(records, query, static_cast<size_t>(got));
    if (reply.empty()) continue;
    sendto(fd, reply.data(), reply.size(), 0,
           reinterpret_cast<sockaddr*>(&from), fromlen);
  }
}

// Covers target by a bind mount, leaving the file beneath unchanged. The target must exist
// already, and the caller must have left the shared mount table first.
bool BindFile(const std::string& path, const std::string& contents,
              const char* target) {
  return WriteFile(path, contents) &&
         mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that the write adds to them; if the read fails, nothing is
  // written.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

int BindServer() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The child: its own world, the server in a grandchild, then the body.
std::string InChild(const std::string& scratch,
                    const std::vector<NameRecord>& records,
                    const std::function<std::string()>& body) {
  // A new mount namespace can still share its mounts with the old one; making the whole tree
  // private keeps the binds below from spreading back.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoNamespaces;
  const char hostname[] = "norvtest";
  if (sethostname(hostname, sizeof hostname - 1) != 0 ||
      !BindFile(scratch + "/hosts", "", "/etc/hosts") ||
      !BindFile(scratch + "/nsswitch.conf", "hosts: dns\n",
                "/etc/nsswitch.conf") ||
      !BindFile(scratch + "/resolv.conf",
                "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n",
                "/etc/resolv.conf"))
    return "<error: cannot lay out /etc>";
  if (!LoopbackUp()) return "<error: no loopback>";
  // Bound before the fork, so a query the body sends before the server first runs waits in the
  // socket.
  int fd = BindServer();
  if (fd < 0) return "<error: cannot bind 127.0.0.1:53>";
  pid_t server = fork();
  if (server < 0) return "<error: fork>";
  if (server == 0) {
    // Should the child die before its kill below, the server goes with it. It sets its own alarm
    // because fork does not pass on a pending one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(30);
    Serve(fd, records);
    _exit(0);
  }
  close(fd);
  std::string out = body();
  // The server inherited the write end of the parent's pipe too, so the parent's read sees the end
  // only once the server is gone.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return out;
}

}  // namespace

std::string RunWithNameServer(const std::vector<NameRecord>& records,
                              const std::function<std::string()>& body) {
  const char* tmp = getenv("TMPDIR");
  std::string scratch =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/nameserver.XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr) return "<error: no scratch directory>";
  int ends[2];
  if (pipe(ends) != 0) {
    RemoveTree(scratch);
    return "<error: pipe>";
  }
  pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    alarm(20);
    std::string out = InChild(scratch, records, body);
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(ends[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent held this end open, its read loop would never reach end of file.
  close(ends[1]);
  std::string answer;
  if (child < 0) {
    answer = "<error: fork>";
  } else {
    char buffer[512];
    ssize_t got;
    // Read to the end before waiting: a text larger than the pipe's buffer would otherwise block
    // the child in write and the parent in waitpid.
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    // The status shown is the raw wait value: _exit(2) appears as 512. Text received before the
    // failure is kept in front.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      answer += "<error: the child ended with status " +
                std::to_string(status) + ">";
  }
  close(ends[0]);
  RemoveTree(scratch);
  return answer;
}

LocalNameServer::LocalNameServer(const std::vector<NameRecord>& records,
                                 bool silent)
    : records(records), silent(silent) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || pipe2(stop, O_CLOEXEC) != 0) return;
  struct sockaddr_in bound;
  memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  // Port 0, left by the memset, lets the kernel choose; getsockname then puts the chosen port into
  // bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return;
  address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  server = std::thread([this] { Serve(); });
}

LocalNameServer::~LocalNameServer() {
  if (server.joinable()) {
    char byte = 0;
    ssize_t ignored = write(stop[1], &byte, 1);
    (void)ignored;
    server.join();
  }
  // Closed only after the join, since the thread polls these descriptors. After a failed setup,
  // those never opened are still -1.
  for (int end : {fd, stop[0], stop[1]})
    if (end >= 0) close(end);
}

void LocalNameServer::Serve() {
  for (;;) {
    struct pollfd watched[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    unsigned char query[512];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    // A datagram can be discarded after poll reported it; a blocking read would then hang and miss
    // the stop byte.
    ssize_t got = recvfrom(fd, query, sizeof query, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (got < 0) continue;
    // Counted before the silent test and before parsing, so unanswered and unreadable datagrams
    // count as well.
    queries++;
    if (silent) continue;
    std::string reply = Answer(records, query, static_cast<size_t>(got));
    if (reply.empty()) continue;
    sendto(fd, reply.data(), reply.size(), 0,
           reinterpret_cast<sockaddr*>(&from), fromlen);
  }
}

}  // namespace norvtest
