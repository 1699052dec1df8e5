// The keys every registry must hold, and its first administrator, whose
// password digest the installation supplies in <home>/etc/reg.admin.

#include "server/store/regdata.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include "ntypes/dbm.h"
#include "ntypes/diskfile.h"
#include "ntypes/durablefile.h"
#include "ntypes/filelock.h"
#include "ntypes/fatal.h"
#include "ntypes/installdir.h"
#include "ntypes/sysutil.h"
#include "proto/regproto.h"
#include "server/tree/node.h"
#include "server/tree/noderecord.h"

namespace {

// The administrator's user key: the users' prefix and the name "admin".
String AdminKey() { return String(reg_users_prefix) + reg_admin_user; }

// A password digest as the registry stores it: the base64 text of 16 bytes,
// 22 significant characters and "==".
Boolean IsDigestText(const StringBase& text) {
  if (text.Len() != 24 || text.Char(22) != '=' || text.Char(23) != '=')
    return 0;
  for (unsigned i = 0; i < 22; i++) {
    char c = text.Char(i);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return 0;
  }
  return 1;
}

}  // namespace

int RegData::PostInit(String& error) {
  String home = InstallDir::Find(1).dir();
  registry.Add(ConstString("conf"), Node::branch, Node::text);
  registry.Add(ConstString("conf!reg"), Node::branch, Node::text);
  registry.Add(ConstString("conf!paths"), Node::branch, Node::text);
  registry.Add(ConstString("conf!paths!norvhome"), Node::value, Node::text);
  // Written only when it changed: a start that changes nothing leaves the
  // journal empty, and its clean stop has no snapshot to take.
  String now;
  Node::types type;
  Node* root = registry.Root();
  if (root->Get(ConstString("conf!paths!norvhome"), now, type) != 1 ||
      !(now == home))
    registry.Set(ConstString("conf!paths!norvhome"), home);
  if (root->Find(AdminKey())) return 0;
  return AddInitialAdmin(home, error);
}

// The installation supplies the first administrator as the digest of its
// password in <home>/etc/reg.admin, a file for the owner's eyes only.
int RegData::AddInitialAdmin(const String& home, String& error) {
  String digest;
  int found = ReadAdminFile(InstallDir(home).Admin(), digest, error);
  if (found <= 0) return found;
  registry.Add(ConstString(reg_users_branch), Node::branch, Node::text);
  String admin_key = AdminKey();
  registry.Add(admin_key, Node::value, Node::encrypted);
  registry.Set(admin_key, digest);
  return 0;
}

int RegData::ReadAdminFile(const String& path, String& digest, String& error) {
  String user;
  int found = ReadAdminFile(path, user, digest, error);
  // A replica's file may name a replication user: no administrator's
  // digest to seed a registry with.
  if (found > 0 && user.Len() > 0 && user != reg_admin_user) {
    digest.Left(0);
    return 0;
  }
  return found;
}

int RegData::ReadAdminFile(const String& path, String& user, String& digest,
                           String& error) {
  struct stat info;
  if (stat(path.Chars(), &info) != 0) {
    int reason = errno;
    if (reason == ENOENT) return 0;
    error = "Unable to read " + path + ": " + nerror(reason);
    return -1;
  }
  if (info.st_mode & (S_IRGRP | S_IROTH)) {
    error = path + " may be read by others than its owner; make it private "
                   "with chmod 0600 " + path;
    return -1;
  }
  String contents;
  DiskFile file;
  if (file.OpenReadString(path, contents) < 0) {
    int reason = errno;
    error = "Unable to read " + path + ": " + nerror(reason);
    return -1;
  }
  ConstString rest(contents), line;
  rest.ChopLine(line, '\n');
  String first(line);
  first.Trim();
  ConstString words(first), word, second;
  user.Left(0);
  if (words.ChopWord(word, 0) == 0 && words.ChopWord(second, 0) == 0) {
    user = word;
    digest = second;
  } else {
    digest = first;
  }
  if (!IsDigestText(digest) || (user.Len() > 0 && !RegFitName(user))) {
    error = "The first line of " + path +
            " must be the administrator's password digest, or a user's name "
            "and his password digest: the base64 text of its 16 bytes, 24 "
            "characters (regctl digest makes it)";
    digest.Left(0);
    return -1;
  }
  return 1;
}
