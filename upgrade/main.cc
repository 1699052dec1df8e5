// n1upgrade: converts the configuration of a "Norv 1" web server into
// registry keys.
//
//   n1upgrade [-f PASSWORD-FILE] <server.ini file>
//   n1upgrade --help | --version
//
// It makes every change as "admin", with the password from the file of -f
// or asked on the terminal. Progress goes to standard output, warnings to
// standard error; the run stops with status 1 when the registry cannot be
// reached, the file cannot be read or has no "[general]" section, or the
// password is refused, and ends with status 1 when anything it was asked to
// convert was not, each said on standard error; status 64 for an unknown
// option or a command line without one SERVER.INI. --help and --version
// answer without a registry.

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "client/password.h"
#include "ntypes/fatal.h"
#include "proto/regproto.h"
#include "proto/version.h"
#include "upgrade/inifile.h"
#include "upgrade/settings.h"
#include "upgrade/upgrade.h"

namespace {

const int EXIT_USAGE = 64;

const char* const USAGE =
    "Usage: n1upgrade [-f PASSWORD-FILE] SERVER.INI\n"
    "       n1upgrade --help | --version\n"
    "\n"
    "Converts the configuration of a Norv 1 web server (its server.ini and\n"
    "the db files it names) into registry keys: servers, settings and\n"
    "access rules. Every change is made as the registry user \"admin\". The\n"
    "daemon is found as every client finds it: NORVREG (\"address:port\"),\n"
    "or the connection file etc/reg.info of the installation directory\n"
    "($NORVHOME).\n"
    "\n"
    "Options:\n"
    "  -f, --password-file FILE  read admin's password from the first line\n"
    "                            of FILE instead of asking on the terminal\n"
    "  -h, --help                show this text and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 the registry cannot be reached, the file\n"
    "cannot be read or has no [general] section, the password is refused,\n"
    "or a setting could not be converted (each said on standard error);\n"
    "64 an unknown option, or not one SERVER.INI.\n";

int Usage(const char* message) {
  fprintf(stderr, "n1upgrade: %s\nTry 'n1upgrade --help'.\n", message);
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // A connection the daemon closed must fail the write, so that the
  // library can reconnect, rather than end the program.
  signal(SIGPIPE, SIG_IGN);

  static const struct option long_options[] = {
      {"password-file", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  std::string password_file;
  int c;
  while ((c = getopt_long(argc, argv, "f:hV", long_options, nullptr)) != -1) {
    switch (c) {
      case 'f': password_file = optarg; break;
      case 'h': fputs(USAGE, stdout); return 0;
      case 'V': printf("n1upgrade (Norv Registry) %s\n", NORV_VERSION); return 0;
      default: return Usage("unknown option");
    }
  }

  if (argc - optind != 1)
    return Usage(argc - optind == 0 ? "no SERVER.INI file named"
                                    : "one SERVER.INI file at a time");
  if (reg.Connect() < 0)
    FATAL("Cannot contact registry, please set $NORVHOME to point to the "
          "directory under which Norv Applications are installed",
          nullptr, 0);

  user = reg_admin_user;
  // Not checked here: a wrong password shows at the first change.
  std::string password;
  if (!password_file.empty()) {
    if (!ReadPasswordFile(password_file.c_str(), password)) {
      fprintf(stderr, "n1upgrade: cannot read the password file %s: %s\n",
              password_file.c_str(), strerror(errno));
      return 1;
    }
  } else {
    // Without a terminal getpass prompts on standard error and reads
    // standard input, as scripts that pipe the password in expect.
    char* typed = getpass("Enter admin password: ");
    if (typed != nullptr) {
      password = typed;
      memset(typed, 0, strlen(typed));
    }
  }
  passwd = String(password.c_str());
  password.assign(password.size(), '\0');

  ReadFile(argv[optind]);
  WriteSettings();
  FreeSections(sections);
  sections = nullptr;
  if (not_converted > 0) {
    fprintf(stderr,
            "n1upgrade: %u of the settings asked for could not be converted; "
            "the warnings above say which and why\n",
            not_converted);
    return 1;
  }
  return 0;
}
