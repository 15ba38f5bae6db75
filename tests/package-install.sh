#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian package with apt-get as an administrator would, runs
# the tool from it, verifies its systemd unit with systemd-analyze, removes
# it with dpkg -r and checks that nothing of it is left in /usr or /etc.
# Everything happens in a private mount namespace over overlays of /usr,
# /etc, /var and /boot, so the host's own files, package database and
# initramfs never change.
# Usage: package-install.sh PACKAGE-DIRECTORY VERSION-TEXT
# VERSION-TEXT is what -V prints after the program's name.
set -eu
if [ "$(id -u)" != 0 ]; then
	echo "skipped: installing a package needs root"
	exit 77
fi
if ! grep -q '[[:space:]]overlay$' /proc/filesystems; then
	echo "skipped: no overlay file system in this kernel"
	exit 77
fi
deb=$(cd "$1" && ls "$PWD"/*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs in the namespace: each step prints what is wrong and exits 1.
cat >"$work/steps" <<'STEPS'
set -eu
deb=$1 work=$2 version_text=$3
mount --make-rprivate /
# The package's trigger makes the initramfs again where initramfs-tools is
# installed: /boot too.
for dir in usr etc var boot; do
	[ -d "/$dir" ] || continue
	mkdir -p "$work/$dir/upper" "$work/$dir/work"
	mount -t overlay overlay \
		-o "lowerdir=/$dir,upperdir=$work/$dir/upper,workdir=$work/$dir/work" "/$dir"
done
export DEBIAN_FRONTEND=noninteractive
# systemd-analyze checks the unit's programs and manual pages as installed.
if ! command -v systemd-analyze >/dev/null; then
	apt-get install -y -q --no-install-recommends systemd >"$work/systemd.log" 2>&1 || true
fi
before=$(find /usr /etc | LC_ALL=C sort)

if ! apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1; then
	cat "$work/install.log"
	echo "apt-get install failed"
	exit 1
fi
version=$(volbind -V 2>"$work/usage") && status=0 || status=$?
if [ "$version $status" != "volbind $version_text 1" ]; then
	echo "volbind -V: \"$version\", status $status"
	exit 1
fi

if command -v systemd-analyze >/dev/null; then
	report=$(systemd-analyze verify /usr/lib/systemd/system/volbind.service 2>&1) ||
		report="$report (status $?)"
	if [ -n "$report" ]; then
		printf 'systemd-analyze verify:\n%s\n' "$report"
		exit 1
	fi
	unverified=
else
	unverified="systemd could not be installed ($(tail -n 1 "$work/systemd.log")): the unit was not verified"
fi

if ! dpkg -r volbind >"$work/remove.log" 2>&1; then
	cat "$work/remove.log"
	echo "dpkg -r failed"
	exit 1
fi
state=$(dpkg-query -W -f='${db:Status-Abbrev}' volbind 2>/dev/null) || true
after=$(find /usr /etc | LC_ALL=C sort)
if [ "$before" != "$after" ] || [ -n "${state% }" ]; then
	echo "left after dpkg -r (package state \"$state\"):"
	printf '%s\n' "$before" >"$work/before"
	printf '%s\n' "$after" | diff "$work/before" - || true
	exit 1
fi
if [ -n "$unverified" ]; then
	echo "skipped: $unverified"
	exit 77
fi
STEPS
unshare -m sh "$work/steps" "$deb" "$work" "$2"
