#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every shell script of the tree passes shellcheck at warning level: those
# that start with a shell's #! line, and the initramfs hook's template.
# Usage: shellcheck.sh SOURCE-DIRECTORY
set -eu
cd "$1"
command -v shellcheck >/dev/null || { echo "shellcheck is not installed" >&2; exit 77; }
scripts=$(find . -path './build*' -prune -o -path ./fuzz-build -prune -o -path ./.git -prune -o -type f -print |
	while read -r file; do
		case $(head -n 1 "$file" 2>/dev/null) in
		'#!'*sh*) echo "$file" ;;
		esac
	done)
# shellcheck disable=SC2086
shellcheck -S warning $scripts
shellcheck -S warning -s sh dist/initramfs-hook.in
