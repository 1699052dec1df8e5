#!/bin/sh
# Starts registryd in the foreground on a demo installation directory inside
# the build tree, and says how a second terminal reaches it. Ctrl-C stops it.
#
#   scripts/demo.sh [build-directory]
#
# The demo installation keeps its registry between runs; remove
# <build>/demo-home to start afresh.
#
# With TLS=1 (make run TLS=1) the port speaks TLS only: the demo makes an
# authority and a certificate for 127.0.0.1 in <build>/demo-home/tls with
# the openssl command, once, and clients verify the daemon against the
# authority (NORVREG_TLS_CA).
set -e

build=${1:-build}
daemon="$build/bin/registryd"
if [ ! -x "$daemon" ]; then
  echo "No $daemon: build first (make build)." >&2
  exit 1
fi
build=$(cd "$build" && pwd)
home="$build/demo-home"

# The daemon listens on every local address. The seed of a new demo
# registry admits clients from this machine only (addresses starting
# "127."): the value conf!reg!allow!IP (scripts/newhome.sh).
"$(dirname "$0")/newhome.sh" "$home"

# The administrator "admin": a daemon whose registry has none yet creates it
# from the password digest in etc/reg.admin, a file private to its owner.
# When there is none, a demo run from a terminal asks for a password and
# lets regctl write the digest.
regctl="$build/bin/regctl"
if [ ! -f "$home/etc/reg.admin" ] && [ ! -f "$home/etc/reg.data" ] &&
   [ -x "$regctl" ] && [ -t 0 ]; then
  echo "Choose a password for the registry administrator \"admin\"."
  "$regctl" -o "$home/etc/reg.admin" digest ||
    echo "No administrator made; see below how to make one." >&2
fi

tls_options=
if [ "${TLS:-0}" = 1 ]; then
  tls="$home/tls"
  if [ ! -f "$tls/server.key" ]; then
    if ! command -v openssl >/dev/null; then
      echo "TLS=1 needs the openssl command (apt-get install openssl)." >&2
      exit 1
    fi
    mkdir -p "$tls"
    chmod 0700 "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 365 \
      -subj "/CN=norv demo authority" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$tls/server.key" -out "$tls/server.csr" \
      -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tls/server.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" \
      -CAkey "$tls/ca.key" -CAcreateserial -days 365 \
      -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
  fi
  tls_options="--tls-cert $tls/server.pem --tls-key $tls/server.key"
fi

rm -f "$home/etc/reg.pid"
# The options are words of their own.
NORVHOME="$home" "$daemon" -g $tls_options &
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
port=$(sed -n 's/^port=//p' "$home/reg.info")

if [ -n "$tls_options" ]; then
  export NORVREG_TLS_CA="$tls/ca.pem"
  cat <<EOF

registryd is serving TLS only (pid $pid).
  Installation directory: $home
  Connection file:        $home/reg.info (host=127.0.0.1, port=$port)
  Certificate:            $tls/server.pem, for 127.0.0.1 and localhost
  Authority:              $tls/ca.pem

From a second terminal, clients verify the daemon against the authority:
  export NORVHOME=$home PATH=$build/bin:\$PATH
  export NORVREG_TLS_CA=$tls/ca.pem
  regctl -u admin -m add text 'demo!greeting' 'Hello'
  regctl get 'demo!greeting'
  regctl --tls-ca $tls/ca.pem list '!'
  printf 'get demo!greeting\n' | openssl s_client -quiet -CAfile $tls/ca.pem -verify_ip 127.0.0.1 -connect 127.0.0.1:$port
A client speaking plain text gets nothing:
  exec 3<>/dev/tcp/127.0.0.1/$port; printf 'get demo!greeting\n' >&3; timeout 1 cat <&3; exec 3<&-
EOF
else
cat <<EOF

registryd is serving (pid $pid).
  Installation directory: $home
  Connection file:        $home/reg.info (host=127.0.0.1, port=$port)

From a second terminal, talk to it with bash (one request per connection):
  exec 3<>/dev/tcp/127.0.0.1/$port; printf 'get conf!paths!norvhome\n' >&3; head -1 <&3; exec 3<&-
  exec 3<>/dev/tcp/127.0.0.1/$port; printf 'display !\n' >&3; timeout 1 cat <&3; exec 3<&-
Client programs find it through the connection file. Administer it with
regctl (regctl --help tells all):
  export NORVHOME=$home PATH=$build/bin:\$PATH
  regctl -u admin validate
  regctl -u admin -m add text 'demo!greeting' 'Hello'
  regctl get 'demo!greeting'
  regctl list '!'
  regctl display demo
  regctl -u admin add encrypted 'conf!reg!users!alice'
  regctl -u admin setaccess demo alice
  regctl -u alice set 'demo!greeting' 'Hello from alice'
Passwords are asked for without echo (or read with -f FILE). The user
"admin" comes from the digest that
  regctl -o $home/etc/reg.admin digest
writes; the daemon reads that file when it starts with a registry that has
no administrator yet. make run TLS=1 shows the same daemon speaking TLS.
EOF
fi
# regctl tells a missing key (status 1) from a refused read of a user's
# digest (status 2).
admin=0
if [ -x "$regctl" ]; then
  NORVREG="127.0.0.1:$port" "$regctl" get 'conf!reg!users!admin' \
    >/dev/null 2>&1 || admin=$?
fi
if [ $admin -eq 1 ]; then
  cat <<EOF
This registry has no administrator yet: stop this demo, run the digest
command above, and start it again.
EOF
fi
cat <<EOF

Press Ctrl-C here to stop it.
EOF

status=0
wait $pid || status=$?
# A signal interrupts the first wait; wait for the daemon's own end.
if kill -0 $pid 2>/dev/null; then wait $pid || status=$?; fi
exit $status
