/*
 * Builds the text of a fatal error and passes it to the installed handler or to standard error.
 */
#include "ntypes/fatal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void (*fatal_handler)(const char*) = nullptr;

void SetFatal(void (*handler)(const char*)) { fatal_handler = handler; }

void FATAL(const char* message, const char* file, int line) {
  if (message == nullptr) message = "NULL";
  char* report = nullptr;
  if (file != nullptr) {
    // This call just measures: "x at f:3" gives 8, so 9 bytes are allocated with the terminator.
    int n = snprintf(nullptr, 0, "%s at %s:%d", message, file, line);
    report = static_cast<char*>(malloc(n + 1));
    snprintf(report, n + 1, "%s at %s:%d", message, file, line);
  }
  const char* text = report != nullptr ? report : message;
  if (fatal_handler != nullptr) {
    fatal_handler(text);
    free(report);
    return;
  }
  fprintf(stderr, "%s\n", text);
  exit(1);
}
