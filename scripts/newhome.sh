#!/bin/sh
# Prepares an installation directory for registryd:
#
#   scripts/newhome.sh <home>
#
# makes <home> with its marker file .ninfo, etc/ (readable by the owner
# only: the registry database holds every user's password digest) and log/
# for the request log (the owner's only too: it shows who asked for what),
# and, for
# a registry not made yet, the seed etc/reg.dist from which registryd fills
# its new database. The seed admits clients from this machine only: the
# value conf!reg!allow!IP, "127." (base64 "MTI3Lg=="). Without it a new
# registry would admit every address on every interface. An existing
# registry, or a seed of the installer's own, is left as it is.
#
# The demo of `make run` and the installed service (`make install`) both
# prepare their installation directory with it; run it again at any time.
set -e

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "Usage: $0 <installation-directory>" >&2
  exit 64
fi
home=$1

mkdir -p "$home/etc" "$home/log"
chmod 0700 "$home/etc" "$home/log"
if [ ! -f "$home/.ninfo" ]; then
  printf 'Norv Info file.  Do NOT delete.\n' > "$home/.ninfo"
fi
if [ ! -f "$home/etc/reg.data" ] && [ ! -f "$home/etc/reg.dist" ]; then
  printf 'conf!reg!allow!IP - = 1 MTI3Lg==\n' > "$home/etc/reg.dist"
fi
