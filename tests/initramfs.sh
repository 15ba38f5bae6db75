#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds an initramfs tree with the package's hook as mkinitramfs would and
# runs the package's boot scripts in it as the initramfs' init would, inside
# the private mount namespace the test bed's runner gives it (with its own
# /etc/mdtab); nothing of the host's /usr, /etc, /boot or initramfs changes.
# local-top runs first; then, where LATE and TARGET are given, LATE appears
# in the tree as a link to TARGET, as a late disk would, and local-block
# runs as init runs it while it waits for the root device; init-bottom
# last. The root's /etc/volbind/state, /etc/volbind/state.initramfs and
# /etc/default/volbind hold $RECORD, $BESIDE and $SETTINGS where those are
# set, and nothing otherwise; RECORD=directory makes the record a directory.
# Prints what the hook put in place, the boot scripts' output and status,
# then what is beside the root's record after the hook ("beside:") and what
# init-bottom left in /run/volbind ("left:").
# Usage: initramfs.sh PACKAGE-ROOT INITRAMFS-TOOLS-ROOT WORK-DIR ARRAY-DIR [LATE TARGET]
# (PACKAGE-ROOT: the unpacked package; INITRAMFS-TOOLS-ROOT: initramfs-tools
# unpacked; ARRAY-DIR: the directory of the table's array devices).
set -eu
pkg=$1 tools=$2 work=$3 arrays=$4 late=${5:-} target=${6:-}

# Writes $2, where set, into the root's $1; removes $1 otherwise.
root_file() {
	rm -rf "$1"
	if [ "$2" = directory ]; then
		mkdir -p "$1"
	elif [ "$2" != unset ]; then
		mkdir -p "${1%/*}"
		printf '%s' "$2" >"$1"
	fi
}
root_file /etc/volbind/state "${RECORD-unset}"
root_file /etc/volbind/state.initramfs "${BESIDE-unset}"
root_file /etc/default/volbind "${SETTINGS-unset}"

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
mkdir -p "$out/etc" "$out/run" "$out/scripts/local-top" "$out/scripts/local-block" "$out/scripts/init-bottom" \
	"$out/dev" "$out/proc" "$out$arrays"
status=0
DESTDIR=$out CONFDIR=/etc/initramfs-tools version=none verbose=n \
	/usr/share/initramfs-tools/hooks/volbind || status=$?
echo "hook: $status"
(cd "$out" && find etc usr ! -type d -printf '%p %l\n' | LC_ALL=C sort)
if [ -e "$pkg/usr/libexec/volbind/volbind-static" ]; then
	cmp "$pkg/usr/libexec/volbind/volbind-static" "$out/usr/sbin/volbind"
	cmp "$pkg/usr/libexec/volbind/voltab-static" "$out/usr/sbin/voltab"
	cmp "$pkg/usr/libexec/volbind/volbind-boot" "$out/usr/sbin/volbind-boot"
fi

# What init gives a boot script: a shell, mkdir, /scripts/functions, /dev,
# /proc.
(
	# hook-functions reads both.
	export DESTDIR="$out" verbose=n
	. /usr/share/initramfs-tools/hook-functions
	copy_exec /bin/sh
	copy_exec /bin/mkdir
)
cp /usr/share/initramfs-tools/scripts/functions "$out/scripts/"
for stage in local-top local-block init-bottom; do
	cp "/usr/share/initramfs-tools/scripts/$stage/volbind" "$out/scripts/$stage/"
done
mount --rbind /dev "$out/dev"
mount -t proc proc "$out/proc"
mount --bind "$arrays" "$out$arrays"
status=0
quiet=n chroot "$out" /scripts/local-top/volbind || status=$?
echo "local-top: $status"
if [ -n "$late" ]; then
	mkdir -p "$out${late%/*}"
	ln -s "$target" "$out$late"
fi
status=0
chroot "$out" /scripts/local-block/volbind /dev/root || status=$?
echo "local-block: $status"
status=0
chroot "$out" /scripts/init-bottom/volbind || status=$?
echo "init-bottom: $status"
for file in /etc/volbind/state.initramfs "$out/run/volbind/state.initramfs"; do
	case $file in /etc/*) what=beside ;; *) what=left ;; esac
	if [ -f "$file" ]; then
		echo "$what:"
		cat "$file"
	fi
done
