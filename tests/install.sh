#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build under a temporary DESTDIR, checks what lands where, then
# uninstalls it and checks that no file is left. Usage: install.sh BUILD-DIR
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
listing=$(cd "$root" && find . ! -type d -printf '%P %l\n' | sort)
expected='usr/sbin/volbind 
usr/sbin/volhalt volbind
usr/sbin/volstart volbind
usr/sbin/voltab 
usr/share/man/man5/mdtab.5.gz 
usr/share/man/man8/volbind.8.gz 
usr/share/man/man8/volhalt.8.gz volbind.8.gz
usr/share/man/man8/volstart.8.gz volbind.8.gz
usr/share/man/man8/voltab.8.gz '
if [ "$listing" != "$expected" ]; then
	printf 'installed:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
	exit 1
fi
"$root/usr/sbin/volstart" -V | grep -qx "$root/usr/sbin/volstart v0.3d compiled for md diskweave-0.42"
zcat "$root/usr/share/man/man8/volhalt.8.gz" | grep -q '^\.TH VOLBIND 8'
DESTDIR=$root cmake --build "$build" --target uninstall >/dev/null
left=$(find "$root" ! -type d)
if [ -n "$left" ]; then
	printf 'left after uninstall:\n%s\n' "$left" >&2
	exit 1
fi
