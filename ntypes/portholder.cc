/*
 * Finds the process behind a listening port in two steps joined by a socket inode: a kernel table
 * maps the port to the inode, then the descriptor links under /proc map the inode to a pid. Zero
 * means "not found" in both steps and ends the search with an empty String. The process name is
 * optional: without it the text holds the pid alone.
 */
#include "ntypes/portholder.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The inode of the socket that listens on port, from one of the kernel's
// tables; 0 when none does.
unsigned long ListeningInode(const char* table, int port) {
  FILE* f = fopen(table, "r");
  if (f == nullptr) return 0;
  char line[512];
  unsigned long found = 0;
  if (fgets(line, sizeof line, f) == nullptr) {  // the heading
    fclose(f);
    return 0;
  }
  while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
    // "  0: 0100007F:1F0E 00000000:0000 0A ... uid timeout inode"
    char local[128];
    unsigned state = 0;
    unsigned long inode = 0;
    // Suppressed fields do not count towards the result, so a full match gives 3.
    if (sscanf(line, " %*d: %127s %*s %x %*s %*s %*s %*s %*s %lu", local,
               &state, &inode) != 3)
      continue;
    const char* colon = strrchr(local, ':');
    if (colon == nullptr || state != 0x0A) continue;  // TCP_LISTEN
    // The port is in hexadecimal: 1F0E behind the colon is port 7950.
    if (static_cast<int>(strtol(colon + 1, nullptr, 16)) == port) found = inode;
  }
  fclose(f);
  return found;
}

// The pid of a process that holds socket:[inode] among its descriptors, or
// 0.
long HolderOf(unsigned long inode) {
  char wanted[64];
  snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return 0;
  long holder = 0;
  while (holder == 0) {
    struct dirent* p = readdir(procs);
    if (p == nullptr) break;
    char* end;
    long pid = strtol(p->d_name, &end, 10);
    // Only wholly numeric names are pids; for "self" the end pointer stops at the "s".
    if (*end != 0 || pid <= 0) continue;
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
    DIR* fds = opendir(dir);
    if (fds == nullptr) continue;  // another user's, or gone
    while (struct dirent* d = readdir(fds)) {
      char path[320], target[64];
      snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
      // readlink writes no terminator, so one byte is held back for it. The entries "." and ".."
      // are not links and fail here.
      ssize_t n = readlink(path, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (strcmp(target, wanted) == 0) {
        holder = pid;
        break;
      }
    }
    closedir(fds);
  }
  closedir(procs);
  return holder;
}

}  // namespace

String PortHolder(int port) {
  unsigned long inode = ListeningInode("/proc/net/tcp", port);
  if (inode == 0) inode = ListeningInode("/proc/net/tcp6", port);
  if (inode == 0) return String();
  long pid = HolderOf(inode);
  if (pid == 0) return String();
  char comm_path[64], name[64] = "";
  snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", pid);
  // The process may have ended since the search; name then stays empty.
  if (FILE* f = fopen(comm_path, "r")) {
    if (fgets(name, sizeof name, f) == nullptr) name[0] = 0;
    fclose(f);
  }
  size_t len = strlen(name);
  if (len > 0 && name[len - 1] == '\n') name[len - 1] = 0;
  char text[128];
  if (name[0] != 0)
    snprintf(text, sizeof text, "pid %ld (%s)", pid, name);
  else
    snprintf(text, sizeof text, "pid %ld", pid);
  return String(text);
}
