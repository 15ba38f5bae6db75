#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build under a temporary DESTDIR with umask 077 and with umask
# 000 and checks what lands where and that every directory is 0755 and every
# file 0644 or 0755 either way; makes the package with cpack
# and checks its modes the same way; then uninstalls and checks that exactly
# the installed files are gone, whatever cpack wrote in between.
# Usage: install.sh BUILD-DIR VERSION-TEXT [no-static-copy]
# VERSION-TEXT is what -V prints after the program's name.
set -eu
build=$1
version_text=$2
list=$(dirname "$0")/installed-files
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
	printf '%s\n' "$@" >&2
	exit 1
}
expected=$(grep -v '^#' "$list" | sed 's|^|usr/local/|' | LC_ALL=C sort)
[ "${3:-}" = no-static-copy ] && expected=$(printf '%s\n' "$expected" | grep -v volbind-static)
listing() {
	(cd "$1" && find . ! -type d -printf '%P %l\n' | sed 's/ $//' | LC_ALL=C sort)
}

for mask in 077 000; do
	root=$tmp/root$mask
	(umask $mask && DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null)
	[ "$(listing "$root")" = "$expected" ] || fail "installed under umask $mask:" "$(listing "$root")" \
		expected: "$expected"
	modes=$(find "$root" \( -type d ! -perm 0755 -o -type f ! -perm 0644 ! -perm 0755 \) -printf '%m %p\n')
	[ -z "$modes" ] || fail "under umask $mask:" "$modes"
done
[ "$("$root/usr/local/sbin/volstart" -V 2>/dev/null)" = "$root/usr/local/sbin/volstart $version_text" ] ||
	fail "volstart -V: $("$root/usr/local/sbin/volstart" -V 2>&1)"
zcat "$root/usr/local/share/man/man8/volhalt.8.gz" | grep -q '^\.TH VOLBIND 8'
# The unit runs the tool where this install put it.
grep -qx 'ExecStart=/usr/local/sbin/volbind -a -r' "$root/usr/local/lib/systemd/system/volbind.service"

# cpack installs into a staging tree of its own with /usr paths; what a
# package manager installed there is not this install's to remove.
umask 000
cpack --config "$build/CPackConfig.cmake" -B "$tmp/package" >/dev/null
modes=$(dpkg-deb -c "$tmp"/package/*.deb | awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/')
[ -z "$modes" ] || fail "in the package under umask 000:" "$modes"
modes=$(dpkg-deb --ctrl-tarfile "$tmp"/package/*.deb | tar -tvf - | awk '$1 != "-rw-r--r--"')
[ -z "$modes" ] || fail "in the package's control files under umask 000:" "$modes"
mkdir -p "$root/usr/sbin"
echo "another install" >"$root/usr/sbin/volbind"

# The record holds the full paths: DESTDIR changes nothing here.
DESTDIR=$root cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$root" && find . ! -type d -printf '%P\n')
[ "$left" = usr/sbin/volbind ] || fail "left after uninstall:" "$left"
