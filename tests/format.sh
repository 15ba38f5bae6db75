#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The tree's C++ and the benchmark's C keep the one format of .clang-format.
# Usage: format.sh SOURCE-DIRECTORY
set -eu
cd "$1"
if ! command -v clang-format >/dev/null; then
	echo "skipped: clang-format is not installed"
	exit 77
fi
# shellcheck disable=SC2046
exec clang-format --dry-run --Werror $(ls src/*.cpp src/*.h testbed/*.cpp testbed/*.h tests/*.cpp tests/*.h \
	fuzz/*.cpp dist/*.cpp bench/*.c 2>/dev/null)
