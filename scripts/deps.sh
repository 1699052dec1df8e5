#!/bin/sh
# Installs, on a Debian machine, the packages that building and testing need,
# and only those that dpkg does not already report as installed.
set -e
# dpkg-dev: dpkg-shlibdeps, with which make deb (and install_test) names
# the library packages the programs need. python3-prometheus-client: the
# Prometheus text parser that the tests read /metrics and regctl stats
# --prometheus with. libsystemd-dev: sd_notify, with which registryd tells
# systemd that it serves (Type=notify); the package's programs then depend
# on libsystemd0, which dpkg-shlibdeps names. util-linux: prlimit, under
# which the tests start registryd with low limits on open files. systemd:
# systemd-analyze, which install_test asks to rate the units' exposure.
needed="cmake g++ make libgdbm-dev libssl-dev libc-ares-dev libsystemd-dev libgtest-dev strace openssl dpkg-dev python3-prometheus-client util-linux systemd"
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
