// Which TLS a client's new connection speaks: the file of authorities that
// the daemon is verified against, the name its certificate must carry, and
// the contexts read from those files, one per file for the life of the
// process. The handshake itself is part of connecting
// (registry_connection.cc).

#include <stdlib.h>

#include <openssl/ssl.h>

#include "client/registry.h"
#include "ntypes/tlssocket.h"

namespace {

// The program's file (SetTlsAuthorities) and how texts name the setting;
// an empty file leaves the choice to the environment.
String program_ca_file;
String program_ca_label;

const char* const CA_VARIABLE = "NORVREG_TLS_CA";
const char* const NAME_VARIABLE = "NORVREG_TLS_NAME";

// Every context read, one per file. A connection borrows its context for
// as long as it lives, a watch's for hours: none is ever freed, so that a
// program that changes files leaves its older connections working.
struct ReadAuthorities {
  String file;
  TlsContext* context;
  ReadAuthorities* next;
};
ReadAuthorities* read_authorities = nullptr;

// The variable's value, or null when it is unset or empty.
const char* Setting(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && value[0] != 0 ? value : nullptr;
}

// The context of the authorities in `file`, read at the first call for it.
// Null with `why` set when the file holds none that can be read; nothing is
// kept then, so the next call reads the file again.
TlsContext* ContextOf(const char* file, String& why) {
  for (ReadAuthorities* r = read_authorities; r != nullptr; r = r->next)
    if (r->file.Compare(file) == 0) return r->context;
  TlsContext* context = TlsContext::ForClient(file, why);
  if (context == nullptr) return nullptr;
  // The daemon frames every answer itself (a status line, and a count of
  // the lines that follow), so a connection that ends without TLS's own
  // closing record truncates nothing unseen: it is the end of the
  // connection, as a plain one's, and the request may go out again on a
  // new one (Registry::WriteReq) as it would over plain TCP.
  SSL_CTX_set_options(context->Get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  read_authorities = new ReadAuthorities{String(file), context,
                                         read_authorities};
  return context;
}

}  // namespace

void Registry::SetTlsAuthorities(const char* ca_file, const char* named_by) {
  program_ca_file = ca_file != nullptr ? ca_file : "";
  program_ca_label = named_by != nullptr ? named_by : "the program's CA file";
}

const char* Registry::TlsAuthorities() {
  if (program_ca_file.Len() > 0) return program_ca_file.Chars();
  return Setting(CA_VARIABLE);
}

int Registry::TlsInForce(TlsContext*& context, String& name, String& source,
                         String& why) {
  context = nullptr;
  const char* file = TlsAuthorities();
  if (file == nullptr) return 0;
  source = program_ca_file.Len() > 0 ? program_ca_label : String(CA_VARIABLE);
  const char* named = Setting(NAME_VARIABLE);
  name = named != nullptr ? String(named) : Registry::host.GetLong();
  String unread;
  context = ContextOf(file, unread);
  if (context != nullptr) return 0;
  why = "Cannot connect to the registry: ";
  why += unread;
  why += "; ";
  why += source;
  why += " must name a PEM file of the authority that signed the registry's "
         "certificate";
  return -1;
}
