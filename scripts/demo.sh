#!/bin/sh
# Starts registryd in the foreground on a demo installation directory inside
# the build tree, and says how a second terminal reaches it. Ctrl-C stops it.
#
#   scripts/demo.sh [build-directory]
#
# The demo installation keeps its registry between runs; remove
# <build>/demo-home to start afresh.
set -e

build=${1:-build}
daemon="$build/bin/registryd"
if [ ! -x "$daemon" ]; then
  echo "No $daemon: build first (make build)." >&2
  exit 1
fi
build=$(cd "$build" && pwd)
home="$build/demo-home"

mkdir -p "$home/etc"
if [ ! -f "$home/.ninfo" ]; then
  printf 'Norv Info file.  Do NOT delete.\n' > "$home/.ninfo"
fi
# The daemon listens on every local address. The seed of a new demo
# registry admits clients from this machine only (addresses starting
# "127."): the value conf!reg!allow!IP, base64 "MTI3Lg==".
if [ ! -f "$home/etc/reg.data" ] && [ ! -f "$home/etc/reg.dist" ]; then
  printf 'conf!reg!allow!IP - = 1 MTI3Lg==\n' > "$home/etc/reg.dist"
fi

rm -f "$home/etc/reg.pid"
NORVHOME="$home" "$daemon" -g &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM

# Wait (at most 30 s) until the daemon has written its pid file: by then the
# connection file names its port.
tries=0
while [ "$(cat "$home/etc/reg.pid" 2>/dev/null)" != "$pid" ]; do
  if ! kill -0 $pid 2>/dev/null || [ $tries -ge 300 ]; then
    echo "registryd did not start." >&2
    wait $pid || true
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
port=$(sed -n 's/^port=//p' "$home/etc/reg.info")

cat <<EOF

registryd is serving (pid $pid).
  Installation directory: $home
  Connection file:        $home/etc/reg.info (host=127.0.0.1, port=$port)

From a second terminal, talk to it with bash (one request per connection):
  exec 3<>/dev/tcp/127.0.0.1/$port; printf 'get conf!paths!norvhome\n' >&3; head -1 <&3; exec 3<&-
  exec 3<>/dev/tcp/127.0.0.1/$port; printf 'display !\n' >&3; timeout 1 cat <&3; exec 3<&-
Client programs find it through the connection file:
  export NORVHOME=$home

Press Ctrl-C here to stop it.
EOF

status=0
wait $pid || status=$?
# A signal interrupts the first wait; wait for the daemon's own end.
if kill -0 $pid 2>/dev/null; then wait $pid || status=$?; fi
exit $status
