// regctl's secrets: the password of the user of -u, a value left off the
// command line, and the command digest, which prints the digest text of a
// password. A secret is read without echo from the terminal or from a file;
// never from the command line or the environment, where other users of the
// machine could see it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/password.h"
#include "client/regctl.h"
#include "ntypes/pwhash.h"
#include "proto/regproto.h"

namespace regctl {

bool GetPassword(const Options& options, std::string& password) {
  password.clear();
  if (options.user.empty() || options.user == reg_anonymous) return true;
  if (!options.password_file.empty()) {
    if (ReadPasswordFile(options.password_file.c_str(), password)) return true;
    fprintf(stderr, "regctl: cannot read the password file %s: %s\n",
            options.password_file.c_str(), strerror(errno));
    return false;
  }
  std::string prompt = "Password for " + options.user + ": ";
  if (AskTerminal(prompt.c_str(), password)) return true;
  fprintf(stderr,
          "regctl: no terminal to ask for the password of %s; use "
          "--password-file\n",
          options.user.c_str());
  return false;
}

bool ReadValue(Boolean secret, std::string& value) {
  if (secret && isatty(0)) {
    std::string again;
    if (!AskTerminal("Value: ", value) || !AskTerminal("Again: ", again))
      return false;
    if (value != again) {
      fprintf(stderr, "regctl: the two entries differ\n");
      return false;
    }
    return true;
  }
  value.clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
    value.append(buffer, n);
  if (ferror(stdin)) return false;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return true;
}

// Prints (or writes to the file of -o) the digest text of a password read
// like any other: from the file of -f, or twice from the terminal.
int DoDigest(const Call& call, Registry&) {
  std::string password;
  if (!call.options.password_file.empty()) {
    if (!ReadPasswordFile(call.options.password_file.c_str(), password)) {
      fprintf(stderr, "regctl: cannot read the password file %s: %s\n",
              call.options.password_file.c_str(), strerror(errno));
      return EXIT_FAILURE_;
    }
  } else {
    std::string again;
    if (!AskTerminal("Password: ", password) ||
        !AskTerminal("Again: ", again)) {
      fprintf(stderr,
              "regctl: no terminal to ask for the password; use "
              "--password-file\n");
      return EXIT_FAILURE_;
    }
    if (password != again) {
      fprintf(stderr, "regctl: the two entries differ\n");
      return EXIT_FAILURE_;
    }
  }
  String digest;
  PWhash(View(password), digest);
  digest.PemEncode();
  digest += '\n';
  if (call.options.output.empty()) {
    WriteOut(digest);
    return EXIT_OK;
  }
  // A digest is a credential: the file is the owner's alone, also when it
  // existed before with wider rights.
  const char* path = call.options.output.c_str();
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
            write(fd, digest.Chars(), digest.Len()) ==
                static_cast<ssize_t>(digest.Len());
  int saved = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    fprintf(stderr, "regctl: cannot write %s: %s\n", path, strerror(saved));
    return EXIT_FAILURE_;
  }
  return EXIT_OK;
}

}  // namespace regctl
