#ifndef NTYPES_INSTALLDIR_H
#define NTYPES_INSTALLDIR_H

// The installation directory of Norv applications ("home"): the directory
// whose ".ninfo" marker begins with "Norv Info file.  Do NOT delete.\n",
// and the files of the registry below its etc/. Programs find it by
// NORVHOME, else $HOME/norv, else /usr/local/norv, /opt/norv, /var/lib/norv
// (where the Debian package keeps a new registry) and /norv, in that order;
// NORVHOME, when set, is the only place looked at.
//
// The directory itself, its marker and the public connection file
// reg.info are for every local user to read: that is how the clients of
// all the applications find the daemon. etc/ (the database, the journal,
// the administrator's file) and log/ are the owner's alone.
//
// Every program that names a file of the registry takes its path from
// here, so that no two of them can spell one differently.

#include "ntypes/boolean.h"
#include "ntypes/string.h"

class InstallDir {
 public:
  // The marker's first bytes.
  static const ConstString marker_text;

  // Finds the installation directory. An empty dir() when none is found;
  // with `fatal` (1) the program stops instead, asking for NORVHOME, unless
  // NORVHOME is set: a NORVHOME that names no installation always answers
  // an empty dir(), for the caller to say what it was looking for.
  static InstallDir Find(Boolean fatal);

  // The installation directory of a program that cannot run without one:
  // Find(1), and a stop that asks for NORVHOME when none is found.
  static InstallDir Required();

  // Whether dir holds the marker of an installation directory.
  static Boolean IsHome(const StringBase& dir);

  // The directory itself: empty when Find found none.
  const String& dir() const { return home; }
  Boolean found() const { return home.Len() > 0; }

  // The connection file that every local user may read: <home>/reg.info,
  // beside the marker. Info() holds the same lines inside the private etc/
  // for the clients that look only there.
  String PublicInfo() const { return Path("/reg.info"); }

  // The registry's files below <home>/etc/.
  String Data() const { return Path("/etc/reg.data"); }       // the database
  String DataTmp() const { return Path("/etc/reg.data.tmp"); }  // a download
  String Info() const { return Path("/etc/reg.info"); }  // the address file
  String Admin() const { return Path("/etc/reg.admin"); }  // first admin
  String Pid() const { return Path("/etc/reg.pid"); }  // the daemon's pid
  // The recent changes a clean stop keeps for the next start's watchers
  // (server/changes/historyfile.h); only between the two.
  String History() const { return Path("/etc/reg.history"); }
  // The address of the daemon's HTTP listener (registryd --http), in the
  // form of the address file; only while it has one.
  String Http() const { return Path("/etc/reg.http"); }

  explicit InstallDir(const StringBase& dir) : home(dir) {}

 private:
  String Path(const char* below) const {
    return String(home, ConstString(below));
  }

  String home;
};

#endif
