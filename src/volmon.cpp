// SPDX-License-Identifier: GPL-2.0-or-later
// volbind-monitor: notes a member of an md array in the record the moment
// the kernel fails it, and the end of its rebuild, by waiting on the md
// driver's events. /proc/mdstat, read from its start, wakes a poll(2) for
// POLLPRI (with POLLERR) on the driver's next event: a member failing, a
// rebuild starting or ending, an array coming or going. Each wake-up is
// one pass over the arrays (mdmonitor.cpp); in between the monitor sleeps
// in poll and costs nothing. It also keeps the record and the initramfs'
// copy of it in step for the boot helper, volbind-boot.
//
//   volbind-monitor [-1] [-x program]
//   volbind-monitor -m initramfs-record hook-copy
//   volbind-monitor -c hook-copy
//
// -1 makes one pass and exits: 0, or 1 where an array's members could not
// be noted. -x runs program for each change (an empty program: none).
// SIGTERM and SIGINT end it at once with status 0: the record is written
// by rename, so it holds either the last pass's line or the one before.
//
// -m merges the record the initramfs left into the record, under the
// record's lock and atomically, and removes it once merged (record_merge
// says how; hook-copy is what the initramfs hook put into the initramfs):
// 0 where it is merged or there is none, 1 where it is not merged, said
// why, both files as they were.
// -c compares the members marked out of date in the record with those of
// the hook's copy: 0 the same, 1 different, 2 where the record cannot be
// read. A copy that cannot be read differs.
// A usage error ends it with status 2.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "volbind.h"

static constexpr const char *MDSTAT = "/proc/mdstat";
// How long the monitor waits before it tries an array again whose members
// it could not note (the record on a file system not yet writable, say).
constexpr int RETRY_MILLISECONDS = 5000;

// The md arrays a merge looks at for whether they run, at most.
constexpr int MAX_RUNNING = 256;

[[noreturn]] static void usage()
{
	fprintf(stderr, "usage: volbind-monitor [-1] [-x program] | -m initramfs-record hook-copy | -c hook-copy\n");
	exit(2);
}

static void end_now(int)
{
	_exit(0);
}

// Reads /proc/mdstat from its start to its end, which makes the next event
// of the driver wake a poll on fd. Returns 0, or -1 with errno set.
static int read_mdstat(int fd)
{
	static char text[4096];
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	ssize_t n;
	while ((n = read(fd, text, sizeof text)) != 0)
		if (n < 0 && errno != EINTR)
			return -1;
	return 0;
}

// The kernel's names of the arrays that run now. Returns their number; none
// without the md driver.
static int running_arrays(char (&names)[MAX_RUNNING][16])
{
	static dev_t arrays[MAX_RUNNING];
	int count = md_arrays(arrays, MAX_RUNNING), running = 0;
	for (int i = 0; i < count; i++)
		if (array_runs(arrays[i]))
			array_name(arrays[i], names[running++]);
	return running;
}

// Reports a record that cannot be read, by errno or by its line not of the
// record's form, and what follows from it.
static void report_unread(const char *path, int line, const char *consequence)
{
	if (line > 0)
		fprintf(stderr, "%s: line %d is not of the record's form, %s\n", path, line, consequence);
	else
		fprintf(stderr, "%s: %s, %s\n", path, strerror(errno), consequence);
}

// -m: merges the record the initramfs left at left_path into the record,
// the lock held; not_merged is what a failure's report ends with. Returns
// the exit status.
static int merge_locked(const char *left_path, const char *copy_path, const char *not_merged)
{
	static char root[MAX_RECORD + 1], left[MAX_RECORD + 1], copy[MAX_RECORD + 1], merged[MAX_RECORD + 1];
	static char running[MAX_RUNNING][16];
	int line;
	if (record_load(left_path, left, &line) != 0) {
		report_unread(left_path, line, not_merged);
		return 1;
	}
	if (record_load(record_path, root, &line) != 0) {
		report_unread(record_path, line, not_merged);
		return 1;
	}
	// Without the copy, every line of the initramfs is merged: at worst
	// an array of it that did nothing is taken as dirty.
	if (record_load(copy_path, copy, &line) != 0) {
		report_unread(copy_path, line, "taken as empty");
		copy[0] = '\0';
	}
	merge_refusal refusal;
	size_t length;
	if (record_merge(root, left, copy, running, running_arrays(running), merged, &length, &refusal) != 0) {
		const char *path = refusal.in_left ? left_path : record_path;
		if (refusal.too_many)
			fprintf(stderr, "%s: line %d and %s mark more than %d members of its array out of date, %s\n",
				path, refusal.line, record_path, SLOTS, not_merged);
		else
			report_unread(path, refusal.line, not_merged);
		return 1;
	}
	if (record_replace(merged, length) != 0) {
		report_unread(record_path, 0, not_merged);
		return 1;
	}
	if (unlink(left_path) != 0 && errno != ENOENT) {
		fprintf(stderr, "%s: %s, merged but not removed\n", left_path, strerror(errno));
		return 1;
	}
	return 0;
}

static int merge(const char *left_path, const char *copy_path)
{
	if (access(left_path, F_OK) != 0 && errno == ENOENT)
		return 0;
	char not_merged[TOKEN_SIZE + 16];
	snprintf(not_merged, sizeof not_merged, "%s is not merged", left_path);
	if (record_begin() != 0) {
		report_unread(record_path, 0, not_merged);
		return 1;
	}
	int status = merge_locked(left_path, copy_path, not_merged);
	record_end();
	return status;
}

// -c: compares the marks of the record with those of the hook's copy.
// Returns the exit status.
static int compare(const char *copy_path)
{
	static char record[MAX_RECORD + 1], copy[MAX_RECORD + 1];
	int line;
	if (record_load(record_path, record, &line) != 0 || (line = record_first_bad_line(record)) != 0) {
		report_unread(record_path, line, "its marks are not compared");
		return 2;
	}
	if (record_load(copy_path, copy, &line) != 0 || (line = record_first_bad_line(copy)) != 0) {
		report_unread(copy_path, line, "its marks are taken as different");
		return 1;
	}
	return record_same_marks(record, copy) ? 0 : 1;
}

int main(int argc, char *argv[])
{
	record_path = RECORD_PATH;
	monitor_table_path = MDTAB_PATH;
	monitor_settings settings;
	// '1', 'm' or 'c' where given, else 0: the watch.
	int command = 0;
	bool alert_given = false;
	int opt;
	while ((opt = getopt(argc, argv, "1cmx:")) != -1) {
		switch (opt) {
		case '1':
		case 'c':
		case 'm':
			if (command != 0 && command != opt)
				usage();
			command = opt;
			break;
		case 'x':
			settings.alert = optarg[0] != '\0' ? optarg : nullptr;
			alert_given = true;
			break;
		default:
			usage();
		}
	}
	const int operands = command == 'm' ? 2 : command == 'c' ? 1 : 0;
	if (argc - optind != operands || (operands > 0 && alert_given))
		usage();
	if (command == 'm')
		return merge(argv[optind], argv[optind + 1]);
	if (command == 'c')
		return compare(argv[optind]);

	struct sigaction end = {};
	end.sa_handler = end_now;
	sigaction(SIGTERM, &end, nullptr);
	sigaction(SIGINT, &end, nullptr);
	// A journal that went away must not end the monitor: systemd would
	// take SIGPIPE for a clean exit and not start it again.
	signal(SIGPIPE, SIG_IGN);

	if (command == '1')
		return monitor_pass(settings);

	// Without the md driver there are no events to wait for: it is loaded,
	// as a register of the tool would load it.
	if (!load_md_driver()) {
		fprintf(stderr, "%s%s: %s\n", journal_prefix(3), MDSTAT, strerror(ENOENT));
		return 1;
	}
	int fd = open(MDSTAT, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "%s%s: %s\n", journal_prefix(3), MDSTAT, strerror(errno));
		return 1;
	}
	for (;;) {
		// Read before the pass: an event during the pass wakes the next poll.
		if (read_mdstat(fd) != 0) {
			fprintf(stderr, "%s%s: %s\n", journal_prefix(3), MDSTAT, strerror(errno));
			return 1;
		}
		int retry = monitor_pass(settings);
		pollfd event = {.fd = fd, .events = POLLPRI | POLLERR, .revents = 0};
		while (poll(&event, 1, retry ? RETRY_MILLISECONDS : -1) < 0)
			if (errno != EINTR) {
				fprintf(stderr, "%s%s: %s\n", journal_prefix(3), MDSTAT, strerror(errno));
				return 1;
			}
	}
}
