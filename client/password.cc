/*
 * Reads one line, byte by byte, into the caller's string, from the controlling terminal or a file.
 */
#include "client/password.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

bool AskTerminal(const char* prompt, std::string& answer) {
  // Works even when standard input is redirected, as when regctl import reads a pipe.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  struct termios saved, quiet;
  bool restore = tcgetattr(tty, &saved) == 0;
  if (restore) {
    quiet = saved;
    // ICANON stays as it was, so in the usual line mode backspace still edits.
    quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  if (write(tty, prompt, strlen(prompt)) < 0) {
    // The prompt is a courtesy; the answer is what matters.
  }
  answer.clear();
  char c;
  ssize_t n;
  while ((n = read(tty, &c, 1)) == 1 && c != '\n') answer += c;
  if (restore) tcsetattr(tty, TCSAFLUSH, &saved);
  if (write(tty, "\n", 1) < 0) {
  }
  close(tty);
  // End of input (n == 0) still succeeds, perhaps with an empty answer.
  return n >= 0;
}

bool ReadPasswordFile(const char* path, std::string& password) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  password.clear();
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') password += static_cast<char>(c);
  bool ok = !ferror(file);
  fclose(file);
  // "abc\r\n" gives "abc"; only one '\r' is dropped.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return ok;
}
