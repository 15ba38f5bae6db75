#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Downloads initramfs-tools-core with apt-get and unpacks it into DIRECTORY,
# once: the hook test runs the package's hook and boot script with its
# functions. Nothing is installed on the host.
# Usage: initramfs-tools.sh DIRECTORY
set -eu
mkdir -p "$1"
dir=$(cd "$1" && pwd)
[ -e "$dir/usr/share/initramfs-tools/hook-functions" ] && exit 0
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
# apt's download user must be able to write there.
chmod 755 "$download"
cd "$download"
if ! apt-get download -q initramfs-tools-core >/dev/null 2>&1; then
	apt-get update -qq
	apt-get download -q initramfs-tools-core >/dev/null
fi
dpkg-deb -x initramfs-tools-core_*.deb "$dir"
