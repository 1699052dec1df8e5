#include "upgrade/settings.h"

#include <stdio.h>

#include "ntypes/fatal.h"
#include "ntypes/sysutil.h"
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
  ServerSection(Settings& s, const Ports& p, const String& n)
      : settings(s), ports(p), name(n) {}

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
    // A server's own port comes first; [general] gives every other one.
    Boolean ssl = Has("ssl", value) && value == "yes";
    String port;
    if (!Has(ssl ? "ssl_port" : "port", port))
      port = ssl ? ports.ssl : ports.plain;
    if (port.Len() > 0) {
      AddValue("port", port, Registry::integer);
    } else {
      not_converted++;
      fprintf(stderr,
              "Warning, no %s for server '%s': neither its section nor "
              "[general] names one, so the server has none\n",
              ssl ? "ssl_port" : "port", name.Chars());
    }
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
  const String& name;
};

}  // namespace

// Creates the server's branch and fills it from the skeleton. Answers 0, or
// -1 when the server must be skipped.
static int CreateServer(const String& name) {
  String key(ConstString(SERVERS), name);
  // A key with a blank would not travel as one word; refuse it as the
  // daemon refuses such a name.
  Boolean fits = KeyFitsRequest(key) && name.Len() > 0;
  // The branches above the servers are made as needed: a fresh registry has
  // none of them.
  if (fits && reg.AddBranch(key, user, passwd, 1 /* makeparents */) == 0) {
    // A missing skeleton copies nothing; the settings below still come.
    reg.Copy(ConstString(SKELETON), key, user, passwd);
    return 0;
  }
  if (fits && reg.result_code == result_access_denied)
    FATAL("permission denied - your password was probably wrong", nullptr,
          0);
  not_converted++;
  const char* why = name.Len() == 0 ? "a server needs a name"
                    : !fits ? "a server's name must be a key name, without "
                              "a blank or a control character"
                            : reg.error_msg.Chars();
  printf("Error creating server '%s'\n", name.Chars());
  fprintf(stderr, "Warning, cannot create server '%s': %s\n", name.Chars(),
          why);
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
  ServerSection(settings, ports, name).Write();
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
