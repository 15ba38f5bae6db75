#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every shell script of the tree passes shellcheck at warning level: each
# file whose #! line names a shell (sh, bash, dash, ksh, directly or through
# env), found anew at each run so that no list goes stale, and the bash
# completion, which bash sources and which has no #! line. Build trees and
# version control are left out.
# Usage: shellcheck.sh SOURCE-DIRECTORY
set -eu
cd "$1"
if ! command -v shellcheck >/dev/null; then
	echo "skipped: shellcheck is not installed"
	exit 77
fi
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find . \( -path ./.git -o -path './build*' -o -path ./fuzz-build -o \
	\( -type d -exec test -e '{}/CMakeCache.txt' \; \) \) -prune -o -type f -print | sort |
	while read -r file; do
		if head -n 1 "$file" 2>/dev/null | grep -Eq '^#! *(/[^ ]*/)?(env +)?(ba|da|k)?sh( |$)'; then
			echo "$file"
		fi
	done >"$list"
status=0
# shellcheck disable=SC2046
shellcheck -S warning $(cat "$list") || status=1
shellcheck -S warning -s bash dist/volbind.bash-completion.in || status=1
echo "shellcheck.sh: $(($(wc -l <"$list") + 1)) scripts checked"
exit $status
