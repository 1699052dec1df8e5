// Switching the process's user and group, for servers started as root that
// run as an ordinary user.

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "ntypes/process.h"
#include "ntypes/sysutil.h"

int ProcessSetEUID(int uid) { return seteuid(uid) == 0 ? 0 : -1; }
int ProcessSetEGID(int gid) { return setegid(gid) == 0 ? 0 : -1; }
int ProcessSetUID(int uid) { return setuid(uid) == 0 ? 0 : -1; }

Boolean ProcessCanSetID() { return getuid() == 0 ? 1 : 0; }

int ProcessGetID(int& uid, int& gid) {
  uid = static_cast<int>(getuid());
  gid = static_cast<int>(getgid());
  return 0;
}

int ProcessGetEID(int& uid, int& gid) {
  uid = static_cast<int>(geteuid());
  gid = static_cast<int>(getegid());
  return 0;
}

// Sets error to what and the system's text for errno; answers -1.
static int Fail(String& error, const char* what) {
  int saved = errno;
  error = what;
  error += nerror(saved);
  return -1;
}

static int Refuse(String& error, const char* what, const StringBase& name) {
  error = what;
  error += name;
  return -1;
}

// Looks up user and group. gid becomes the group's id, or the user's own
// group when group is empty; from_group tells which. Answers -1 with the
// reason in error.
static int LookUp(const String& user, const String& group, struct passwd** pw,
                  gid_t* gid, Boolean* from_group, String& error) {
  *pw = getpwnam(user.Chars());
  if (*pw == nullptr) return Refuse(error, "No such user ", user);
  *from_group = group.Len() > 0 ? 1 : 0;
  *gid = (*pw)->pw_gid;
  if (*from_group) {
    struct group* gr = getgrnam(group.Chars());
    if (gr == nullptr) return Refuse(error, "No such group ", group);
    *gid = gr->gr_gid;
  }
  return 0;
}

// The supplementary groups go first, while the process may still change
// them: a process that kept root's groups would keep root's file access.
static int SetGroups(uid_t uid, gid_t gid, String& error) {
  struct passwd* pw = getpwuid(uid);
  int rc = pw != nullptr ? initgroups(pw->pw_name, gid) : setgroups(1, &gid);
  return rc == 0 ? 0 : Fail(error, "Error in initgroups() : ");
}

int ProcessSetEID(const String& user, const String& group, String& error) {
  if (!ProcessCanSetID()) {
    error = "Cannot seteuid() as we're not root";
    return -1;
  }
  struct passwd* pw;
  gid_t gid;
  Boolean from_group;
  if (LookUp(user, group, &pw, &gid, &from_group, error) < 0) return -1;
  uid_t uid = pw->pw_uid;
  if (setegid(gid) != 0)
    return Fail(error, from_group ? "Error in setegid(grp) : "
                                  : "Error in setegid(pw) : ");
  if (SetGroups(uid, gid, error) < 0) return -1;
  if (seteuid(uid) != 0) return Fail(error, "Error in seteuid() : ");
  return 0;
}

int ProcessSetEID(int uid, int gid, String& error) {
  if (!ProcessCanSetID()) {
    error = "Cannot seteuid() as we're not root";
    return -1;
  }
  if (setegid(gid) != 0) return Fail(error, "Error in setegid(grp) : ");
  if (SetGroups(uid, gid, error) < 0) return -1;
  if (seteuid(uid) != 0) return Fail(error, "Error in seteuid() : ");
  return 0;
}

int ProcessSetID(const String& user, const String& group, String& error) {
  if (!ProcessCanSetID()) {
    error = "Cannot setuid() as we're not root";
    return -1;
  }
  struct passwd* pw;
  gid_t gid;
  Boolean from_group;
  if (LookUp(user, group, &pw, &gid, &from_group, error) < 0) return -1;
  uid_t uid = pw->pw_uid;
  if (setgid(gid) != 0)
    return Fail(error, from_group ? "Error in setgid(grp) : "
                                  : "Error in setgid(pw) : ");
  if (SetGroups(uid, gid, error) < 0) return -1;
  if (setuid(uid) != 0) return Fail(error, "Error in setuid() : ");
  return 0;
}
