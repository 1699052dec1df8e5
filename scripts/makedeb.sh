#!/bin/sh
# Builds the Debian package norv-registry from the programs of a build
# directory:
#
#   scripts/makedeb.sh <build-dir> <output-dir>
#
# and prints the path of the .deb. The files are those of `make install`
# with PREFIX=/usr, the installation directories /var/lib/norv and
# /var/lib/norv-replica (both in the client library's search) and the
# request log in /var/log/norv; the units go to /lib/systemd/system. The
# programs are stripped (there is no separate package of their debugging
# symbols). The version is the top entry of scripts/debian/changelog, whose
# upstream part must be proto/version.h's: a new release gets its entry
# there first.
#
# The maintainer scripts are scripts/debian/{postinst,prerm,postrm}: they
# make the system user norv, keep a registry that an earlier installation
# left in /opt/norv or /opt/norv-replica where it is, start the master on
# a fresh install, and restart on an upgrade only what was running.
set -e
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
package=norv-registry
maintainer="Norv Registry developers <registry@norv.example>"
upstream=$(sed -n 's/^#define NORV_VERSION "\(.*\)"$/\1/p' proto/version.h)
version=$(sed -n "1s/^$package (\([^)]*\)) .*/\1/p" scripts/debian/changelog)
if [ "${version%-*}" != "$upstream" ]; then
  echo "$0: scripts/debian/changelog begins with $package ($version), but" \
    "proto/version.h says $upstream: add an entry for $upstream-1 there" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT

make -s install-files BUILD="$build" DESTDIR="$stage" PREFIX=/usr \
  NORVHOME=/var/lib/norv REPLICAHOME=/var/lib/norv-replica \
  LOGDIR=/var/log/norv UNITDIR=/lib/systemd/system MANDIR=/usr/share/man \
  COMPLETIONDIR=/usr/share/bash-completion/completions NOHOME=1 >/dev/null
gzip -9n "$stage"/usr/share/man/man1/* "$stage"/usr/share/man/man8/*
doc=$stage/usr/share/doc/$package
install -d "$doc"
install -m 0644 scripts/debian/copyright "$doc/copyright"
gzip -9nc scripts/debian/changelog > "$doc/changelog.Debian.gz"
# What the test build and a debugger need, a package does not: the
# symbols, and the notes and comments of the tool chain.
for program in registryd regctl n1upgrade; do
  strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$stage/usr/bin/$program"
done
# The package's modes are its own, not the builder's umask: directories
# and programs 0755, every other file 0644.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage"/usr/bin/* "$stage/usr/lib/norv/newhome.sh"

# The packages, and the versions, that hold the libraries the programs
# link; dpkg-shlibdeps reads them from a control file of its own.
shlibs=$(mktemp -d)
trap 'rm -rf "$stage" "$shlibs"' EXIT
mkdir "$shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" \
  "$package" > "$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$stage"/usr/bin/* 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "$0: dpkg-shlibdeps (package dpkg-dev) found no libraries" >&2
  exit 1
fi

# Installed-Size as dpkg-gencontrol counts it: each file in KiB rounded
# up, each directory and link as one.
size=$(find "$stage" -mindepth 1 \( -type f -printf '%s\n' \) -o -printf '1024\n' |
       awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')

install -d -m 0755 "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, adduser
Section: admin
Priority: optional
Description: configuration registry daemon of the Norv server family
 registryd keeps a tree of configuration keys in memory, writes every
 change to a GDBM database, and serves it over a line-based TCP protocol
 (port 7950 in this package's service), with access lists, client
 admission and replication. regctl is its command-line client, n1upgrade
 converts old server.ini configurations.
 .
 The registry lives in /var/lib/norv (a replica's in
 /var/lib/norv-replica), the request log in /var/log/norv; a registry
 that an earlier installation kept in /opt/norv stays there.
CONTROL
echo /etc/logrotate.d/registryd > "$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
   sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" \
  "$stage/DEBIAN/md5sums"
for script in postinst prerm postrm; do
  install -m 0755 "scripts/debian/$script" "$stage/DEBIAN/$script"
done

deb="$out/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
