#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion, through complete and the function it registers, over
# a fixture directory of device nodes and a table of its own; the host's
# /dev and /etc/mdtab are not read. Needs root for the block nodes.
# Usage: completion.sh COMPLETION-FILE
set -u
if [ "$(id -u)" != 0 ]; then
	echo "skipped: making block device nodes needs root"
	exit 77
fi
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
mkdir -p "$d/dev/md" "$d/dev/disk"
for node in md0:0 md127:127; do
	mknod "$d/dev/${node%:*}" b 9 "${node#*:}"
done
mknod "$d/dev/sda" b 8 0
mknod "$d/dev/sda1" b 8 1
mknod "$d/dev/tty0" c 4 0
mkfifo "$d/dev/fifo"
: >"$d/dev/mdfile"
printf '%s\n' "# arrays" \
	"$d/dev/md0 raid1,8k,1,0badf00d $d/dev/sda1 $d/dev/sdb1" \
	"	$d/dev/md7	linear,,,01234567 $d/dev/sda # a comment" \
	"$d/dev/md0 raid0,4k,0,0badf00d $d/dev/sda" \
	"#$d/dev/md9 raid0" >"$d/mdtab"

. "$1"
_volbind_dev=$d/dev
_volbind_mdtab=$d/mdtab
failed=0 passed=0

registered=$(complete -p volbind volstart volhalt voltab)
expected='complete -F _volbind volbind
complete -F _volbind volstart
complete -F _volbind volhalt
complete -F _volbind voltab'
if [ "$registered" != "$expected" ]; then
	printf 'registered:\n%s\n' "$registered"
	failed=$((failed + 1))
fi
function=$(complete -p volbind | sed 's/.*-F \([^ ]*\) .*/\1/')

# Completes LINE with the cursor at its end and prints the completions sorted.
completions()
{
	local line=$1
	read -ra COMP_WORDS <<<"$line"
	[[ $line == *' ' ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMP_LINE=$line COMP_POINT=${#line}
	COMPREPLY=()
	"$function"
	printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

nodes="$d/dev/md $d/dev/md0 $d/dev/md127"
components="$d/dev/disk $nodes $d/dev/sda $d/dev/sda1"
while IFS='|' read -r line expected; do
	actual=$(completions "$line")
	if [ "$actual" = "$expected" ]; then
		passed=$((passed + 1))
	else
		printf '"%s": got "%s", expected "%s"\n' "$line" "$actual" "$expected"
		failed=$((failed + 1))
	fi
done <<CASES
volbind -|-V -a -c -f -h -p -r -s
volstart -|-V -a -c -f -h -p -s
volhalt -|-V -a -h -s
voltab -|-t
volstart -p |linear raid0 raid1 raid5
volbind -rp r|raid0 raid1 raid5
volbind -r -c 1|1024k 128k 16k
volbind -f |
volhalt |$nodes $d/dev/md7
volbind $d/dev/md|$nodes $d/dev/md7
volbind -c 8k -p 1 -r $d/dev/md1|$d/dev/md127
volbind -p1 -- |$nodes $d/dev/md7
volstart $d/dev/md0 |
volhalt -a |
volbind -ar |
volbind $d/dev/md0 |$components
volbind -r $d/dev/md0 $d/dev/sda1 $d/dev/sd|$d/dev/sda $d/dev/sda1
voltab |$nodes
voltab $d/dev/md0 r|raid0 raid1 raid5
voltab $d/dev/md0 raid1,8k $d/dev/sda1 |$components
voltab -t |
CASES

_volbind_mdtab=$d/missing
actual=$(completions "volhalt ")
if [ "$actual" != "$nodes" ]; then
	printf 'without a table: got "%s", expected "%s"\n' "$actual" "$nodes"
	failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
