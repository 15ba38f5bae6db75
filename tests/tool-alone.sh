#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The tool builds with a compiler and CMake alone: the tree configured as if
# GoogleTest and zlib were missing says so in one line, has no tests and
# builds every executable it installs.
# Usage: tool-alone.sh SOURCE-DIRECTORY
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work" -DVOLBIND_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
	-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >"$work/configure.out" 2>&1 || {
	cat "$work/configure.out"
	exit 1
}
said=$(grep -v '^-- ' "$work/configure.out" || true)
expected="volbind: tests off, since these are missing: GoogleTest (libgtest-dev), zlib (zlib1g-dev); building the tool alone"
if [ "$said" != "$expected" ]; then
	printf 'configure said:\n%s\nexpected:\n%s\n' "$said" "$expected"
	exit 1
fi
if [ -e "$work/testbed" ] || [ -e "$work/tests" ]; then
	echo "the test bed or the tests were configured without their libraries"
	exit 1
fi
cmake --build "$work" -j "$(nproc)" >"$work/build.out" 2>&1 || {
	cat "$work/build.out"
	exit 1
}
for program in volbind volstart volhalt voltab volbind-monitor; do
	[ -x "$work/src/$program" ] || { echo "src/$program was not built"; exit 1; }
done
