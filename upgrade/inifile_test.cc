#include "upgrade/inifile.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/fatal.h"
#include "tests/support/text.h"
#include "upgrade/upgrade.h"

namespace {

using norvtest::Text;

// The table as sorted lines "[section]" and "name|value", so that the chain
// order of the tables does not matter.
std::string Dump(Sections* table) {
  std::vector<std::string> names;
  TableIterator<String, Settings*> sections_walk(*table);
  while (auto* section = sections_walk.Next()) {
    std::vector<std::string> lines;
    TableIterator<String, String> walk(*section->value);
    while (auto* setting = walk.Next())
      lines.push_back(Text(setting->key) + "|" + Text(setting->value));
    std::sort(lines.begin(), lines.end());
    std::string block = "[" + Text(section->key) + "]";
    for (const std::string& line : lines) block += " " + line;
    names.push_back(block);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

TEST(ParseSections, ReadsTheOldFormat) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"[General]\nPort=80\nUser=Web\n", "[general] port|80 user|Web\n"},
      {"[general]\r\nport=80\r\nuser=www\r\n", "[general] port|80 user|www\n"},
      {"[Server Alpha]\ndocroot=/Srv/A\n", "[server alpha] docroot|/Srv/A\n"},
      // Blanks round "=" belong to the name and the value.
      {"[g]\nport = 80\n", "[g] port | 80\n"},
      {"  \t[g]  \n\t a=b c \r\n", "[g] a|b c\n"},
      {"[g]\na=b=c\n=x\n", "[g] a|b=c |x\n"},
      // Repeated settings: the latest first; an empty earlier value is
      // replaced, an empty later one still takes the separator.
      {"[s]\nindex=a.html\nindex=b.html\nindex=c\n",
       "[s] index|c, b.html, a.html\n"},
      {"[s]\nx=\nx=1\ny=1\ny=\n", "[s] x|1 y|, 1\n"},
      // A header seen again starts its section over.
      {"[general]\nport=80\n[other]\n[GENERAL]\nuser=x\n",
       "[general] user|x\n[other]\n"},
      // Comments and lines without "=" are ignored; ";" starts no comment.
      {"[g]\n#docroot=/x\ndocroot\n# note\n;a=1\n", "[g] ;a|1\n"},
      // Settings before the first header have nowhere to go.
      {"port=80\n[g]\n", "[g]\n"},
      // The first and last bytes of a header go, whatever they are.
      {"[x\n[\n(ab)\n", "[]\n"},
      {"[x\n(ab)\n", "[]\n"},
      {"[a]]\n", "[a]]\n"},
      {"[g]\nA\x01=\xe9T\xc9\n", "[g] a\x01|\xe9T\xc9\n"},
  };
  for (const auto& c : cases) {
    Sections* table = ParseSections(ConstString(c.in));
    EXPECT_EQ(c.out, Dump(table)) << c.in;
    FreeSections(table);
  }
}

std::string fatal_report;
void RecordFatal(const char* report) { fatal_report = report; }

TEST(ReadFile, ReadsIntoSectionsOrStops) {
  char dir[] = "/tmp/inifile_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/server.ini";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("[general]\nport=80\n", f);
  fclose(f);

  ReadFile(String(path.c_str()));
  ASSERT_NE(nullptr, sections);
  EXPECT_EQ("[general] port|80\n", Dump(sections));
  ReadFile(String(path.c_str()));  // the earlier table is freed
  EXPECT_EQ("[general] port|80\n", Dump(sections));

  SetFatal(RecordFatal);
  ReadFile(String(dir));
  EXPECT_EQ(std::string("error opening file: ") + dir, fatal_report);
  ReadFile(String((path + ".missing").c_str()));
  EXPECT_EQ("error opening file: " + path + ".missing", fatal_report);
  SetFatal(nullptr);

  FreeSections(sections);
  sections = nullptr;
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
