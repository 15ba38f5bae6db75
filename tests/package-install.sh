#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian package with apt-get as an administrator would, runs
# the tool from it, checks that its maintainer scripts enabled its systemd
# units (not the check's timer) and verifies the units with systemd-analyze;
# removes it with dpkg -r and purges it with dpkg --purge, checks that
# neither printed a warning, that the removal left only the settings and the
# enabling links and the purge nothing at all.
# Everything happens in a private mount namespace over overlays of /usr,
# /etc, /var and /boot, with a /run of its own, so the host's own files,
# package database, initramfs and service manager never change.
# Usage: package-install.sh PACKAGE-DIRECTORY VERSION-TEXT
# VERSION-TEXT is what -V prints after the program's name.
set -eu
if [ "$(id -u)" != 0 ]; then
	echo "skipped: installing a package needs root"
	exit 77
fi
if ! grep -q '[[:space:]]overlay$' /proc/filesystems; then
	echo "skipped: the running kernel has no overlay file system"
	exit 77
fi
deb=$(cd "$1" && ls "$PWD"/volbind_*.deb)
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
# The maintainer scripts talk to systemd only where /run says it runs.
mount -t tmpfs tmpfs /run
export DEBIAN_FRONTEND=noninteractive
# systemd-analyze checks the unit's programs and manual pages as installed.
if ! command -v systemd-analyze >/dev/null; then
	apt-get install -y -q --no-install-recommends systemd >"$work/systemd.log" 2>&1 || true
fi
# What the package may change: dpkg's and apt's own records, caches and
# logs are left out.
files() {
	find /usr /etc /var -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o -path /var/cache -prune \
		-o -path /var/log -prune -o -print | LC_ALL=C sort
}
files >"$work/before"
# Fails, listing them, where paths other than those matching the pattern $1
# came or went since the package was installed.
changed_only() {
	files >"$work/now"
	LC_ALL=C comm -3 "$work/before" "$work/now" | sed 's/^\t//' | grep -v -x -e "$1" >"$work/changed" || true
	if [ -s "$work/changed" ]; then
		echo "$2:"
		cat "$work/changed"
		exit 1
	fi
}
# Fails where dpkg's output in $1.log has a warning.
no_warning() {
	if grep -i warning "$work/$1.log"; then
		echo "dpkg $1 warned"
		exit 1
	fi
}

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
units="volbind.service volbind-health.service volbind-initramfs.path volbind-initramfs.service
	volbind-monitor.service"
for wanted in sysinit.target/volbind.service sysinit.target/volbind-health.service \
	paths.target/volbind-initramfs.path multi-user.target/volbind-initramfs.service \
	sysinit.target/volbind-monitor.service; do
	link=/etc/systemd/system/${wanted%%/*}.wants/${wanted#*/}
	if [ "$(readlink "$link")" != "/lib/systemd/system/${wanted#*/}" ]; then
		echo "not enabled by the maintainer scripts: $link: \"$(readlink "$link")\""
		exit 1
	fi
done
# The monthly check of the redundancy is off until the administrator turns
# it on.
if [ -e /etc/systemd/system/timers.target.wants/volbind-check.timer ]; then
	echo "the maintainer scripts enabled volbind-check.timer"
	exit 1
fi

if command -v systemd-analyze >/dev/null; then
	# shellcheck disable=SC2086
	report=$(cd /lib/systemd/system && systemd-analyze verify $units volbind-check.timer volbind-check.service 2>&1) ||
		report="$report (status $?)"
	if [ -n "$report" ]; then
		printf 'systemd-analyze verify:\n%s\n' "$report"
		exit 1
	fi
	unverified=
else
	unverified="systemd could not be installed ($(tail -n 1 "$work/systemd.log")): the unit was not verified"
fi

# Removed, the package keeps its configuration: the settings, the enabling
# links and what deb-systemd-helper knows of them.
if ! dpkg -r volbind >"$work/remove.log" 2>&1; then
	cat "$work/remove.log"
	echo "dpkg -r failed"
	exit 1
fi
no_warning remove
state=$(dpkg-query -W -f='${db:Status-Abbrev}' volbind)
if [ "$state" != "rc " ]; then
	echo "after dpkg -r: package state \"$state\""
	exit 1
fi
changed_only '/etc/default/volbind\|/etc/systemd/system/sysinit\.target\.wants\(/volbind\(-health\|-monitor\)\{0,1\}\.service\)\{0,1\}\|/etc/systemd/system/paths\.target\.wants\(/volbind-initramfs\.path\)\{0,1\}\|/etc/systemd/system/multi-user\.target\.wants/volbind-initramfs\.service\|/var/lib/systemd/deb-systemd-helper-enabled\(/.*\)\{0,1\}' \
	"changed by dpkg -r besides the settings and the enabling links"

if ! dpkg --purge volbind >"$work/purge.log" 2>&1; then
	cat "$work/purge.log"
	echo "dpkg --purge failed"
	exit 1
fi
no_warning purge
state=$(dpkg-query -W -f='${db:Status-Abbrev}' volbind 2>/dev/null) || true
if [ -n "${state% }" ]; then
	echo "after dpkg --purge: package state \"$state\""
	exit 1
fi
changed_only "" "changed by dpkg --purge"
if [ -n "$unverified" ]; then
	echo "skipped: $unverified"
	exit 77
fi
STEPS
unshare -m sh "$work/steps" "$deb" "$work" "$2"
