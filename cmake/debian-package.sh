#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian source and binary packages with dpkg-buildpackage from a
# copy of SOURCE-DIR made in OUTPUT-DIR, where they land too: the source tree
# is read and never written. The CMake options go to the package's build
# (debian/rules).
# Usage: debian-package.sh SOURCE-DIR OUTPUT-DIR [CMAKE-OPTION...]
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
shift 2
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
copy=$out/volbind-$version
rm -rf "$copy" "$out"/volbind_*

# Not the tree's build directories (those of .gitignore, and the one the
# package is made in).
inside=${out#"$src"/}
[ "$inside" != "$out" ] && build_exclude=./${inside%%/*} || build_exclude=
mkdir "$copy"
tar -C "$src" -cf - --exclude-vcs --exclude='./build*' --exclude=./fuzz-build \
	${build_exclude:+--exclude="$build_exclude"} . | tar -C "$copy" -xf -

cd "$copy"
VOLBIND_CMAKE_OPTIONS="$*" dpkg-buildpackage --no-sign -Jauto
