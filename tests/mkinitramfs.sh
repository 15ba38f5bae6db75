#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes an initramfs for the test bed's guest with Debian's own mkinitramfs
# and the package's hook, inside the private mount namespace the test bed's
# runner gives it, whose /etc/mdtab is the table the initramfs carries. The
# package and the downloaded initramfs-tools are laid over /usr and /etc
# read-only, the guest's module tree is the module tree of its kernel's
# version and /boot a tmpfs with that kernel's configuration: nothing of the
# host's /usr, /etc, /boot or initramfs images changes. The package's /etc
# (its settings) is laid over /etc too, and where RECORD is set,
# /etc/volbind/state holds it; what the hook writes there stays in WORK-DIR.
# mkinitramfs takes only the modules the hooks ask for (MODULES=list): the
# boot then shows that the package's hook names every module the arrays need.
# Prints what the hook put into the image: the settings, the table, the
# record, the tool under its names, voltab, the boot helper and scripts and
# the md modules.
# Usage: mkinitramfs.sh PACKAGE-ROOT TOOLS-ROOT GUEST-DIR WORK-DIR IMAGE
# (PACKAGE-ROOT: the unpacked package; TOOLS-ROOT: the tree of
# tests/mkinitramfs-tools.sh; GUEST-DIR: the tree of testbed/guest/prepare).
set -eu
pkg=$1 tools=$2 guest=$3 work=$4 image=$5
version=$(ls "$guest/modules")

# What the host has not: a mount point for the module tree, and the
# configuration.
layer=$work/layer
mkdir -p "$layer/usr/lib/modules/$version" "$layer/etc/initramfs-tools/conf.d"
echo MODULES=list >"$layer/etc/initramfs-tools/conf.d/modules"
mount -t overlay overlay -o "lowerdir=$pkg/usr:$tools/usr:$layer/usr:/usr" /usr
mount --bind "$guest/modules/$version" "/usr/lib/modules/$version"
if [ -n "${RECORD+set}" ]; then
	mkdir -p "$layer/etc/volbind"
	printf '%s' "$RECORD" >"$layer/etc/volbind/state"
fi
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=$layer/etc:$pkg/etc:$tools/etc:/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount -t tmpfs tmpfs /boot
cp "$guest/config" "/boot/config-$version"

TMPDIR=$work mkinitramfs -o "$image" "$version"
lsinitramfs "$image" | sed -n -e '/^etc\/\(mdtab\|default\/volbind\|volbind\/state\)$/p; /^usr\/sbin\/vol/p; /^scripts\/.*\/volbind$/p' \
	-e "s#^usr/lib/modules/$version/kernel/drivers/md/\(md-mod\|linear\|raid[0-9]*\)\.ko\$#module \1#p" |
	LC_ALL=C sort
