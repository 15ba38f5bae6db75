#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks that each executable needs exactly the shared libraries named.
# Usage: needed.sh "LIBRARY..." EXECUTABLE...
if ! command -v readelf >/dev/null; then
	echo "skipped: readelf is not installed"
	exit 77
fi
expected=$1
shift
status=0
for program in "$@"; do
	needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
	if [ "$needed" != "$expected" ]; then
		echo "$program needs \"$needed\", expected \"$expected\"" >&2
		status=1
	fi
done
exit $status
