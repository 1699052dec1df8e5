// Export, watch and import all compare keys held as std::string, the
// watchers' and the import's, with the views of the tree.
#ifndef SERVER_WATCH_WATCHKEYS_H
#define SERVER_WATCH_WATCHKEYS_H

#include <string.h>

#include <string>

#include "ntypes/conststring.h"

inline Boolean Same(const StringBase& a, const std::string& b) {
  return a.Len() == b.size() && memcmp(a.TouChars(), b.data(), b.size()) == 0;
}

inline ConstString View(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

#endif
