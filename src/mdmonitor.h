// SPDX-License-Identifier: GPL-2.0-or-later
// mdmonitor.cpp: what volbind-monitor does on each event of the md driver,
// apart from the wait itself (volmon.cpp): it notes in the record what the
// driver shows of every running redundant array's members and reports each
// change in a line, on the console for a failure, and to the program the
// administrator chose.
#pragma once

#include <sys/types.h>

// The table the monitor names arrays and members by, and the console it
// writes failures to; tests point them elsewhere.
extern const char *monitor_table_path;   // /etc/mdtab
extern const char *monitor_console_path; // /dev/console

struct monitor_settings {
	// The program run for each change as PROGRAM EVENT ARRAY MEMBER, or null.
	const char *alert = nullptr;
	// Standard error is the journal's stream: each line starts with the
	// priority the journal gives it.
	bool journal = false;
};

// Whether standard error is the stream systemd connected to the journal
// ($JOURNAL_STREAM names its device and inode).
bool stderr_is_journal();

// One look at every md array: for each running array of a level with
// redundancy, note_members() with the components of its table entry, and
// each change reported. Returns 0, or 1 where the members of an array could
// not be noted (reported), so that the caller tries again later.
int monitor_pass(const monitor_settings &settings);
