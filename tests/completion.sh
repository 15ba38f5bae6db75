#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion, through complete and the function it registers, over
# a fixture directory of device nodes and a table of its own; the host's
# /dev and /etc/mdtab are not read. The personalities and chunk sizes it
# offers are tried on the tools. Needs root for the block nodes.
# Usage: completion.sh COMPLETION-FILE VOLBIND VOLTAB
set -u
completion=$1 volbind=$2 voltab=$3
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

# shellcheck source=/dev/null
. "$completion"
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
volbind -|-D -V -a -c -d -f -h -p -r -s
volstart -|-D -V -a -c -d -f -h -p -s
volhalt -|-V -a -h -s
voltab -|-V -c -h -l -s -t
volstart -p |0 1 4 5 l
volbind -rp |0 1 4 5 l
volbind -p l|l
volstart -p r|
volbind -r -c 1|1024k 128k 16k
volbind -f |
volhalt |$nodes $d/dev/md7
volbind $d/dev/md|$nodes $d/dev/md7
volbind -c 8k -p 1 -r $d/dev/md1|$d/dev/md127
volbind -p1 -- |$nodes $d/dev/md7
volstart $d/dev/md0 |
volhalt -a |
volbind -ar |
volbind $d/dev/md0 |$components missing
volbind -r -p1 $d/dev/md0 mi|missing
volhalt $d/dev/md0 $d/dev/sd|$d/dev/sda $d/dev/sda1
volbind -r $d/dev/md0 $d/dev/sda1 $d/dev/sd|$d/dev/sda $d/dev/sda1
voltab |$nodes
voltab $d/dev/md0 r|raid0 raid1 raid5
voltab $d/dev/md0 raid1,8k $d/dev/sda1 |$components
voltab -t |
voltab -s |
voltab -c |$nodes $d/dev/md7
voltab -c $d/dev/md0 $d/dev/md|$nodes $d/dev/md7
CASES

# Every personality and chunk size offered is one the tools take: each
# run ends at -h with the usage alone.
usage=$(exec -a volstart "$volbind" -h 2>&1)
for word in $(completions "volstart -p "); do
	actual=$(exec -a volstart "$volbind" -p "$word" -h 2>&1)
	[ "$actual" = "$usage" ] || { printf -- '-p %s: "%s"\n' "$word" "$actual"; failed=$((failed + 1)); }
done
for word in $(completions "volbind -c "); do
	actual=$(exec -a volstart "$volbind" -c "$word" -h 2>&1)
	[ "$actual" = "$usage" ] || { printf -- '-c %s: "%s"\n' "$word" "$actual"; failed=$((failed + 1)); }
done
# voltab takes each name it is offered and goes on to open the component.
for word in $(completions "voltab $d/dev/md0 "); do
	actual=$("$voltab" "$d/dev/md0" "$word" "$d/missing" 2>&1)
	[ "$actual" = "$d/missing: No such file or directory" ] ||
		{ printf 'voltab %s: "%s"\n' "$word" "$actual"; failed=$((failed + 1)); }
done

# Tables that are not a regular file are not read: a FIFO nobody writes to
# would block the shell, so each completion runs in a shell of its own that
# may take 10 s. Its standard error is kept too.
export -f completions
export function
mkfifo "$d/fifo"
mkdir "$d/directory"
printf '%s\n%s' "$d/dev/md0 linear" "$d/dev/md5 linear $d/dev/sda" >"$d/unended"
while IFS='|' read -r table expected; do
	actual=$(timeout 10 bash -c '. "$0"; _volbind_dev=$1 _volbind_mdtab=$2; completions "volhalt "' \
		"$completion" "$d/dev" "$d/$table" 2>&1)
	if [ "$actual" = "$expected" ]; then
		passed=$((passed + 1))
	else
		printf 'table %s: got "%s", expected "%s"\n' "$table" "$actual" "$expected"
		failed=$((failed + 1))
	fi
done <<TABLES
missing|$nodes
fifo|$nodes
directory|$nodes
unended|$nodes $d/dev/md5
TABLES
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
