/*
 * Checks which directory Registry::GetHome picks and that SetRegistry records an address. The home
 * tests build candidate directories below a fresh scratch directory, with or without a valid
 * .ninfo file, point NORVHOME or HOME at them and compare the path returned. Both variables belong
 * to the whole process, so the fixture saves them before each test and restores them afterwards.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/registry.h"

namespace {

// The two blanks after "file." and the final newline are part of the marker; the cases below that
// lack either are invalid.
const std::string kMarker = "Norv Info file.  Do NOT delete.\n";

// A scratch directory for candidate homes; NORVHOME and HOME are saved and
// put back, so every test starts from the environment it found.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown runs even after a failed SetUp, and would otherwise
    // unset variables that had been set.
    Save("NORVHOME", &norvhome);
    Save("HOME", &home);
    char path[] = "/tmp/registry_home_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(path));
    scratch = path;
  }
  void TearDown() override {
    Restore("NORVHOME", norvhome);
    Restore("HOME", home);
    // Empty when mkdtemp failed, in which case there is nothing to remove.
    if (!scratch.empty()) {
      std::string command = "rm -rf '" + scratch + "'";
      ASSERT_EQ(0, system(command.c_str()));
    }
  }

  // Makes dir (below scratch) with a ".ninfo" holding contents; answers the
  // directory's path.
  std::string MakeHome(const std::string& dir, const std::string& contents) {
    std::string path = scratch + "/" + dir;
    mkdir(path.c_str(), 0755);
    FILE* file = fopen((path + "/.ninfo").c_str(), "w");
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_NE(nullptr, file);
    if (file != nullptr) {
      fwrite(contents.data(), 1, contents.size(), file);
      fclose(file);
    }
    return path;
  }

  static std::string GetHome(Boolean fatal) {
    String found = Registry::GetHome(fatal);
    return std::string(found.Chars(), found.Len());
  }

  // Looks for the bare directory, not for a marker in it, so the test that relies on this may be
  // skipped more often than strictly needed.
  static bool AnyFixedCandidateExists() {
    for (const char* dir :
         {"/usr/local/norv", "/opt/norv", "/var/lib/norv", "/norv"})
      if (access(dir, F_OK) == 0) return true;
    return false;
  }

  std::string scratch;

 private:
  struct Saved {
    // Keeps unset apart from empty, which matters here: an empty NORVHOME still rules out the
    // other candidates, an unset one does not.
    bool set = false;
    std::string value;
  };
  static void Save(const char* name, Saved* saved) {
    const char* value = getenv(name);
    saved->set = value != nullptr;
    // Copied at once, since a later setenv may invalidate the pointer that getenv returned.
    if (value != nullptr) saved->value = value;
  }
  static void Restore(const char* name, const Saved& saved) {
    if (saved.set)
      setenv(name, saved.value.c_str(), 1);
    else
      unsetenv(name);
  }
  Saved norvhome, home;
};

TEST_F(HomeTest, MarkerMustBeginWithTheExactBytes) {
  static const struct {
    std::string contents;
    bool valid;
  } cases[] = {
      {kMarker, true},
      {kMarker + "installed 2024\nmore lines\n", true},
      {"Norv Info file. Do NOT delete.\n", false},
      {"Norv Info file.  Do NOT delete.", false},
      {"Norv Info file.  Do NOT Delete.\n", false},
      {"Norv Info file.  Do NOT delete!\n", false},
      {"", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a directory of its own, case0, case1 and so on, so no marker is left over
    // from the one before.
    std::string dir = MakeHome("case" + std::to_string(i++), c.contents);
    setenv("NORVHOME", dir.c_str(), 1);
    EXPECT_EQ(c.valid ? dir : "", GetHome(1)) << c.contents;
  }

  // A ".ninfo" that is a directory, and none at all.
  std::string odd = scratch + "/odd";
  mkdir(odd.c_str(), 0755);
  mkdir((odd + "/.ninfo").c_str(), 0755);
  setenv("NORVHOME", odd.c_str(), 1);
  EXPECT_EQ("", GetHome(1));
  // The scratch directory itself never receives a .ninfo.
  setenv("NORVHOME", scratch.c_str(), 1);
  EXPECT_EQ("", GetHome(1));
}

TEST_F(HomeTest, NorvhomeAloneDecidesWhenSet) {
  std::string valid = MakeHome("norv", kMarker);
  setenv("HOME", scratch.c_str(), 1);  // $HOME/norv is a valid candidate

  // Returned exactly as set, trailing slash included.
  setenv("NORVHOME", (valid + "/").c_str(), 1);
  EXPECT_EQ(valid + "/", GetHome(1));

  // Without a valid marker, or empty, NORVHOME yields the empty text: no
  // other candidate is tried and nothing is fatal.
  setenv("NORVHOME", scratch.c_str(), 1);
  EXPECT_EQ("", GetHome(1));
  setenv("NORVHOME", "", 1);
  EXPECT_EQ("", GetHome(1));

  unsetenv("NORVHOME");
  // The directory passed over while NORVHOME was set is now found through HOME.
  EXPECT_EQ(valid, GetHome(1));
}

TEST_F(HomeTest, WithoutAnyValidCandidate) {
  if (AnyFixedCandidateExists()) GTEST_SKIP() << "a fixed candidate exists here";
  unsetenv("NORVHOME");
  setenv("HOME", scratch.c_str(), 1);
  EXPECT_EQ("", GetHome(0));
  // With HOME missing too, the search must still end in the empty text.
  unsetenv("HOME");
  EXPECT_EQ("", GetHome(0));
  // The exit happens in a child process, so the test itself goes on. The pattern is anchored at
  // both ends and thus covers the whole error output.
  EXPECT_EXIT(GetHome(1), ::testing::ExitedWithCode(1),
              "^Unable to find the directory under which Norv applications have "
              "been\ninstalled.  Please set the environment variable \\$NORVHOME "
              "to point\nto that directory\n$");
}

TEST(RegistryAddress, SetRegistryRecordsTheDaemonsAddress) {
  // The length of kMarker: 31 characters and the newline.
  EXPECT_EQ(32u, Registry::ninfo_msg.Len());
  Registry::SetRegistry(LOCALHOST, 4711);
  EXPECT_EQ(LOCALHOST, Registry::host);
  EXPECT_EQ(4711, Registry::port);
}

}  // namespace
