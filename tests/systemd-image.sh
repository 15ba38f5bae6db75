#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the root file system tree of a Debian 12 system with systemd as PID
# 1, once, for the systemd boot test: mmdebstrap from the mirrors of the
# host's own apt sources into DIRECTORY/root, with udev and initramfs-tools,
# and the modules the guest needs of the kernel of the test bed's qemu-6.1
# machine (GUEST-DIR, from testbed/guest/prepare) with its configuration, so
# that mkinitramfs can run in it. Nothing is installed on the host. The test
# lays each boot's files over a copy (tests/systemd-root.sh).
# Leaves DIRECTORY/ready, or DIRECTORY/unavailable with the reason, which the
# test prints as it skips.
# Usage: systemd-image.sh DIRECTORY GUEST-DIR
set -eu
mkdir -p "$1"
dir=$(cd "$1" && pwd)
guest=$2
rm -f "$dir/ready" "$dir/unavailable"

unavailable() {
	echo "$*" >"$dir/unavailable"
	echo "systemd image unavailable: $*"
	exit 0
}

[ -e "$guest/ready" ] || unavailable "no guest in $guest: $(cat "$guest/unavailable" 2>/dev/null || echo not made)"
version=$(ls "$guest/modules")
# A tree is only ever renamed into place whole, for one kernel.
if [ -d "$dir/root/usr/lib/modules/$version" ]; then
	touch "$dir/ready"
	exit 0
fi
[ "$(id -u)" = 0 ] || unavailable "mmdebstrap into a directory and chroot need root"
command -v mmdebstrap >/dev/null || unavailable "mmdebstrap is missing"
sources=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$sources" ] || unavailable "no deb822 sources in /etc/apt/sources.list.d"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")

tree=$dir/root.new
rm -rf "$tree" "$dir/root"
# shellcheck disable=SC2086
mmdebstrap --quiet --variant=minbase --mode=root --format=directory \
	--include=systemd-sysv,udev,initramfs-tools,zstd "$release" "$tree" $sources ||
	unavailable "mmdebstrap failed"

# The modules of the disks, the file systems, the arrays, a ram disk and the
# share, with everything they depend on; the names match with - and _ alike.
modules=$guest/modules/$version
into=$tree/usr/lib/modules/$version
queue="virtio_pci virtio_blk ext4 md-mod linear raid0 raid1 raid456 brd 9p 9pnet_virtio crc32c_generic"
done_modules=" "
# shellcheck disable=SC2086
while set -- $queue && [ $# -gt 0 ]; do
	name=$1
	shift
	queue=$*
	case $done_modules in *" $name "*) continue ;; esac
	done_modules="$done_modules$name "
	pattern=$(echo "$name" | sed 's/[-_]/[-_]/g')
	file=$(find "$modules/kernel" -regex ".*/$pattern\.ko" | head -n 1)
	[ -n "$file" ] || unavailable "no module $name in $modules"
	mkdir -p "$into/$(dirname "${file#"$modules/"}")"
	cp "$file" "$into/${file#"$modules/"}"
	queue="$queue $(tr '\000' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' ')"
done
cp "$modules/modules.builtin" "$modules/modules.builtin.modinfo" "$modules/modules.order" "$into/"
chroot "$tree" depmod "$version"
cp "$guest/config" "$tree/boot/config-$version"
# The initramfs holds the modules of the root disk and the hooks' own.
echo MODULES=list >"$tree/etc/initramfs-tools/conf.d/modules"
printf '%s\n' virtio_pci virtio_blk ext4 >>"$tree/etc/initramfs-tools/modules"
mv "$tree" "$dir/root"
touch "$dir/ready"
