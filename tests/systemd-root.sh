#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the root file system image and the initramfs of one systemd boot,
# inside the private mount namespace the test bed's runner gives it: over an
# overlay of the tree of tests/systemd-image.sh, the package is installed
# with apt-get as an administrator would, the boot's own files are copied
# in (the table, fstab, the test's units), Debian's update-initramfs makes
# the initramfs with the package's hook, /boot/initrd.img-VERSION, which
# INITRD is a copy of, and mke2fs writes the tree into IMAGE, an existing
# file of the image's size. The tree itself does not change.
# Prints what the hook put into the initramfs: the settings, the table, the
# record, the tools, the boot helper and scripts and the md modules.
# Usage: systemd-root.sh TREE PACKAGE FILES WORK IMAGE INITRD
# (TREE: DIRECTORY/root of systemd-image.sh; PACKAGE: the .deb; FILES: a
# directory whose contents go to /).
set -eu
tree=$1 deb=$2 files=$3 work=$4 image=$5 initrd=$6
version=$(ls "$tree/usr/lib/modules")

root=$work/root
mkdir -p "$work/upper" "$work/work" "$root"
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/work" "$root"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
if ! DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -q "/tmp/${deb##*/}" \
	>"$work/install.log" 2>&1; then
	cat "$work/install.log" >&2
	exit 1
fi
rm "$root/tmp/${deb##*/}"
cp -R "$files/." "$root/"
# As the kernel's package makes it, so that update-initramfs -u -k all makes
# it again in the guest: it goes by the kernels that linux-version lists,
# whose images the kernel's package puts in /boot (the guest boots the
# host's copy, so an empty file stands in).
: >"$root/boot/vmlinuz-$version"
chroot "$root" update-initramfs -c -k "$version" >"$work/initramfs.log" 2>&1 || {
	cat "$work/initramfs.log" >&2
	exit 1
}
chroot "$root" lsinitramfs "/boot/initrd.img-$version" | sed -n -e '/^etc\/\(mdtab\|default\/volbind\|volbind\/state\)$/p; /^usr\/sbin\/vol/p; /^scripts\/.*\/volbind$/p' \
	-e "s#^usr/lib/modules/$version/kernel/drivers/md/\(md-mod\|linear\|raid[0-9]*\)\.ko\$#module \1#p" |
	LC_ALL=C sort
cp "$root/boot/initrd.img-$version" "$initrd"
umount "$root/proc"
mke2fs -q -F -t ext4 -L root -d "$root" "$image"
