#!/bin/sh
# Measures registryd on a scratch installation: start-up with a database of
# KEYS keys, then read and write throughput through one running daemon.
#
#   bench/run.sh [build-dir]        (default build-bench)
#
# KEYS (200000), SECONDS_EACH (5) and REPEAT (3) may be set in the
# environment. The scratch installation goes under $TMPDIR (or /tmp) and is
# removed at the end; the daemon listens on a port the kernel picks and is
# stopped by its pid, also when the script is interrupted.
set -eu

bin=${1:-build-bench}/bin
keys=${KEYS:-200000}
secs=${SECONDS_EACH:-5}
repeat=${REPEAT:-3}
[ -x "$bin/regbench" ] && [ -x "$bin/registryd" ] ||
  { echo "build regbench and registryd into $bin first" >&2; exit 2; }

home=$(mktemp -d "${TMPDIR:-/tmp}/regbench.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

printf 'Norv Info file.  Do NOT delete.\n' >"$home/.ninfo"
mkdir "$home/etc"

echo "== $(nproc) cores, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/regbench" dbfile -H "$home" -k "$keys"
"$bin/regbench" startup -H "$home" -r 5

NORVHOME=$home "$bin/registryd" -g >"$home/registryd.out" 2>&1 &
pid=$!
i=0
until [ "$(cat "$home/etc/reg.pid" 2>/dev/null)" = "$pid" ]; do
  i=$((i + 1))
  [ $i -lt 600 ] && kill -0 "$pid" 2>/dev/null ||
    { echo "registryd did not come up" >&2; cat "$home/registryd.out" >&2; exit 1; }
  sleep 0.1
done

run() {
  n=0
  while [ $n -lt "$repeat" ]; do
    "$bin/regbench" "$@" -H "$home" -t "$secs"
    n=$((n + 1))
  done
}
for c in 1 8 64; do run get -k "$keys" -c $c -n 10000000; done
for c in 1 8; do run set -k "$keys" -c $c -n 1000000; done
# Each add run creates keys no earlier run made.
n=0
while [ $n -lt "$repeat" ]; do
  "$bin/regbench" add -H "$home" -t "$secs" -c 8 -n 100000 -o $((keys + n * 100000))
  n=$((n + 1))
done
echo "== database after the writes: $(stat -c %s "$home/etc/reg.data") bytes;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
