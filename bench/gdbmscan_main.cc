// gdbmscan: the floor under registryd's start-up. Reads every record of a
// GDBM file, key by key in GDBM's order, the least any loader of the file
// must do, and nothing more: no parsing, no tree.
//
//   gdbmscan [-r runs] file
//
// Each run opens the file as a reader with GDBM's defaults, fetches every
// record and closes it, and prints the records, their bytes, the time and
// the CPU time it took; the last line gives the medians of the runs.

#include <gdbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

double CpuNow() {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One pass over the file; the seconds it took, or -1.
double Scan(const char* path, long* records, long long* bytes) {
  double t0 = Now();
  GDBM_FILE db = gdbm_open(path, 0, GDBM_READER, 0, nullptr);
  if (!db) {
    fprintf(stderr, "cannot open %s: %s\n", path, gdbm_strerror(gdbm_errno));
    return -1;
  }
  *records = 0;
  *bytes = 0;
  datum key = gdbm_firstkey(db);
  while (key.dptr) {
    datum value = gdbm_fetch(db, key);
    if (value.dptr) {
      ++*records;
      *bytes += key.dsize + value.dsize;
      free(value.dptr);
    }
    datum next = gdbm_nextkey(db, key);
    free(key.dptr);
    key = next;
  }
  bool failed = gdbm_errno != GDBM_NO_ERROR && gdbm_errno != GDBM_ITEM_NOT_FOUND;
  gdbm_close(db);
  if (failed) {
    fprintf(stderr, "scan of %s failed: %s\n", path, gdbm_strerror(gdbm_errno));
    return -1;
  }
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int c;
  while ((c = getopt(argc, argv, "r:")) != -1) {
    if (c != 'r' || (runs = atoi(optarg)) < 1) {
      fprintf(stderr, "usage: gdbmscan [-r runs] file\n");
      return 2;
    }
  }
  if (optind != argc - 1) {
    fprintf(stderr, "usage: gdbmscan [-r runs] file\n");
    return 2;
  }
  std::vector<double> times, cpus;
  for (int run = 1; run <= runs; run++) {
    long records;
    long long bytes;
    double cpu0 = CpuNow();
    double t = Scan(argv[optind], &records, &bytes);
    if (t < 0) return 1;
    times.push_back(t);
    cpus.push_back(CpuNow() - cpu0);
    printf("gdbmscan run=%d records=%ld bytes=%lld seconds=%.3fs cpu=%.3fs\n",
           run, records, bytes, t, cpus.back());
  }
  printf("gdbmscan median of %d: seconds=%.3fs cpu=%.3fs\n", runs,
         Median(times), Median(cpus));
  return 0;
}
