// regctl: the administrators' command-line client of the registry daemon.
//
// Built on the client library alone: it finds the daemon as every client
// does (NORVREG, or the connection file under the installation directory),
// sends one operation and prints what came back in a form that scripts can
// take apart. Passwords are read without echo from the terminal or from a
// file; never from the command line or the environment, where other users
// of the machine could see them.
//
// This file holds the usage text, the command table, the checks that a
// command line passes before anything is asked or sent, and the run of one
// command; the commands themselves are in the other files of regctl
// (client/regctl.h).

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/regctl.h"
#include "client/registry.h"
#include "proto/regproto.h"
#include "proto/version.h"

namespace regctl {

namespace {

const char* const USAGE =
    "Usage: regctl [options] command [arguments]\n"
    "\n"
    "Talks to the registry daemon. The daemon is found as every client finds\n"
    "it: from NORVREG (\"address:port\"; \"[::1]:7950\" for IPv6) when that\n"
    "is set, otherwise from the connection file reg.info of the installation\n"
    "directory (or its\n"
    "etc/reg.info: $NORVHOME, or the first of $HOME/norv, /usr/local/norv,\n"
    "/opt/norv, /var/lib/norv, /norv that holds a valid .ninfo marker).\n"
    "\n"
    "A daemon started with registryd --tls-cert speaks TLS alone: regctl\n"
    "speaks it with the authorities of --tls-ca, else of NORVREG_TLS_CA, and\n"
    "believes the daemon only with a certificate that they signed for the\n"
    "name in NORVREG_TLS_NAME, or else for the daemon's address.\n"
    "\n"
    "Options, before the command word or among its arguments (\"--\" ends\n"
    "them, so that a key or value that begins with \"-\" can follow):\n"
    "  -u, --user NAME           act as registry user NAME; without it the\n"
    "                            anonymous user, who may change only keys\n"
    "                            below dynamic! and where access lists allow\n"
    "  -f, --password-file FILE  read the password from the first line of\n"
    "                            FILE instead of asking on the terminal\n"
    "  -m, --makeparents         add, addbr: create missing parent branches\n"
    "  -n, --no-newline          get, path: print the text without a newline\n"
    "  -o, --output FILE         digest: write the digest and a newline to\n"
    "                            FILE, created with mode 0600\n"
    "  -w, --format FORMAT       text (the registry's own lines, the default)\n"
    "                            or json: get, list, display, getaccess,\n"
    "                            path, stats and export print one JSON\n"
    "                            document, watch one JSON object per line\n"
    "      --json                the same as -w json\n"
    "  -d, --decode              export, watch: print each value as text (a\n"
    "                            backslash, line breaks, tabs and bytes that\n"
    "                            are no printable UTF-8 escaped as \\\\, \\n,\n"
    "                            \\t, \\r, \\xNN) instead of base64, for a\n"
    "                            person; import takes only the plain lines\n"
    "      --tls-ca FILE         speak TLS, and believe the daemon only with\n"
    "                            a certificate signed by an authority of\n"
    "                            FILE (PEM); overrides NORVREG_TLS_CA\n"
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
    "                          --prometheus in the Prometheus text format,\n"
    "                          as registryd --http serves it at /metrics;\n"
    "                          with -u admin also each replica's address\n"
    "  ping                    exit 0 when the daemon serves requests\n"
    "  export KEY              KEY and everything below it (\"!\" for the\n"
    "                          whole registry) in the export format: one\n"
    "                          line per branch, value and access list, with\n"
    "                          types, values in base64; users' digests only\n"
    "                          for -u admin\n"
    "  import [FILE]           load the lines of an export (from FILE, or\n"
    "                          standard input) as -u admin: all of them, or\n"
    "                          none when a line is refused\n"
    "  watch KEY [--reconnect] [--from REV]\n"
    "                          one line per change at or below KEY, in the\n"
    "                          export format, as each is made; ends with\n"
    "                          status 2 when the connection ends, or with\n"
    "                          --reconnect watches again after a pause and\n"
    "                          prints what changed meanwhile as changes,\n"
    "                          resuming from the revision it reached when\n"
    "                          the daemon still keeps what came after it;\n"
    "                          --from REV prints only the changes after\n"
    "                          revision REV (regctl stats shows the\n"
    "                          registry's), and fails, saying so, when they\n"
    "                          are no longer kept\n"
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

// The codes of the long options that have no letter.
const int TLS_CA = 256;
const int JSON = 257;

int Usage(const char* message) {
  fprintf(stderr, "regctl: %s\nTry 'regctl --help'.\n", message);
  return EXIT_USAGE;
}

// Connects to the daemon, or says on standard error why it cannot and what
// to set.
bool ConnectTo(Registry& reg) {
  // Without NORVREG the library searches for the installation directory,
  // and a search that finds none would end the program with status 1, which
  // scripts read as "key not found".
  if (getenv("NORVREG") == nullptr && getenv("NORVHOME") == nullptr &&
      Registry::GetHome(0).Len() == 0) {
    fprintf(stderr,
            "regctl: no installation directory found (none of $HOME/norv, "
            "/usr/local/norv, /opt/norv, /var/lib/norv, /norv holds a .ninfo "
            "marker): set "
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
  } else if (Registry::TlsAuthorities() != nullptr &&
             reg.error_msg.Len() > 0) {
    // The library's text of a failure of TLS names the cause and what to
    // check.
    fprintf(stderr, "regctl: %s\n", reg.error_msg.Chars());
  } else {
    const char* open = host.IsV6() ? "[" : "";
    const char* close = host.IsV6() ? "]" : "";
    fprintf(stderr, "regctl: cannot connect to the registry at %s%s%s:%d\n",
            open, host.GetLong().Chars(), close, port);
  }
  return false;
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
    {regcmd::stats, 0, 1, changes, "", DoStats, CheckStats},
    {regcmd::ping, 0, 0, reads, "", DoPing},
    {regcmd::exportcmd, 1, 1, changes, "k", DoExport},
    {regcmd::importcmd, 0, 1, changes, "", DoImport},
    {regcmd::watch, 1, 4, changes, "k", DoWatch, CheckWatch},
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

// The options, for both the words before the command word and those among
// its arguments. "+": options end at the first word that is none, so that
// the command word ends them.
const char* const SHORT_OPTIONS = "+u:f:mno:w:dhV";
const struct option LONG_OPTIONS[] = {
    {"user", required_argument, nullptr, 'u'},
    {"password-file", required_argument, nullptr, 'f'},
    {"makeparents", no_argument, nullptr, 'm'},
    {"no-newline", no_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'w'},
    {"json", no_argument, nullptr, JSON},
    {"decode", no_argument, nullptr, 'd'},
    {"tls-ca", required_argument, nullptr, TLS_CA},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};

// How many words from args[i] on make one of the options above: 0 for a
// word that is an argument. Among a command's arguments only an option's
// exact spelling counts, so that a value such as -5 or a command's own
// option (--prometheus, --from) stays an argument.
size_t OptionWords(const std::vector<std::string>& args, size_t i) {
  const std::string& arg = args[i];
  bool last = i + 1 >= args.size();
  if (arg.size() < 2 || arg[0] != '-') return 0;
  if (arg[1] == '-') {
    size_t equals = arg.find('=');
    std::string name = arg.substr(2, equals == std::string::npos
                                         ? std::string::npos
                                         : equals - 2);
    for (const struct option* o = LONG_OPTIONS; o->name != nullptr; o++) {
      if (name != o->name) continue;
      return o->has_arg == no_argument || equals != std::string::npos || last
                 ? 1
                 : 2;
    }
    return 0;
  }
  for (size_t k = 1; k < arg.size(); k++) {
    const char* letter = arg[k] == ':' || arg[k] == '+'
                             ? nullptr
                             : strchr(SHORT_OPTIONS, arg[k]);
    if (letter == nullptr) return 0;
    // An option that takes an argument takes the rest of the word, or the
    // next word.
    if (letter[1] == ':') return k + 1 < arg.size() || last ? 1 : 2;
  }
  return 1;
}

// Takes the options of argv[1] to argv[argc - 1] up to the first word that
// is none into `options`. The index of that word; or -1, with `status`,
// when the program ends here (help, version, or a usage error).
int TakeOptions(int argc, char** argv, Options& options, int& status) {
  // A second call starts afresh.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS,
                          nullptr)) != -1) {
    switch (c) {
      case 'u': options.user = optarg; break;
      case 'f': options.password_file = optarg; break;
      case 'm': options.makeparents = 1; break;
      case 'n': options.newline = 0; break;
      case 'o': options.output = optarg; break;
      case 'w':
        if (strcmp(optarg, "json") != 0 && strcmp(optarg, "text") != 0) {
          status = Usage("-w (--format) takes json or text");
          return -1;
        }
        options.json = strcmp(optarg, "json") == 0;
        break;
      case JSON: options.json = 1; break;
      case 'd': options.decode = 1; break;
      case TLS_CA: Registry::SetTlsAuthorities(optarg, "--tls-ca"); break;
      case 'h':
        fputs(USAGE, stdout);
        status = EXIT_OK;
        return -1;
      case 'V':
        printf("regctl (Norv Registry) %s\n", NORV_VERSION);
        status = EXIT_OK;
        return -1;
      default: status = Usage("unknown option"); return -1;
    }
  }
  return optind;
}

// Runs one command line: the options, the command word and its arguments,
// all checked before the password is asked for or anything is sent; the
// exit status.
int Run(int argc, char** argv) {
  // A write to a connection that the daemon has closed must fail with an
  // error that the library handles (by reconnecting once), not end regctl.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  int status = EXIT_OK;
  int at = TakeOptions(argc, argv, options, status);
  if (at < 0) return status;
  if (at >= argc) return Usage("no command given");

  std::string word = argv[at];
  const Command* command = nullptr;
  for (const Command& cmd : COMMANDS)
    if (word == cmd.word) command = &cmd;
  if (command == nullptr) return Usage(("unknown command: " + word).c_str());

  // The options among the arguments are taken as if they came first; the
  // first "--" among them ends them, and is no argument.
  std::vector<std::string> words(argv + at + 1, argv + argc), args;
  std::vector<std::string> moved = {argv[0]};
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == "--") {
      args.insert(args.end(), words.begin() + i + 1, words.end());
      break;
    }
    size_t n = OptionWords(words, i);
    if (n == 0) {
      args.push_back(words[i]);
      continue;
    }
    moved.insert(moved.end(), words.begin() + i, words.begin() + i + n);
    i += n - 1;
  }
  if (moved.size() > 1) {
    std::vector<char*> moved_argv;
    for (std::string& m : moved) moved_argv.push_back(&m[0]);
    moved_argv.push_back(nullptr);
    if (TakeOptions(static_cast<int>(moved.size()), moved_argv.data(),
                    options, status) < 0)
      return status;
  }
  if (options.json && options.decode)
    return Usage("-d (--decode) prints text lines; leave it out with -w json, "
                 "whose values are decoded already");

  Call call{options, args, ""};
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
  status = command->run(call, reg);
  if (fflush(stdout) != 0 && status == EXIT_OK) {
    fprintf(stderr, "regctl: cannot write the output: %s\n", strerror(errno));
    return EXIT_FAILURE_;
  }
  return status;
}

}  // namespace

int Failed(const Registry& reg, const char* what) {
  if (reg.error_msg.Len() > 0)
    fprintf(stderr, "regctl: %s\n", reg.error_msg.Chars());
  else
    fprintf(stderr, "regctl: %s\n", what);
  return reg.result_code == result_not_found ? EXIT_NOT_FOUND : EXIT_FAILURE_;
}

}  // namespace regctl

int main(int argc, char** argv) { return regctl::Run(argc, argv); }
