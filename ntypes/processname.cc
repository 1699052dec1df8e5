// The machine's qualified host name, for settings that name this host.

#include <unistd.h>

#include "ntypes/diskfile.h"
#include "ntypes/process.h"

// Appends "." and domain to name, dropping one leading dot of the domain.
static void AppendDomain(String& name, const StringBase& domain) {
  ConstString rest(domain);
  if (rest.Len() > 0 && rest.Char(0) == '.') rest.Skip(1);
  name += ".";
  name += rest;
}

// The rest of the first "domain" line of resolv.conf, blanks and control
// bytes stripped. Returns -1 when the file cannot be read or has no such
// line; a line with nothing behind the word gives an empty domain.
static int ResolvConfDomain(String& domain) {
  String contents;
  DiskFile file;
  if (file.OpenReadString(ConstString("/etc/resolv.conf"), contents) < 0)
    return -1;
  ConstString rest(contents), line, word;
  while (rest.ChopLine(line, '\n') == 0) {
    if (line.ChopWord(word, 1 /* quotes */) < 0) continue;
    if (word.CompareI("domain") != 0) continue;
    domain = line;
    domain.Trim();
    return 0;
  }
  return -1;
}

String ProcessGetIPName() {
  char host[80];
  if (gethostname(host, sizeof host) != 0) host[0] = 0;
  host[sizeof host - 1] = 0;
  String name(host);
  if (name.Contains('.')) return name;

  String domain;
  if (ResolvConfDomain(domain) == 0) {
    AppendDomain(name, domain);
    return name;
  }

  char nis[256];
  if (getdomainname(nis, sizeof nis) == 0) {
    nis[sizeof nis - 1] = 0;
    ConstString found(nis);
    if (found.Len() > 0 && found != "(none)") AppendDomain(name, found);
  }
  return name;
}
