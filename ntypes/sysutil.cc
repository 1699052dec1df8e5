#include "ntypes/sysutil.h"

#include <string.h>
#include <time.h>

const char* nerror(int error_number) {
  // strerrordesc_np answers null for numbers without a text, where strerror
  // would format "Unknown error <n>" into a buffer that the next call reuses.
  const char* text = strerrordesc_np(error_number);
  return text != nullptr ? text : "Unknown error";
}

void nsleep(int seconds, int microseconds) {
  if (seconds < 0) seconds = 0;
  if (microseconds < 0) microseconds = 0;
  struct timespec wait;
  wait.tv_sec = seconds + microseconds / 1000000;
  wait.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  nanosleep(&wait, nullptr);
}
