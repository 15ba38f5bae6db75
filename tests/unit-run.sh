#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs COMMAND as a unit of the package would, inside the private mount
# namespace the test bed's runner gives it: with a /run of its own, and with
# /etc/default/volbind, /etc/volbind/state, the hook's copy beside it
# (/etc/volbind/state.initramfs) and what the initramfs left for the root
# (/run/volbind/state.initramfs) holding $SETTINGS, $RECORD, $BESIDE and
# $LEFT where those are set, and nothing otherwise. With SHOW set, prints
# after COMMAND's own output its exit status and every file of
# /etc/volbind and /run/volbind with what it holds. Exits with COMMAND's
# status.
# Usage: unit-run.sh COMMAND [ARG...]
mount -t tmpfs tmpfs /run || exit 125

# Writes $2, where set, into $1; removes $1 otherwise.
set_file() {
	rm -f "$1"
	if [ "$2" != unset ]; then
		mkdir -p "${1%/*}"
		printf '%s' "$2" >"$1"
	fi
}
set_file /etc/default/volbind "${SETTINGS-unset}"
set_file /etc/volbind/state "${RECORD-unset}"
set_file /etc/volbind/state.initramfs "${BESIDE-unset}"
set_file /run/volbind/state.initramfs "${LEFT-unset}"

"$@"
status=$?
if [ -n "${SHOW+set}" ]; then
	echo "status: $status"
	for file in /etc/volbind/* /run/volbind/*; do
		if [ -f "$file" ]; then
			echo "$file:"
			cat "$file"
		fi
	done
fi
exit "$status"
