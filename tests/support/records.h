#ifndef TESTS_SUPPORT_RECORDS_H
#define TESTS_SUPPORT_RECORDS_H

// The records of a registry database file read straight from GDBM, for
// comparing what a daemon left on disk with what it acknowledged.

#include <map>
#include <string>

namespace norvtest {

// Every record of the registry whose GDBM file is at `path`, by key: the
// file's records (less its mark) with the change journal beside it applied
// (the segments the file does not cover), as the next start of a daemon
// would apply it; or the single entry "<unreadable>"
// (holding the path) when the file does not open. Only for a file that no
// daemon has open. A file that a crash left in need of recovery lists no
// records of its own here; the daemon rebuilds it when it opens it next.
std::map<std::string, std::string> Records(const std::string& path);

}  // namespace norvtest

#endif  // TESTS_SUPPORT_RECORDS_H
