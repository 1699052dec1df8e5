#!/bin/sh
# Installs, on a Debian machine, the packages that building and testing need,
# and only those that dpkg does not already report as installed.
set -e
# dpkg-dev: dpkg-shlibdeps, with which make deb (and install_test) names
# the library packages the programs need. python3-prometheus-client: the
# Prometheus text parser that the tests read /metrics and regctl stats
# --prometheus with.
needed="cmake g++ make libgdbm-dev libssl-dev libc-ares-dev libgtest-dev strace openssl dpkg-dev python3-prometheus-client"
missing=""
for p in $needed; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages:$missing. Run as root, or install them with apt-get." >&2
  exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q $missing
