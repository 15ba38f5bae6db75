#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a build under a temporary DESTDIR with umask 000 and checks what
# lands where and that every directory is 0755; makes the package with cpack
# and checks its modes the same way; then uninstalls and checks that exactly
# the installed files are gone, whatever cpack wrote in between.
# Usage: install.sh BUILD-DIR [no-static-copy]
set -eu
build=$1
umask 000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
fail() {
	printf '%s\n' "$@" >&2
	exit 1
}

DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null
listing=$(cd "$root" && find . ! -type d -printf '%P %l\n' | LC_ALL=C sort)
static='usr/local/libexec/volbind/volbind-static 
'
[ "${2:-}" = no-static-copy ] && static=
expected="usr/local/lib/systemd/system/sysinit.target.wants/volbind.service ../volbind.service
usr/local/lib/systemd/system/volbind.service 
${static}usr/local/sbin/volbind 
usr/local/sbin/volhalt volbind
usr/local/sbin/volstart volbind
usr/local/sbin/voltab 
usr/local/share/bash-completion/completions/volbind 
usr/local/share/bash-completion/completions/volhalt volbind
usr/local/share/bash-completion/completions/volstart volbind
usr/local/share/bash-completion/completions/voltab volbind
usr/local/share/doc/volbind/changelog.gz 
usr/local/share/doc/volbind/copyright 
usr/local/share/initramfs-tools/hooks/volbind 
usr/local/share/initramfs-tools/scripts/local-top/volbind 
usr/local/share/lintian/overrides/volbind 
usr/local/share/man/man5/mdtab.5.gz 
usr/local/share/man/man8/volbind.8.gz 
usr/local/share/man/man8/volhalt.8.gz volbind.8.gz
usr/local/share/man/man8/volstart.8.gz volbind.8.gz
usr/local/share/man/man8/voltab.8.gz "
[ "$listing" = "$expected" ] || fail installed: "$listing" expected: "$expected"
"$root/usr/local/sbin/volstart" -V | grep -qx "$root/usr/local/sbin/volstart v0.3d compiled for md diskweave-0.42"
zcat "$root/usr/local/share/man/man8/volhalt.8.gz" | grep -q '^\.TH VOLBIND 8'
# The unit runs the tool where this install put it.
grep -qx 'ExecStart=/usr/local/sbin/volbind -a -r' "$root/usr/local/lib/systemd/system/volbind.service"
modes=$(find "$root/usr" -type d ! -perm 0755 -printf '%m %P\n')
[ -z "$modes" ] || fail "directories not 0755 under umask 000:" "$modes"

# cpack installs into a staging tree of its own with /usr paths; what a
# package manager installed there is not this install's to remove.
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
