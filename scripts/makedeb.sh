#!/bin/sh
# Builds the Debian package norv-registry from the programs of a build
# directory:
#
#   scripts/makedeb.sh <build-dir> <output-dir>
#
# The files are those of `make install` with PREFIX=/usr and the
# installation directory /opt/norv (one of the places the client library
# searches); the units go to /lib/systemd/system. The package's scripts make
# the system user norv, prepare /opt/norv and /opt/norv-replica for it, and
# start the registryd service on port 7950 where systemd runs. Removing the
# package stops the services and removes the programs; the registries in
# /opt/norv and /opt/norv-replica stay, as data does, until the
# administrator removes them.
set -e
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
version=$(sed -n 's/^#define NORV_VERSION "\(.*\)"$/\1/p' proto/version.h)
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT

make -s install-files BUILD="$build" DESTDIR="$stage" PREFIX=/usr \
  NORVHOME=/opt/norv REPLICAHOME=/opt/norv-replica \
  UNITDIR=/lib/systemd/system MANDIR=/usr/share/man \
  COMPLETIONDIR=/usr/share/bash-completion/completions NOHOME=1 >/dev/null
gzip -9n "$stage"/usr/share/man/man1/* "$stage"/usr/share/man/man8/*

# The packages that hold the libraries the programs link.
depends=$(for program in registryd regctl n1upgrade; do
            ldd "$stage/usr/bin/$program" | awk '/=> \// { print $3 }'
          done | sort -u | while read -r lib; do
            dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null
          done | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g')

mkdir "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: norv-registry
Version: $version-1
Architecture: $arch
Maintainer: Norv Registry developers <root@localhost>
Depends: $depends, adduser | passwd
Section: admin
Priority: optional
Description: configuration registry daemon of the Norv server family
 registryd keeps a tree of configuration keys in memory, writes every
 change to a GDBM database, and serves it over a line-based TCP protocol
 (port 7950 in this package's service), with access lists, client
 admission and replication. regctl is its command-line client, n1upgrade
 converts old server.ini configurations.
CONTROL
echo /etc/logrotate.d/registryd > "$stage/DEBIAN/conffiles"

cat > "$stage/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  id -u norv >/dev/null 2>&1 || useradd --system --user-group \
    --home-dir /opt/norv --shell /usr/sbin/nologin norv
  for home in /opt/norv /opt/norv-replica; do
    /usr/lib/norv/newhome.sh "$home"
    chown -R norv:norv "$home"
  done
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload
    systemctl enable --now registryd.service || true
  fi
fi
SCRIPT
cat > "$stage/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl stop registryd.service registryd-replica.service || true
  systemctl disable registryd.service registryd-replica.service || true
fi
SCRIPT
cat > "$stage/DEBIAN/postrm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
SCRIPT
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

deb="$out/norv-registry_${version}-1_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
