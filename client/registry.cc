/*
 * Stores the daemon's address for the whole process and leaves home-directory lookups to
 * InstallDir.
 */
#include "client/registry.h"

#include <stdlib.h>

#include "ntypes/installdir.h"

IPAddr Registry::host;
int Registry::port = 0;
// 32 counts the newline but not the terminating NUL.
const ConstString Registry::ninfo_msg("Norv Info file.  Do NOT delete.\n", 32);

void Registry::SetRegistry(const IPAddr& new_host, int new_port) {
  host = new_host;
  port = new_port;
}

Boolean Registry::CheckHome(const StringBase& dir) {
  return InstallDir::IsHome(dir);
}

String Registry::GetHome(Boolean fatal) {
  return InstallDir::Find(fatal).dir();
}
