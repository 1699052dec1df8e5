// Clocks, and the statistics that the modes print: medians, percentiles and
// the line of latencies of the probe.

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "bench/regbench.h"

namespace regbench {

double Now() {
  // CLOCK_MONOTONIC does not jump when the wall clock is set, so only differences between two
  // readings mean anything.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void SleepMs(int ms) {
  // The split keeps tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns. A signal can
  // end the sleep early, as the remainder is not slept.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

double CpuSeconds(const struct rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: of 1, 2, 3, 4 it takes index 2,
  // which is 3.
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank: ten samples at p=0.5 give 0.5 * 9 + 0.5 = 5, so index 5.
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double LatencyMs(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  // Truncates instead of rounding: 1000 samples at p=0.5 give index 500, and p=1 gives 1000,
  // clamped to 999, the maximum.
  return 1000.0 * sorted[std::min(sorted.size() - 1,
                                  (size_t)(p * sorted.size()))];
}

void PrintLatencies(const char* name, std::vector<float> sorted, double wall,
                    long errors, pid_t server, double server_before) {
  // The argument may come in any order; LatencyMs needs it ascending.
  std::sort(sorted.begin(), sorted.end());
  long over5 = 0, over50 = 0;
  for (float s : sorted) {
    over5 += s > 0.005f;
    over50 += s > 0.050f;
  }
  printf("%s requests=%zu seconds=%.2f rate=%.0f/s p50=%.3fms p90=%.3fms "
         "p99=%.3fms p99.9=%.3fms max=%.3fms over5ms=%ld over50ms=%ld "
         "errors=%ld",
         name, sorted.size(), wall, wall > 0 ? sorted.size() / wall : 0.0,
         LatencyMs(sorted, 0.5), LatencyMs(sorted, 0.9),
         LatencyMs(sorted, 0.99), LatencyMs(sorted, 0.999),
         LatencyMs(sorted, 1.0), over5, over50, errors);
  double server_after = ProcessCpu(server);
  // A negative reading on either side leaves the CPU figure out of the line.
  if (server_before >= 0 && server_after >= 0)
    printf(" server_cpu=%.2fs", server_after - server_before);
  printf("\n");
}

}  // namespace regbench
