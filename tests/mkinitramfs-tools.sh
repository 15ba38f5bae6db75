#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Downloads Debian's mkinitramfs (initramfs-tools-core) and the programs it
# runs or copies into an initramfs (klibc-utils, kmod, udev, cpio, busybox)
# with apt-get, with those of their dependencies this host lacks, and unpacks
# them into DIRECTORY/root with /bin, /sbin and /lib merged into /usr, as the
# host has them. Nothing is installed on the host; the packages are kept in
# DIRECTORY/debs for the next run. The early-boot test lays DIRECTORY/root
# over /usr and /etc in a private mount namespace (tests/mkinitramfs.sh).
# Leaves DIRECTORY/ready, or DIRECTORY/unavailable with the reason, which the
# test prints as it skips.
# Usage: mkinitramfs-tools.sh DIRECTORY
set -eu
mkdir -p "$1"
dir=$(cd "$1" && pwd)
rm -f "$dir/ready" "$dir/unavailable"

unavailable() {
	echo "$*" >"$dir/unavailable"
	echo "mkinitramfs unavailable: $*"
	exit 0
}

# A tree is only ever renamed into place whole.
if [ -d "$dir/root" ]; then
	touch "$dir/ready"
	exit 0
fi
[ -L /bin ] && [ -L /sbin ] && [ -L /lib ] || unavailable "the host's /bin, /sbin and /lib are not merged into /usr"
for tool in apt-get apt-cache dpkg-deb dpkg-query; do
	command -v $tool >/dev/null || unavailable "$tool is missing"
done

installed() {
	[ "$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

packages="initramfs-tools-core klibc-utils libklibc kmod udev cpio busybox"
# apt needs its package lists, which a fresh machine may not have yet.
apt-cache show $packages >/dev/null 2>&1 || apt-get update -qq || unavailable "apt-get update failed"
# The hooks copy programs with the host's libraries; zstd compresses the image.
for p in zstd $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
	--no-replaces --no-enhances $packages | sed -n 's/^ *|\{0,1\}Depends: \([^<>]*\)$/\1/p' | sort -u); do
	installed "$p" || packages="$packages $p"
done

mkdir -p "$dir/debs"
# apt's download user must be able to write there.
chmod 755 "$dir/debs"
for p in $packages; do
	ls "$dir/debs/${p}_"*.deb >/dev/null 2>&1 && continue
	(cd "$dir/debs" && apt-get download -qq "$p" 2>/dev/null) && continue
	# Lists older than the mirror name files it no longer has.
	apt-get update -qq || unavailable "apt-get update failed"
	(cd "$dir/debs" && apt-get download -qq "$p") || unavailable "apt-get download $p failed"
done

tree=$dir/root.new
rm -rf "$tree"
for deb in "$dir/debs"/*.deb; do dpkg-deb -x "$deb" "$tree"; done
for d in bin sbin lib lib32 lib64 libx32; do
	[ -d "$tree/$d" ] && [ ! -L "$tree/$d" ] || continue
	mkdir -p "$tree/usr/$d"
	cp -a "$tree/$d/." "$tree/usr/$d/"
	rm -rf "${tree:?}/$d"
done
mv "$tree" "$dir/root"
touch "$dir/ready"
