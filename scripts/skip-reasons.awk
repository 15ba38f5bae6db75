# SPDX-License-Identifier: GPL-2.0-or-later
# Reads the JUnit file of a ctest run and prints each reason that skipped
# tests gave, after the number of tests that gave it. A gtest skip gives its
# reason between the "Skipped" line and "[  SKIPPED ]"; a test skipped by
# its exit status prints "skipped: REASON".
# Usage: awk -f scripts/skip-reasons.awk FILE
function unescape(s)
{
	gsub(/&lt;/, "<", s)
	gsub(/&gt;/, ">", s)
	gsub(/&quot;/, "\"", s)
	gsub(/&apos;/, "\047", s)
	gsub(/&amp;/, "\\&", s)
	return s
}
# Counts a reason once for each test, however many of its cases gave it.
function note(reason)
{
	if (!(reason in given)) {
		given[reason] = 1
		found++
		count[reason]++
	}
}
/<testcase / {
	skipped = $0 ~ /status="notrun"/
	split("", given)
	found = 0
	message = ""
	in_gtest_reason = 0
	reason = ""
	next
}
skipped && /<skipped message=/ {
	message = $0
	sub(/.*<skipped message="/, "", message)
	sub(/".*/, "", message)
	next
}
skipped && /<system-out>/ {
	in_output = 1
	sub(/.*<system-out>/, "")
}
skipped && in_output {
	line = $0
	if (line ~ /<\/system-out>/) {
		sub(/<\/system-out>.*/, "", line)
		in_output = 0
	}
	line = unescape(line)
	if (in_gtest_reason) {
		if (line ~ /^\[  SKIPPED \]/) {
			note(reason == "" ? "(no reason given)" : reason)
			in_gtest_reason = 0
			reason = ""
		} else
			reason = reason == "" ? line : reason " " line
	} else if (line ~ /: Skipped$/)
		in_gtest_reason = 1
	else if (line ~ /^skipped: /) {
		sub(/^skipped: /, "", line)
		note(line)
	}
}
/<\/testcase>/ {
	if (skipped && found == 0)
		note("(no reason found; ctest: " unescape(message) ")")
	skipped = 0
}
END {
	for (r in count)
		printf "%6d  %s\n", count[r], r
}
