#ifndef CLIENT_REGISTRY_H
#define CLIENT_REGISTRY_H

#include "ntypes/boolean.h"
#include "ntypes/ipaddr.h"
#include "ntypes/string.h"

// The client library's view of the registry. The static part below holds
// the two process-wide facts every program needs first: where the
// installation directory ("home") is, and at which address the daemon
// listens. The daemon itself uses only this part.
class Registry {
 public:
  // --- Installation directory and the daemon's address --------------------

  // The installation directory: the first candidate that holds a valid
  // marker file ".ninfo" (its contents begin with the bytes of ninfo_msg).
  // When NORVHOME is set, also to the empty text, it alone decides: its
  // value exactly as it stands when valid, otherwise the empty text, and
  // `fatal` has no effect. Else the candidates are $HOME/norv (when HOME is
  // set), /usr/local/norv, /opt/norv and /norv. Without a valid one the
  // answer is the empty text, or, with `fatal` 1, FATAL with a message that
  // asks for NORVHOME ("Hippo's ate the fatal!" should FATAL return).
  // Nothing is cached: every call reads the environment and the markers
  // again.
  static String GetHome(Boolean fatal);

  // Sets the daemon's address directly; the daemon calls it at start-up so
  // that client code in its own process needs no connection file.
  static void SetRegistry(const IPAddr& host, int port);

  // The daemon's address and TCP port; port 0 means not yet known.
  static IPAddr host;
  static int port;

  // The 32 bytes with which a valid marker file begins:
  // "Norv Info file.  Do NOT delete.\n".
  static const ConstString ninfo_msg;

 private:
  // Whether dir + "/.ninfo" can be read and begins with ninfo_msg.
  static Boolean CheckHome(const StringBase& dir);
};

#endif
