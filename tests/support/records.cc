#include "tests/support/records.h"

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "tests/support/text.h"

namespace norvtest {

std::map<std::string, std::string> Records(const std::string& path) {
  std::map<std::string, std::string> out;
  DBM db;
  if (db.Open(String(path.c_str()), DBM::ReadOnly, 0) < 0) {
    out["<unreadable>"] = path;
    return out;
  }
  for (String key = db.FirstKey(); key.Len() > 0; key = db.NextKey(key)) {
    String record;
    db.Lookup(key, record);
    out[Text(key)] = Text(record);
  }
  return out;
}

}  // namespace norvtest
