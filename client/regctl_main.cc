// regctl: the administrators' command-line client of the registry daemon.
//
// Built on the client library alone: it finds the daemon as every client
// does (NORVREG, or the connection file under the installation directory),
// sends one operation and prints what came back in a form that scripts can
// take apart. Passwords are read without echo from the terminal or from a
// file; never from the command line or the environment, where other users
// of the machine could see them.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "proto/changeline.h"
#include "client/password.h"
#include "client/registry.h"
#include "client/regwatch.h"
#include "ntypes/pwhash.h"
#include "proto/regproto.h"
#include "proto/version.h"

namespace {

// Exit statuses: scripts tell a missing key from every other failure.
const int EXIT_OK = 0;
const int EXIT_NOT_FOUND = 1;
const int EXIT_FAILURE_ = 2;
const int EXIT_USAGE = 64;

const char* const USAGE =
    "Usage: regctl [options] command [arguments]\n"
    "\n"
    "Talks to the registry daemon. The daemon is found as every client finds\n"
    "it: from NORVREG (\"address:port\") when that is set, otherwise from the\n"
    "connection file etc/reg.info of the installation directory ($NORVHOME,\n"
    "or the first of $HOME/norv, /usr/local/norv, /opt/norv, /norv that holds\n"
    "a valid .ninfo marker).\n"
    "\n"
    "Options (before the command):\n"
    "  -u, --user NAME           act as registry user NAME; without it the\n"
    "                            anonymous user, who may change only keys\n"
    "                            below dynamic! and where access lists allow\n"
    "  -f, --password-file FILE  read the password from the first line of\n"
    "                            FILE instead of asking on the terminal\n"
    "  -m, --makeparents         add, addbr: create missing parent branches\n"
    "  -n, --no-newline          get, path: print the text without a newline\n"
    "  -o, --output FILE         digest: write the digest and a newline to\n"
    "                            FILE, created with mode 0600\n"
    "  -h, --help                show this text\n"
    "  -V, --version             show the version\n"
    "\n"
    "Commands:\n"
    "  get KEY                 print a value as it is stored, then a newline\n"
    "  set KEY [VALUE]         replace the value of an existing value key\n"
    "  add TYPE KEY [VALUE]    create a value (or replace an existing one);\n"
    "                          TYPE is text, binary, boolean, integer,\n"
    "                          encrypted (VALUE is a secret in clear, stored\n"
    "                          as its digest; use this to set a password) or\n"
    "                          digest (VALUE is already a digest text)\n"
    "  addbr KEY               create a branch (an existing one is success)\n"
    "  del KEY                 delete a key and everything below it\n"
    "  list KEY                the children of a branch, one per line:\n"
    "                          \"branch NAME\" or \"value NAME\"\n"
    "  display KEY             the daemon's rendering of the subtree\n"
    "  rename KEY NEWNAME      give a key a new last component\n"
    "  getaccess KEY           the user names of a key's own access list\n"
    "  setaccess KEY [NAME..]  replace a key's access list (none removes it)\n"
    "  validate                check the password of the user of -u\n"
    "  copy FROM TO            copy everything below FROM to below TO\n"
    "  path KEY                a path setting with its %name% references\n"
    "                          expanded (from conf!paths!name, and %norvhome%\n"
    "                          from $NORVHOME when set)\n"
    "  stats [--prometheus]    the daemon's counters, one \"name value\" per\n"
    "                          line (version, uptime, keys, clients,\n"
    "                          replicas, requests and refusals, syncs,\n"
    "                          database and memory bytes); with\n"
    "                          --prometheus in the Prometheus text format\n"
    "  ping                    exit 0 when the daemon serves requests\n"
    "  export KEY              KEY and everything below it (\"!\" for the\n"
    "                          whole registry) in the export format: one\n"
    "                          line per branch, value and access list, with\n"
    "                          types, values in base64; users' digests only\n"
    "                          for -u admin\n"
    "  import [FILE]           load the lines of an export (from FILE, or\n"
    "                          standard input) as -u admin: all of them, or\n"
    "                          none when a line is refused\n"
    "  watch KEY [--reconnect] one line per change at or below KEY, in the\n"
    "                          export format, as each is made; ends with\n"
    "                          status 2 when the connection ends, or with\n"
    "                          --reconnect watches again after a pause and\n"
    "                          prints what changed meanwhile as changes\n"
    "  digest                  print the digest text of a password, as the\n"
    "                          registry stores it for a user; for example\n"
    "                          regctl -o <home>/etc/reg.admin digest makes\n"
    "                          the file from which a daemon that has no\n"
    "                          conf!reg!users!admin yet creates it at start\n"
    "\n"
    "A VALUE left out is read from standard input (one trailing newline is\n"
    "dropped); an encrypted value from a terminal is asked for without echo.\n"
    "Commands that change the registry, and validate, need the password of\n"
    "the user of -u; it is read without echo from the terminal or from the\n"
    "file of -f, never from the command line or the environment. Keys are\n"
    "paths whose components are joined by \"!\" (quote them for the shell);\n"
    "keys, names and user names may not hold blanks, control characters or\n"
    "double quotes.\n"
    "\n"
    "Exit status: 0 success; 1 the key was not found (\"Not Found\"); 2 any\n"
    "other failure, with the registry's message on standard error; 64 a\n"
    "usage error.\n";

struct Options {
  std::string user;
  std::string password_file;
  std::string output;
  Boolean makeparents = 0;
  Boolean newline = 1;
};

// What a command receives: its arguments after the command word, and for
// a command that needs one, the user's password.
struct Call {
  const Options& options;
  std::vector<std::string> args;
  std::string password;
};

ConstString View(const std::string& text) {
  return ConstString(text.data(), static_cast<unsigned>(text.size()));
}

int Usage(const char* message) {
  fprintf(stderr, "regctl: %s\nTry 'regctl --help'.\n", message);
  return EXIT_USAGE;
}

void WriteOut(const StringBase& text) {
  fwrite(text.ToChars(), 1, text.Len(), stdout);
}

// --- Reading secrets -------------------------------------------------------

// The password of the user of -u, from the file of -f or the terminal. The
// anonymous user has none.
bool GetPassword(const Options& options, std::string& password) {
  password.clear();
  if (options.user.empty() || options.user == reg_anonymous) return true;
  if (!options.password_file.empty()) {
    if (ReadPasswordFile(options.password_file.c_str(), password)) return true;
    fprintf(stderr, "regctl: cannot read the password file %s: %s\n",
            options.password_file.c_str(), strerror(errno));
    return false;
  }
  std::string prompt = "Password for " + options.user + ": ";
  if (AskTerminal(prompt.c_str(), password)) return true;
  fprintf(stderr,
          "regctl: no terminal to ask for the password of %s; use "
          "--password-file\n",
          options.user.c_str());
  return false;
}

// A value left off the command line: a secret from a terminal is asked for
// without echo; anything else is all of standard input.
bool ReadValue(Boolean secret, std::string& value) {
  if (secret && isatty(0)) {
    std::string again;
    if (!AskTerminal("Value: ", value) || !AskTerminal("Again: ", again))
      return false;
    if (value != again) {
      fprintf(stderr, "regctl: the two entries differ\n");
      return false;
    }
    return true;
  }
  value.clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
    value.append(buffer, n);
  if (ferror(stdin)) return false;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return true;
}

// --- Talking to the daemon -------------------------------------------------

int Failed(const Registry& reg, const char* what) {
  if (reg.error_msg.Len() > 0)
    fprintf(stderr, "regctl: %s\n", reg.error_msg.Chars());
  else
    fprintf(stderr, "regctl: %s\n", what);
  return reg.result_code == result_not_found ? EXIT_NOT_FOUND : EXIT_FAILURE_;
}

bool ConnectTo(Registry& reg) {
  // Without NORVREG the library searches for the installation directory,
  // and a search that finds none would end the program with status 1, which
  // scripts read as "key not found".
  if (getenv("NORVREG") == nullptr && getenv("NORVHOME") == nullptr &&
      Registry::GetHome(0).Len() == 0) {
    fprintf(stderr,
            "regctl: no installation directory found (none of $HOME/norv, "
            "/usr/local/norv, /opt/norv, /norv holds a .ninfo marker): set "
            "NORVHOME to the installation directory, or NORVREG to the "
            "daemon's address:port\n");
    return false;
  }
  if (reg.Connect() == 0) return true;
  IPAddr host;
  int port = 0;
  if (Registry::GetRegistry(host, port) < 0 || port == 0) {
    fprintf(stderr,
            "regctl: cannot learn the registry's address: set NORVREG to "
            "address:port, or NORVHOME to an installation whose registryd "
            "has written etc/reg.info\n");
  } else {
    fprintf(stderr, "regctl: cannot connect to the registry at %s:%d\n",
            host.GetLong().Chars(), port);
  }
  return false;
}

// Runs an operation that carries the user's credentials.
template <class Operation>
int WithPassword(const Call& call, Registry& reg, const char* what,
                 Operation op) {
  String user(View(call.options.user));
  String password(View(call.password));
  if (op(user, password) < 0) return Failed(reg, what);
  return EXIT_OK;
}

// --- The commands ----------------------------------------------------------

int DoGet(const Call& call, Registry& reg) {
  String value;
  if (reg.Get(View(call.args[0]), value, nullptr) < 0)
    return Failed(reg, "get failed");
  WriteOut(value);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

int DoPath(const Call& call, Registry& reg) {
  String path;
  if (reg.GetPath(View(call.args[0]), path) < 0)
    return Failed(reg, "cannot expand the references of this path setting");
  WriteOut(path);
  if (call.options.newline) fputc('\n', stdout);
  return EXIT_OK;
}

// What the values of a type may hold, for a type-check refusal; null for a
// type that takes any bytes.
const char* Accepts(Registry::RegType type) {
  switch (type) {
    case Registry::integer:
      return "an optional - and decimal digits, nothing else (8080, -1)";
    case Registry::boolean:
      return "yes, no, y or n, in any case";
    default:
      return nullptr;
  }
}

// Says, after the registry's short text, what to do about the refusal of a
// change to `key`: a missing parent of a new key, or a value that its type
// does not take. `given` is the type of an add, null for set: the daemon
// checks a value against the type of an existing key, so that is looked up.
void Explain(const Call& call, Registry& reg, const std::string& key,
             const Registry::RegType* given) {
  if (reg.result_code == result_not_found && given != nullptr &&
      !call.options.makeparents) {
    fprintf(stderr,
            "regctl: a parent branch of %s does not exist; -m "
            "(--makeparents) creates missing parents\n",
            key.c_str());
    return;
  }
  if (reg.result_code != result_type_check) return;
  String ignored;
  Registry::RegType type = given != nullptr ? *given : Registry::text;
  reg.Get(View(key), ignored, &type);
  const char* accepts = Accepts(type);
  if (accepts == nullptr) return;
  fprintf(stderr, "regctl: %s is of type %s, which accepts %s\n", key.c_str(),
          Registry::TypeName(type), accepts);
}

int DoSet(const Call& call, Registry& reg) {
  std::string value;
  if (call.args.size() > 1)
    value = call.args[1];
  else if (!ReadValue(0, value))
    return EXIT_FAILURE_;
  int status =
      WithPassword(call, reg, "set failed", [&](String& u, String& p) {
        return reg.Set(View(call.args[0]), View(value), u, p);
      });
  if (status != EXIT_OK) Explain(call, reg, call.args[0], nullptr);
  return status;
}

// The type word of "add" that names a secret given as its digest already;
// the other words are the protocol's type names.
const char* const DIGEST_WORD = "digest";

// The type of an add by its word. False for a word that names none.
bool TypeOf(const std::string& word, Registry::RegType& type) {
  if (word == DIGEST_WORD) {
    type = Registry::encrypted_digest;
    return true;
  }
  for (int t = Registry::text; t <= Registry::encrypted; t++) {
    type = static_cast<Registry::RegType>(t);
    if (word == Registry::TypeName(type)) return true;
  }
  return false;
}

const char* CheckAdd(const Call& call) {
  Registry::RegType type;
  return TypeOf(call.args[0], type) ? nullptr : "add: unknown type";
}

int DoAdd(const Call& call, Registry& reg) {
  Registry::RegType type = Registry::text;
  TypeOf(call.args[0], type);
  std::string value;
  if (call.args.size() > 2)
    value = call.args[2];
  else if (!ReadValue(type == Registry::encrypted, value))
    return EXIT_FAILURE_;
  int status =
      WithPassword(call, reg, "add failed", [&](String& u, String& p) {
        return reg.Add(View(call.args[1]), View(value), u, p, type,
                       call.options.makeparents);
      });
  if (status != EXIT_OK) Explain(call, reg, call.args[1], &type);
  return status;
}

int DoAddBranch(const Call& call, Registry& reg) {
  int status =
      WithPassword(call, reg, "addbr failed", [&](String& u, String& p) {
        return reg.AddBranch(View(call.args[0]), u, p,
                             call.options.makeparents);
      });
  Registry::RegType branch = Registry::text;
  if (status != EXIT_OK) Explain(call, reg, call.args[0], &branch);
  return status;
}

int DoDelete(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "del failed", [&](String& u, String& p) {
    return reg.Delete(View(call.args[0]), u, p);
  });
}

int DoRename(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "rename failed", [&](String& u, String& p) {
    return reg.Rename(View(call.args[0]), View(call.args[1]), u, p);
  });
}

int DoSetAccess(const Call& call, Registry& reg) {
  std::string names;
  for (size_t i = 1; i < call.args.size(); i++) {
    if (i > 1) names += ' ';
    names += call.args[i];
  }
  return WithPassword(call, reg, "setaccess failed",
                      [&](String& u, String& p) {
                        return reg.SetAccess(View(call.args[0]), View(names),
                                             u, p);
                      });
}

int DoCopy(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "copy failed", [&](String& u, String& p) {
    return reg.Copy(View(call.args[0]), View(call.args[1]), u, p);
  });
}

const char* CheckValidate(const Call& call) {
  return call.options.user.empty() ? "validate: name a user with -u"
                                   : nullptr;
}

int DoValidate(const Call& call, Registry& reg) {
  return WithPassword(call, reg, "validate failed", [&](String& u, String& p) {
    return reg.Validate(u, p);
  });
}

int DoGetAccess(const Call& call, Registry& reg) {
  String access;
  if (reg.GetAccess(View(call.args[0]), access) < 0)
    return Failed(reg, "getaccess failed");
  WriteOut(access);
  fputc('\n', stdout);
  return EXIT_OK;
}

int DoList(const Call& call, Registry& reg) {
  String name;
  int isbranch = 0;
  for (int index = 0;; index++) {
    if (reg.List(View(call.args[0]), index, name, &isbranch) < 0) {
      if (reg.result_code == result_end_of_list) return EXIT_OK;
      return Failed(reg, "list failed");
    }
    fputs(isbranch ? "branch " : "value ", stdout);
    WriteOut(name);
    fputc('\n', stdout);
  }
}

int DoDisplay(const Call& call, Registry& reg) {
  String out;
  if (reg.Display(View(call.args[0]), out) < 0)
    return Failed(reg, "display failed");
  WriteOut(out);
  return EXIT_OK;
}

// Prints (or writes to the file of -o) the digest text of a password read
// like any other: from the file of -f, or twice from the terminal.
int DoDigest(const Call& call, Registry&) {
  std::string password;
  if (!call.options.password_file.empty()) {
    if (!ReadPasswordFile(call.options.password_file.c_str(), password)) {
      fprintf(stderr, "regctl: cannot read the password file %s: %s\n",
              call.options.password_file.c_str(), strerror(errno));
      return EXIT_FAILURE_;
    }
  } else {
    std::string again;
    if (!AskTerminal("Password: ", password) ||
        !AskTerminal("Again: ", again)) {
      fprintf(stderr,
              "regctl: no terminal to ask for the password; use "
              "--password-file\n");
      return EXIT_FAILURE_;
    }
    if (password != again) {
      fprintf(stderr, "regctl: the two entries differ\n");
      return EXIT_FAILURE_;
    }
  }
  String digest;
  PWhash(View(password), digest);
  digest.PemEncode();
  digest += '\n';
  if (call.options.output.empty()) {
    WriteOut(digest);
    return EXIT_OK;
  }
  // A digest is a credential: the file is the owner's alone, also when it
  // existed before with wider rights.
  const char* path = call.options.output.c_str();
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
            write(fd, digest.Chars(), digest.Len()) ==
                static_cast<ssize_t>(digest.Len());
  int saved = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    fprintf(stderr, "regctl: cannot write %s: %s\n", path, strerror(saved));
    return EXIT_FAILURE_;
  }
  return EXIT_OK;
}

const char* const PROMETHEUS = "--prometheus";

const char* CheckStats(const Call& call) {
  return call.args.empty() || call.args[0] == PROMETHEUS
             ? nullptr
             : "stats: the one option is --prometheus";
}

// Whether a counter of the daemon only grows: requests, refusals and syncs.
bool IsCounter(const std::string& name) {
  return name.compare(0, 9, "requests_") == 0 ||
         name.compare(0, 9, "refusals_") == 0 ||
         name.compare(0, 14, "database_sync_") == 0 ||
         name == "database_syncs";
}

// The counters in the Prometheus text format, for a node exporter's
// textfile collector: each under "norv_registry_", counters ending in
// "_total", and the version as the label of norv_registry_info.
std::string Prometheus(const std::string& stats) {
  std::string out;
  size_t at = 0;
  while (at < stats.size()) {
    size_t end = stats.find('\n', at);
    if (end == std::string::npos) end = stats.size();
    std::string line = stats.substr(at, end - at);
    at = end + 1;
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string name = line.substr(0, blank), value = line.substr(blank + 1);
    if (name == "version") {
      out += "# HELP norv_registry_info The registry daemon's version.\n"
             "# TYPE norv_registry_info gauge\n"
             "norv_registry_info{version=\"" + value + "\"} 1\n";
      continue;
    }
    bool counter = IsCounter(name);
    std::string metric = "norv_registry_" + name;
    if (counter && (metric.size() < 6 ||
                    metric.compare(metric.size() - 6, 6, "_total") != 0))
      metric += "_total";
    out += "# TYPE " + metric + (counter ? " counter\n" : " gauge\n");
    out += metric + " " + value + "\n";
  }
  return out;
}

int DoStats(const Call& call, Registry& reg) {
  String stats;
  if (reg.Stats(stats) < 0) return Failed(reg, "stats failed");
  if (call.args.empty()) {
    WriteOut(stats);
    return EXIT_OK;
  }
  fputs(Prometheus(std::string(stats.Chars(), stats.Len())).c_str(), stdout);
  return EXIT_OK;
}

int DoPing(const Call&, Registry& reg) {
  if (reg.Ping() < 0) return Failed(reg, "ping failed");
  return EXIT_OK;
}

int DoExport(const Call& call, Registry& reg) {
  String lines;
  int status = WithPassword(call, reg, "export failed",
                            [&](String& u, String& p) {
                              return reg.Export(View(call.args[0]), u, p,
                                                lines);
                            });
  if (status == EXIT_OK) WriteOut(lines);
  return status;
}

// The whole of a file, or of standard input when no name is given.
bool ReadAll(const std::string& name, std::string& text) {
  FILE* in = name.empty() ? stdin : fopen(name.c_str(), "rb");
  if (in == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  bool ok = !ferror(in);
  if (in != stdin) fclose(in);
  return ok;
}

int DoImport(const Call& call, Registry& reg) {
  std::string name = call.args.empty() ? "" : call.args[0];
  std::string lines;
  if (!ReadAll(name, lines)) {
    fprintf(stderr, "regctl: cannot read %s: %s\n",
            name.empty() ? "standard input" : name.c_str(), strerror(errno));
    return EXIT_FAILURE_;
  }
  return WithPassword(call, reg, "import failed", [&](String& u, String& p) {
    return reg.Import(View(lines), u, p);
  });
}

const char* const RECONNECT = "--reconnect";

const char* CheckWatch(const Call& call) {
  unsigned keys = 0;
  for (const std::string& arg : call.args)
    if (arg != RECONNECT) keys++;
  return keys == 1 ? nullptr : "watch: name one KEY (and --reconnect)";
}

// What a watcher holds of one node, to tell after a reconnection what
// changed while it was away.
struct Held {
  ChangeLine node;
  std::string access;
};
typedef std::map<std::string, Held> HeldTree;

std::string Key(const StringBase& key) {
  return std::string(key.ToChars(), key.Len());
}

void PrintLine(const ChangeLine& line) {
  String text;
  line.Render(text);
  WriteOut(text);
}

void PrintAccess(const std::string& key, const std::string& names) {
  ChangeLine line;
  line.kind = ChangeLine::access;
  line.key = View(key);
  line.names = View(names);
  PrintLine(line);
}

void Forget(HeldTree& held, const std::string& key) {
  auto it = held.lower_bound(key);
  while (it != held.end() &&
         (it->first == key || it->first.compare(0, key.size() + 1,
                                                key + "!") == 0))
    it = held.erase(it);
}

void Hold(HeldTree& held, const ChangeLine& line) {
  std::string key = Key(line.key);
  switch (line.kind) {
    case ChangeLine::branch:
    case ChangeLine::add: {
      Held& node = held[key];
      node.node = line;
      break;
    }
    case ChangeLine::set:
      held[key].node.value = line.value;
      break;
    case ChangeLine::del:
      Forget(held, key);
      break;
    case ChangeLine::access:
      held[key].access = Key(line.names);
      break;
  }
}

std::string Parent(const std::string& key) {
  size_t last = key.rfind('!');
  return last == std::string::npos ? "" : key.substr(0, last);
}

// Prints, as change lines, what turns `before` into `after`: the nodes
// that went (only the topmost of a subtree that went whole), then in key
// order, which puts every node after its parent, the nodes that came,
// changed their kind or type, their value or their access list.
void PrintDifference(const HeldTree& before, const HeldTree& after) {
  for (const auto& old : before) {
    if (after.count(old.first)) continue;
    std::string parent = Parent(old.first);
    if (before.count(parent) && !after.count(parent)) continue;
    ChangeLine gone;
    gone.kind = ChangeLine::del;
    gone.key = View(old.first);
    PrintLine(gone);
  }
  for (const auto& now : after) {
    const ChangeLine& node = now.second.node;
    auto old = before.find(now.first);
    Boolean fresh = old == before.end();
    if (!fresh && (old->second.node.kind != node.kind ||
                   (node.kind == ChangeLine::add &&
                    old->second.node.type != node.type))) {
      ChangeLine gone;
      gone.kind = ChangeLine::del;
      gone.key = node.key;
      PrintLine(gone);
      fresh = 1;
    }
    if (fresh) {
      PrintLine(node);
      if (!now.second.access.empty())
        PrintAccess(now.first, now.second.access);
      continue;
    }
    if (node.kind == ChangeLine::add && old->second.node.value != node.value) {
      ChangeLine changed = node;
      changed.kind = ChangeLine::set;
      PrintLine(changed);
    }
    if (old->second.access != now.second.access)
      PrintAccess(now.first, now.second.access);
  }
}

// Reconnection pauses grow from the first to the last, doubling.
const int FIRST_PAUSE_S = 1;
const int LAST_PAUSE_S = 30;

int DoWatch(const Call& call, Registry& reg) {
  std::string key;
  bool reconnect = false;
  for (const std::string& arg : call.args) {
    if (arg == RECONNECT)
      reconnect = true;
    else
      key = arg;
  }
  String user(View(call.options.user));
  String password(View(call.password));
  HeldTree held;
  bool watched = false;  // a snapshot is held
  bool again = false;    // an attempt failed, or a watch ended
  int pause = FIRST_PAUSE_S;
  for (;;) {
    RegWatch* watch = nullptr;
    // A daemon that started again may listen on another port: its
    // connection file is read afresh for every attempt.
    if (again) Registry::port = 0;
    if (reg.Watch(View(key), user, password, &watch) < 0) {
      // Only a daemon that could not be reached is waited for: a refusal
      // would be the same next time.
      if (!reconnect || reg.result_code != -1)
        return Failed(reg, "watch failed");
      fprintf(stderr, "regctl: %s; watching again in %d s\n",
              reg.error_msg.Len() > 0 ? reg.error_msg.Chars()
                                      : "cannot reach the registry",
              pause);
      sleep(pause);
      pause = pause * 2 > LAST_PAUSE_S ? LAST_PAUSE_S : pause * 2;
      again = true;
      continue;
    }
    pause = FIRST_PAUSE_S;
    if (reconnect) {
      HeldTree fresh;
      ConstString rest(watch->Snapshot()), text;
      ChangeLine line;
      while (rest.ChopLine(text, '\n') == 0)
        if (line.Parse(text) == 0) Hold(fresh, line);
      if (watched) PrintDifference(held, fresh);
      held.swap(fresh);
      fflush(stdout);
    }
    watched = true;
    ChangeLine event;
    while (watch->Next(event, -1) == 1) {
      PrintLine(event);
      // SIGPIPE is ignored: a reader that went away (the end of a pipe)
      // shows only here, and nobody is left to watch for.
      if (fflush(stdout) != 0) {
        fprintf(stderr, "regctl: cannot write the output: %s\n",
                strerror(errno));
        delete watch;
        return EXIT_FAILURE_;
      }
      if (reconnect) Hold(held, event);
    }
    fprintf(stderr, "regctl: %s\n", watch->error_msg.Chars());
    delete watch;
    if (!reconnect) return EXIT_FAILURE_;
    again = true;
    fprintf(stderr, "regctl: watching again in %d s\n", pause);
    sleep(pause);
  }
}

const unsigned ANY_NUMBER = ~0u;

// What a command needs before it runs.
enum needs { reads, changes, local };

// What each argument of a command is, one letter per argument in order:
// "k" a key, "n" a new name, "a" an access name (for this and every later
// argument), "t" a type word, "v" a value. Keys and names go into the
// request line as they are, so they are checked before anything is sent.
struct Command {
  const char* word;
  unsigned min_args;
  unsigned max_args;
  // changes: the password of -u (none for the anonymous user, so export
  // and watch, which take credentials, ask for it as changes do); reads,
  // changes: the connection
  needs need;
  const char* arguments;
  int (*run)(const Call&, Registry&);
  // The usage error in the arguments, or null; checked before anything is
  // asked or sent.
  const char* (*check)(const Call&) = nullptr;
};

// Commands named after a request of the protocol use its word; copy, path
// and digest are regctl's own.
const Command COMMANDS[] = {
    {regcmd::get, 1, 1, reads, "k", DoGet},
    {regcmd::set, 1, 2, changes, "kv", DoSet},
    {regcmd::add, 2, 3, changes, "tkv", DoAdd, CheckAdd},
    {regcmd::addbr, 1, 1, changes, "k", DoAddBranch},
    {regcmd::del, 1, 1, changes, "k", DoDelete},
    {regcmd::list, 1, 1, reads, "k", DoList},
    {regcmd::display, 1, 1, reads, "k", DoDisplay},
    {regcmd::rename, 2, 2, changes, "kn", DoRename},
    {regcmd::getaccess, 1, 1, reads, "k", DoGetAccess},
    {regcmd::setaccess, 1, ANY_NUMBER, changes, "ka", DoSetAccess},
    {regcmd::validate, 0, 0, changes, "", DoValidate, CheckValidate},
    {"copy", 2, 2, changes, "kk", DoCopy},
    {"path", 1, 1, reads, "k", DoPath},
    {"digest", 0, 0, local, "", DoDigest},
    {regcmd::stats, 0, 1, reads, "", DoStats, CheckStats},
    {regcmd::ping, 0, 0, reads, "", DoPing},
    {regcmd::exportcmd, 1, 1, changes, "k", DoExport},
    {regcmd::importcmd, 0, 1, changes, "", DoImport},
    {regcmd::watch, 1, 2, changes, "k", DoWatch, CheckWatch},
};

const char* const UNFIT =
    " may not hold a blank, a control character or a double quote";

// The usage error for a key, name or user name that would not travel as one
// word of a request, naming the argument; empty when all fit.
std::string CheckWords(const Command& command, const Call& call) {
  if (command.need != local &&
      !Registry::AcceptableWord(View(call.options.user)))
    return std::string("the user name of -u") + UNFIT;
  char kind = 0;
  const char* next = command.arguments;
  for (size_t i = 0; i < call.args.size(); i++) {
    if (*next != 0) kind = *next++;
    const char* what = kind == 'k'   ? "the key"
                       : kind == 'n' ? "the new name"
                       : kind == 'a' ? "an access name"
                                     : nullptr;
    if (what == nullptr || Registry::AcceptableWord(View(call.args[i])))
      continue;
    std::string shown = command.word;
    shown += ": ";
    shown += what;
    if (std::string(command.arguments) == "kk")
      shown += i == 0 ? " FROM" : " TO";
    shown += " (argument " + std::to_string(i + 1) + ")";
    return shown + UNFIT;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection that the daemon has closed must fail with an
  // error that the library handles (by reconnecting once), not end regctl.
  signal(SIGPIPE, SIG_IGN);

  static const struct option long_options[] = {
      {"user", required_argument, nullptr, 'u'},
      {"password-file", required_argument, nullptr, 'f'},
      {"makeparents", no_argument, nullptr, 'm'},
      {"no-newline", no_argument, nullptr, 'n'},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  int c;
  // "+": options end at the command word, so a value such as -5 is a value.
  while ((c = getopt_long(argc, argv, "+u:f:mno:hV", long_options, nullptr)) !=
         -1) {
    switch (c) {
      case 'u': options.user = optarg; break;
      case 'f': options.password_file = optarg; break;
      case 'm': options.makeparents = 1; break;
      case 'n': options.newline = 0; break;
      case 'o': options.output = optarg; break;
      case 'h': fputs(USAGE, stdout); return EXIT_OK;
      case 'V':
        printf("regctl (Norv Registry) %s\n", NORV_VERSION);
        return EXIT_OK;
      default: return Usage("unknown option");
    }
  }
  if (optind >= argc) return Usage("no command given");

  std::string word = argv[optind];
  const Command* command = nullptr;
  for (const Command& cmd : COMMANDS)
    if (word == cmd.word) command = &cmd;
  if (command == nullptr) return Usage(("unknown command: " + word).c_str());

  Call call{options, std::vector<std::string>(argv + optind + 1, argv + argc),
            ""};
  if (call.args.size() < command->min_args ||
      call.args.size() > command->max_args)
    return Usage((word + ": wrong number of arguments").c_str());

  const char* wrong = command->check ? command->check(call) : nullptr;
  if (wrong != nullptr) return Usage(wrong);
  std::string unfit = CheckWords(*command, call);
  if (!unfit.empty()) return Usage(unfit.c_str());
  if (command->need == changes && !GetPassword(options, call.password))
    return EXIT_FAILURE_;
  Registry reg;
  if (command->need != local && !ConnectTo(reg)) return EXIT_FAILURE_;
  int status = command->run(call, reg);
  if (fflush(stdout) != 0 && status == EXIT_OK) {
    fprintf(stderr, "regctl: cannot write the output: %s\n", strerror(errno));
    return EXIT_FAILURE_;
  }
  return status;
}
