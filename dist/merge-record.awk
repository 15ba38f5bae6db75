#!/usr/bin/awk -f
# SPDX-License-Identifier: GPL-2.0-or-later
# The merge of the tool's record of members out of date (ARGV[1]) with the
# record the initramfs left (ARGV[2]), for volbind-boot merge; ARGV[3] is
# the hook's copy of what the initramfs was made with, the variable
# "running" the names of the arrays that run now between blanks. Prints the
# merged record. Per array: the union of the members out of date (the
# earlier time, the initramfs' reason: it is the later word), dirty where
# either says dirty, the sizes of the initramfs' line where it has them
# (not "-", not 0). A line of the initramfs the same as the hook's copy, of
# an array that does not run, is left out: the initramfs did nothing with
# that array, and that line's clean word and sizes are only as old as the
# initramfs. The root's lines keep their order, the initramfs' other
# arrays follow. Fails, saying why, where a line of either record is not of
# the record's form: the tool would not read it either, and nothing is
# merged rather than a mark lost.

# Reports line of file and ends with status 1.
function bad(file, line) {
	printf "%s: line %d is not of the record's form, %s is not merged\n", file, line, ARGV[2] >"/dev/stderr"
	failed = 1
	exit 1
}
# Splits the record line text into r: r["clean"], r["sizes"], r["count"]
# and r["path", i], r["why", i], r["since", i] for each mark. Returns 0
# where the line is not of the record's form.
function parse(text, r,   f, n, i, at) {
	n = split(text, f, " ")
	if (n < 3 || (f[2] != "clean" && f[2] != "dirty") || f[3] !~ /^(-|[0-9]+(,[0-9]+)*)$/)
		return 0
	r["clean"] = f[2]
	r["sizes"] = f[3]
	r["count"] = 0
	for (i = 4; i <= n; i++) {
		if (!match(f[i], /=(failed|missing|rebuilding)@[0-9]+$/) || RSTART == 1)
			return 0
		r["count"]++
		r["path", r["count"]] = substr(f[i], 1, RSTART - 1)
		at = index(substr(f[i], RSTART), "@")
		r["why", r["count"]] = substr(f[i], RSTART + 1, at - 2)
		r["since", r["count"]] = substr(f[i], RSTART + at) + 0
	}
	return 1
}
# The line of the root's line a merged with the initramfs' line b.
function merged(a, b,   out, i, j, n, ra, rb, sa, sb, size, marks, since, why, found, f) {
	parse(a, ra)
	parse(b, rb)
	out = (ra["clean"] == "clean" && rb["clean"] == "clean") ? "clean" : "dirty"
	if (rb["sizes"] == "-")
		size = ra["sizes"]
	else {
		n = split(rb["sizes"], sb, ",")
		split(ra["sizes"] == "-" ? "" : ra["sizes"], sa, ",")
		size = ""
		for (i = 1; i <= n; i++)
			size = size (i > 1 ? "," : "") ((sb[i] == 0 && (i in sa)) ? sa[i] : sb[i])
	}
	marks = ""
	for (i = 1; i <= ra["count"]; i++) {
		why = ra["why", i]
		since = ra["since", i]
		for (j = 1; j <= rb["count"]; j++)
			if (rb["path", j] == ra["path", i]) {
				why = rb["why", j]
				if (rb["since", j] < since)
					since = rb["since", j]
			}
		marks = marks " " ra["path", i] "=" why "@" since
	}
	for (j = 1; j <= rb["count"]; j++) {
		found = 0
		for (i = 1; i <= ra["count"]; i++)
			if (ra["path", i] == rb["path", j])
				found = 1
		if (!found)
			marks = marks " " rb["path", j] "=" rb["why", j] "@" rb["since", j]
	}
	split(a, f, " ")
	return f[1] " " out " " size marks
}
{
	file = FILENAME == ARGV[1] ? 1 : FILENAME == ARGV[2] ? 2 : 3
	name = $1
	if ($0 ~ /^#/ || NF == 0) {
		if (file == 1)
			root[++roots] = $0
		else if (file == 2)
			comments[++comment_count] = $0
		next
	}
	if (file < 3 && !parse($0, r))
		bad(FILENAME, FNR)
	if (file == 1) {
		root[++roots] = $0
		if (!(name in root_line))
			root_line[name] = roots
	} else if (file == 2) {
		if (!(name in initramfs)) {
			initramfs[name] = $0
			order[++initramfs_count] = name
		}
	} else if (!(name in made)) {
		made[name] = $0
	}
}
END {
	if (failed)
		exit 1
	for (i = 1; i <= initramfs_count; i++) {
		name = order[i]
		if ((name in made) && made[name] == initramfs[name] && index(running, " " name " ") == 0)
			delete initramfs[name]
	}
	if (roots == 0)
		for (i = 1; i <= comment_count; i++)
			print comments[i]
	for (i = 1; i <= roots; i++) {
		split(root[i], f, " ")
		if (root[i] !~ /^#/ && (f[1] in initramfs) && root_line[f[1]] == i) {
			print merged(root[i], initramfs[f[1]])
			delete initramfs[f[1]]
		} else
			print root[i]
	}
	for (i = 1; i <= initramfs_count; i++)
		if (order[i] in initramfs)
			print initramfs[order[i]]
}