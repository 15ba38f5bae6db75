#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Lints the manual pages with mandoc and groff; any diagnostic fails.
# Usage: manlint.sh PAGE...
for tool in mandoc groff; do
	if ! command -v $tool >/dev/null; then
		echo "skipped: $tool is not installed"
		exit 77
	fi
done
status=0
for page in "$@"; do
	report=$(mandoc -T lint -W warning "$page" 2>&1; groff -man -ww -z "$page" 2>&1)
	if [ -n "$report" ]; then
		printf '%s\n' "$report" >&2
		status=1
	fi
done
exit $status
