// n1upgrade: converts the configuration of a "Norv 1" web server into
// registry keys.
//
//   n1upgrade <server.ini file>
//
// It asks for the registry administrator's password and makes every change
// as "admin". Progress goes to standard output, warnings to standard error;
// the run stops with status 1 when the registry cannot be reached, the file
// cannot be read or has no "[general]" section, or the password is refused.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "ntypes/fatal.h"
#include "proto/regproto.h"
#include "upgrade/inifile.h"
#include "upgrade/settings.h"
#include "upgrade/upgrade.h"

int main(int argc, char** argv) {
  // A connection the daemon closed must fail the write, so that the
  // library can reconnect, rather than end the program.
  signal(SIGPIPE, SIG_IGN);

  // Without a registry nothing else matters, not even the arguments.
  if (reg.Connect() < 0)
    FATAL("Cannot contact registry, please set $NORVHOME to point to the "
          "directory under which Norv Applications are installed",
          nullptr, 0);
  if (argc != 2)
    FATAL("\nNorv 1 Upgrade progam.\nUsage: n1upgrade <server.ini file>\n",
          nullptr, 0);

  user = reg_admin_user;
  // Not checked here: a wrong password shows at the first change.
  char* typed = getpass("Enter admin password: ");
  if (typed != nullptr) {
    passwd = typed;
    memset(typed, 0, strlen(typed));
  }

  ReadFile(argv[1]);
  WriteSettings();
  FreeSections(sections);
  sections = nullptr;
  return 0;
}
