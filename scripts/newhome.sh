#!/bin/sh
# Prepares an installation directory for registryd:
#
#   scripts/newhome.sh <home> [<log-directory>]
#
# makes <home> with its marker file .ninfo, etc/ (readable by the owner
# only: the registry database holds every user's password digest) and the
# directory of the request log, <home>/log unless another is named (the
# owner's only too: it shows who asked for what), and, for a registry not
# made yet, the seed etc/reg.dist from which registryd fills its new
# database. The seed admits clients from this machine only: the value
# conf!reg!allow!IP, "127." (base64 "MTI3Lg=="). Without it a new registry
# would admit every address on every interface. An existing registry, or a
# seed of the installer's own, is left as it is.
#
# <home> itself and .ninfo are for every local user to read: the daemon
# writes its public connection file <home>/reg.info there, through which
# the clients of every application on this machine find it. The service
# runs this with umask 077, so the modes are set rather than left to it.
#
# The demo of `make run` and the installed service (`make install`, the
# Debian package) all prepare their installation directory with it; run it
# again at any time.
set -e

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  echo "Usage: $0 <installation-directory> [<log-directory>]" >&2
  exit 64
fi
home=$1
logs=${2:-$home/log}

mkdir -p "$home/etc" "$logs"
chmod 0700 "$home/etc" "$logs"
if [ ! -f "$home/.ninfo" ]; then
  printf 'Norv Info file.  Do NOT delete.\n' > "$home/.ninfo"
fi
# A home that its user may not change (another owner's) still serves its
# owner and root; the service goes on, and says why others cannot find it.
chmod 0755 "$home" && chmod 0644 "$home/.ninfo" ||
  echo "$0: $home is not open to every user: only its owner and root find the daemon" >&2
if [ ! -f "$home/etc/reg.data" ] && [ ! -f "$home/etc/reg.dist" ]; then
  (umask 077 && printf 'conf!reg!allow!IP - = 1 MTI3Lg==\n' > "$home/etc/reg.dist")
fi
