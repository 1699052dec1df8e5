/*
 * Finds the installation directory by probing for a marker file and holds the daemon's address for
 * the whole process. GetHome hands its candidates to CheckHome one by one and returns the first
 * accepted. The port starts at 0, which makes the connecting code read the configuration first
 * unless SetRegistry has already supplied an address.
 */
#include "client/registry.h"

#include <stdlib.h>

#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"

IPAddr Registry::host;
int Registry::port = 0;
const ConstString Registry::ninfo_msg("Norv Info file.  Do NOT delete.\n", 32);

void Registry::SetRegistry(const IPAddr& new_host, int new_port) {
  host = new_host;
  port = new_port;
}

Boolean Registry::CheckHome(const StringBase& dir) {
  String path(dir, ConstString("/.ninfo"));
  DiskFile marker;
  if (marker.Open(path, DiskFile::mode_read) < 0) return 0;
  // Only the marker's first bytes count, so only they are read: whatever an
  // installation keeps behind them may be as long as it likes.
  unsigned char head[32];
  // A read may deliver fewer bytes than asked, say 20 and then 12, so reading goes on until all 32
  // are in or the file ends.
  unsigned have = 0;
  while (have < sizeof head) {
    int got = marker.Read(head + have, sizeof head - have);
    if (got < 0) return 0;
    if (got == 0) break;
    have += got;
  }
  // A file shorter than 32 bytes leaves `have` below the message's length, so it cannot match.
  return ConstString(head, have).StartsWith(ninfo_msg, 0);
}

String Registry::GetHome(Boolean fatal) {
  const char* norvhome = getenv("NORVHOME");
  if (norvhome != nullptr)
    return CheckHome(ConstString(norvhome)) ? String(norvhome) : String();

  const char* home = getenv("HOME");
  if (home != nullptr) {
    // An empty but set HOME gives "/norv" here, the same path as the last fixed candidate.
    String candidate(ConstString(home), ConstString("/norv"));
    if (CheckHome(candidate)) return candidate;
  }
  static const char* const fixed[] = {"/usr/local/norv", "/opt/norv", "/norv"};
  for (const char* candidate : fixed)
    if (CheckHome(ConstString(candidate))) return String(candidate);

  // Only the exact value 1 is fatal; any other nonzero value still returns the empty text.
  if (fatal != 1) return String();
  FATAL("Unable to find the directory under which Norv applications have been\n"
        "installed.  Please set the environment variable $NORVHOME to point\n"
        "to that directory",
        nullptr, 0);
  return String("Hippo's ate the fatal!");
}
