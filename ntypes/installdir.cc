#include "ntypes/installdir.h"

#include <stdlib.h>

#include "ntypes/diskfile.h"
#include "ntypes/fatal.h"

const ConstString InstallDir::marker_text("Norv Info file.  Do NOT delete.\n",
                                          32);

InstallDir InstallDir::Required() {
  InstallDir dir = Find(1);
  if (!dir.found())
    FATAL("Cannot locate the directory where Norv applications are "
          "installed.  Try setting $NORVHOME",
          nullptr, 0);
  return dir;
}

Boolean InstallDir::IsHome(const StringBase& dir) {
  String path(dir, ConstString("/.ninfo"));
  DiskFile marker;
  if (marker.Open(path, DiskFile::mode_read) < 0) return 0;
  // Only the marker's first bytes count, so only they are read: whatever an
  // installation keeps behind them may be as long as it likes.
  unsigned char head[32];
  unsigned have = 0;
  while (have < sizeof head) {
    int got = marker.Read(head + have, sizeof head - have);
    if (got < 0) return 0;
    if (got == 0) break;
    have += got;
  }
  return ConstString(head, have).StartsWith(marker_text, 0);
}

InstallDir InstallDir::Find(Boolean fatal) {
  const char* norvhome = getenv("NORVHOME");
  // A NORVHOME that names no installation is answered as none found, even
  // for a fatal caller, which then says what it was looking for.
  if (norvhome != nullptr)
    return InstallDir(IsHome(ConstString(norvhome)) ? ConstString(norvhome)
                                                    : ConstString(""));
  const char* home = getenv("HOME");
  if (home != nullptr) {
    String candidate(ConstString(home), ConstString("/norv"));
    if (IsHome(candidate)) return InstallDir(candidate);
  }
  static const char* const fixed[] = {"/usr/local/norv", "/opt/norv",
                                      "/var/lib/norv", "/norv"};
  for (const char* candidate : fixed)
    if (IsHome(ConstString(candidate))) return InstallDir(ConstString(candidate));
  if (fatal == 1)
    FATAL("Unable to find the directory under which Norv applications have "
          "been\n"
          "installed.  Please set the environment variable $NORVHOME to "
          "point\n"
          "to that directory",
          nullptr, 0);
  return InstallDir(ConstString(""));
}
