#include "upgrade/settings.h"

#include <stdio.h>

#include "ntypes/fatal.h"
#include "ntypes/process.h"
#include "proto/regproto.h"
#include "upgrade/dbfile.h"
#include "upgrade/upgrade.h"

static const char EXTENDED_LOG_FORMAT[] =
    "%T|%h|%M %U|%{Content-Type}o|%s|%u|%b|%{Cookie}i|%{Referer}i|"
    "%{User-Agent}i";
static const char PLAIN_LOG_FORMAT[] = "h %l %u %t \"%r\" %s %b";

static const char SERVERS[] = "conf!web!servers!";
static const char SKELETON[] = "conf!web!skel";

namespace {

// The ports of "[general]", which every server needs for its "port".
struct Ports {
  String plain;
  String ssl;
};

// One server section and what its conversion reads from it.
class ServerSection {
 public:
  ServerSection(Settings& s, const Ports& p) : settings(s), ports(p) {}

  // Writes the server's settings in their fixed order, which the helpers
  // below keep among themselves and in sequence.
  void Write() {
    WriteLogging();
    WriteCgi();
    WriteNetwork();
    WriteMaps();
  }

 private:
  // Whether the section has `name`, and its value in `value`.
  Boolean Has(const char* name, String& value) {
    return settings.Lookup(ConstString(name), value) == 0;
  }

  // A setting copied as it stands to `key`.
  void Copy(const char* name, const char* key, Registry::RegType type) {
    String value;
    if (Has(name, value)) AddValue(key, value, type);
  }

  void WriteLogging() {
    Copy("docroot", "docroot", Registry::text);
    String value;
    if (Has("logdir", value)) {
      AddValue("modules!log!enabled", "yes", Registry::text);
      AddValue("modules!log!filename", value + "/transfer", Registry::text);
    }
    if (Has("logging", value)) {
      AddValue("modules!log!enabled", "yes", Registry::text);
      AddValue("modules!log!format",
               value == "extended" ? EXTENDED_LOG_FORMAT : PLAIN_LOG_FORMAT,
               Registry::text);
    }
  }

  void WriteCgi() {
    Copy("usercgi", "modules!cgi!allowanywhere", Registry::boolean);
    Copy("cgilimitcpu", "modules!cgi!ulimitcpu", Registry::integer);
    Copy("cgiautosetid", "modules!cgi!autoid", Registry::boolean);
    Copy("cgilimitas", "modules!cgi!ulimitas", Registry::integer);
  }

  void WriteNetwork() {
    String value;
    // Only "never" turned lookups off; anything else keeps the default.
    if (Has("dnslookup", value) && value.CompareI("never") == 0)
      AddValue("dnslookup", "no", Registry::boolean);
    Copy("index", "modules!index!files", Registry::text);
    Boolean ssl = Has("ssl", value) && value == "yes";
    AddValue("port", ssl ? ports.ssl : ports.plain, Registry::integer);
    if (!Has("ipname", value)) value = ProcessGetIPName();
    AddValue("ip_name", value, Registry::text);
  }

  void WriteMaps() {
    String value;
    Boolean listings = Has("dirlistings", value) && value == "always";
    AddValue("modules!dirlist!enabled", listings ? "yes" : "no",
             Registry::boolean);
    if (Has("homedir", value)) {
      AddValue("modules!map!homedir!enabled", "yes", Registry::text);
      // "-" meant: take the home directories from the password file.
      if (value == "-")
        AddValue("modules!map!homedir!file", "/etc/passwd", Registry::text);
      else
        AddValue("modules!map!homedir!path", value, Registry::text);
    }
  }

  Settings& settings;
  const Ports& ports;
};

}  // namespace

// Creates the server's branch and fills it from the skeleton. Answers 0, or
// -1 when the server must be skipped.
static int CreateServer(const String& name) {
  String key(ConstString(SERVERS), name);
  // A key with a blank would not travel as one word; refuse it as the
  // daemon refuses such a name.
  Boolean fits = KeyFitsRequest(key);
  if (fits && reg.AddBranch(key, user, passwd, 0 /* makeparents */) == 0) {
    // A missing skeleton copies nothing; the settings below still come.
    reg.Copy(ConstString(SKELETON), key, user, passwd);
    return 0;
  }
  printf("Error creating server '%s'\n", name.Chars());
  if (fits && reg.result_code == result_access_denied)
    FATAL("permission denied - your password was probably wrong\n", nullptr,
          0);
  return -1;
}

static void WriteServer(const String& section_name, Settings& settings,
                        const Ports& ports) {
  ConstString rest(section_name), word;
  rest.ChopWord(word, 1 /* quotes */);
  String name(rest);
  printf("\nAdding server %s\n  Copying defaults\n", name.Chars());
  if (CreateServer(name) < 0) return;

  regbase = String(ConstString(SERVERS), name);
  regbase += '!';
  printf("  Importing settings\n");
  ServerSection(settings, ports).Write();
  String dbfile;
  if (settings.Lookup(ConstString("dbfile"), dbfile) == 0) DBfile(dbfile);
}

void WriteSettings() {
  Settings* general = nullptr;
  if (sections == nullptr || sections->count == 0 ||
      sections->Lookup(ConstString("general"), general) < 0) {
    FATAL("no [general] section", nullptr, 0);
    return;
  }
  Ports ports;
  general->Lookup(ConstString("port"), ports.plain);
  general->Lookup(ConstString("ssl_port"), ports.ssl);

  regbase = "conf!web!";
  String value;
  if (general->Lookup(ConstString("user"), value) == 0)
    AddValue("user", value, Registry::text);
  if (general->Lookup(ConstString("group"), value) == 0)
    AddValue("group", value, Registry::text);

  TableIterator<String, Settings*> walk(*sections);
  while (TableItem<String, Settings*>* item = walk.Next())
    if (item->key.StartsWith(ConstString("server")))
      WriteServer(item->key, *item->value, ports);
}
