#ifndef TESTS_SUPPORT_TEXT_H
#define TESTS_SUPPORT_TEXT_H

// The bytes of a registry string as a std::string, so that a test compares
// and prints them with GoogleTest's own EXPECT_EQ. The copy ends at Len(),
// not at the first 0, so a value holding a 0 byte shows as it is.

#include <string>

#include "ntypes/stringbase.h"

namespace norvtest {

inline std::string Text(const StringBase& s) {
  return std::string(s.ToChars(), s.Len());
}

}  // namespace norvtest

#endif  // TESTS_SUPPORT_TEXT_H
