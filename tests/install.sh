#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build under a temporary DESTDIR with umask 077 and with umask
# 000 and checks what lands where and that every directory is 0755 and
# every file 0644 or 0755 either way; checks the same of the package the
# suite made under umask 077 and of one made here under umask 000, and that
# root owns their files; then uninstalls and checks that exactly the files
# of the last install are gone.
# Usage: install.sh BUILD-DIR VERSION-TEXT PACKAGE-DIR [no-static-copy]
# VERSION-TEXT is what -V prints after the program's name; PACKAGE-DIR holds
# the suite's package.
set -eu
build=$1
version_text=$2
packages=$3
tests=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
	printf '%s\n' "$@" >&2
	exit 1
}
# The files an install has under /usr/local.
expected=$(grep -v -e '^#' -e '^usr/share/doc/' -e '^usr/share/lintian/' "$tests/installed-files" |
	sed -e 's|^usr/|usr/local/|' -e 's|^lib/|usr/local/lib/|' | LC_ALL=C sort)
[ "${4:-}" = no-static-copy ] && expected=$(printf '%s\n' "$expected" | grep -v -e volbind-static -e voltab-static)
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
# The unit runs the boot helper and the tools where this install put them.
unit=$root/usr/local/lib/systemd/system/volbind.service
grep -qx 'Environment=PATH=/usr/local/sbin:/usr/bin:/bin' "$unit"
grep -qx 'ExecStart=-/usr/local/libexec/volbind/volbind-boot assemble 20' "$unit"
grep -qx 'ExecStop=/usr/local/libexec/volbind/volbind-boot stop' "$unit"
grep -qx 'ExecStart=/usr/local/sbin/voltab -c' "$root/usr/local/lib/systemd/system/volbind-check.service"
# So does the initramfs hook.
grep -q '/usr/local/libexec/volbind/volbind-static' "$root/usr/local/share/initramfs-tools/hooks/volbind"

# Prints the members of the package $1, and of its control archive, whose
# mode or owner is not Debian's.
package_modes() {
	dpkg-deb -c "$1" | awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/ || $2 != "root/root"'
	dpkg-deb --ctrl-tarfile "$1" | tar -tvf - |
		awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/ || $2 != "root/root"'
}
modes=$(package_modes "$packages"/volbind_*.deb)
[ -z "$modes" ] || fail "in the package made under umask 077:" "$modes"
if ! (umask 000 && sh "$tests/../cmake/debian-package.sh" "$tests/.." "$tmp/package" >"$tmp/package.log" 2>&1); then
	cat "$tmp/package.log" >&2
	fail "the package could not be made under umask 000"
fi
modes=$(package_modes "$tmp"/package/volbind_*.deb)
[ -z "$modes" ] || fail "in the package made under umask 000:" "$modes"

# The record holds the full paths: DESTDIR changes nothing here. The first
# install is not the last one's to remove.
mkdir -p "$root/usr/sbin"
echo "another install" >"$root/usr/sbin/volbind"
DESTDIR=$tmp/elsewhere cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$root" && find . ! -type d -printf '%P\n')
[ "$left" = usr/sbin/volbind ] || fail "left after uninstall:" "$left"
[ "$(listing "$tmp/root077")" = "$expected" ] || fail "the first install changed by the uninstall"
