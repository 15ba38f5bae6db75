#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds an initramfs tree with the package's hook as mkinitramfs would and
# runs the package's boot script in it as the initramfs' init would, inside
# the private mount namespace the test bed's runner gives it (with its own
# /etc/mdtab); nothing of the host's /usr, /etc, /boot or initramfs changes.
# Prints what the hook put in place, the boot script's output and status and
# what it left in /run for volbind.service.
# Usage: initramfs.sh PACKAGE-ROOT INITRAMFS-TOOLS-ROOT WORK-DIR ARRAY-DIR
# (PACKAGE-ROOT: the unpacked package; INITRAMFS-TOOLS-ROOT: initramfs-tools
# unpacked; ARRAY-DIR: the directory of the table's array devices).
set -eu
pkg=$1 tools=$2 work=$3 arrays=$4

# Stand-ins for the kernel's module tools: modprobe names a module file for
# each module asked for, and the module files are empty.
fake=$work/fake-modules
mkdir -p "$fake/usr/sbin" "$fake/usr/lib/modules/none/md"
cat >"$fake/usr/sbin/modprobe" <<'STAND_IN'
#!/bin/sh
for arg; do
	case $arg in -*) ;; *) echo "insmod /lib/modules/none/md/$arg.ko" ;; esac
done
STAND_IN
printf '#!/bin/sh\n' >"$fake/usr/sbin/modinfo"
chmod 755 "$fake/usr/sbin/modprobe" "$fake/usr/sbin/modinfo"
for module in md_mod linear raid0 raid1 raid456; do
	: >"$fake/usr/lib/modules/none/md/$module.ko"
done

# The package and initramfs-tools over the host's /usr, read-only.
mount -t overlay overlay -o "lowerdir=$pkg/usr:$tools/usr:$fake/usr:/usr" /usr

out=$work/initramfs
for d in bin lib lib64 sbin; do
	mkdir -p "$out/usr/$d"
	ln -s "usr/$d" "$out/$d"
done
mkdir -p "$out/etc" "$out/run" "$out/scripts/local-top" "$out/dev" "$out$arrays"
status=0
DESTDIR=$out CONFDIR=/etc/initramfs-tools version=none verbose=n \
	/usr/share/initramfs-tools/hooks/volbind || status=$?
echo "hook: $status"
(cd "$out" && find etc usr ! -type d -printf '%p %l\n' | LC_ALL=C sort)
if [ -e "$pkg/usr/libexec/volbind/volbind-static" ]; then
	cmp "$pkg/usr/libexec/volbind/volbind-static" "$out/usr/sbin/volbind"
fi

# What init gives a boot script: a shell, mkdir, /scripts/functions, /dev.
(
	DESTDIR=$out verbose=n
	. /usr/share/initramfs-tools/hook-functions
	copy_exec /bin/sh
	copy_exec /bin/mkdir
)
cp /usr/share/initramfs-tools/scripts/functions "$out/scripts/"
cp /usr/share/initramfs-tools/scripts/local-top/volbind "$out/scripts/local-top/"
mount --rbind /dev "$out/dev"
mount --bind "$arrays" "$out$arrays"
status=0
quiet=n chroot "$out" /scripts/local-top/volbind || status=$?
echo "boot script: $status"
if [ -e "$out/run/volbind/initramfs" ]; then
	echo "/run/volbind/initramfs: $(cat "$out/run/volbind/initramfs")"
fi
