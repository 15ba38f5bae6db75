// SPDX-License-Identifier: GPL-2.0-or-later
// volbind-monitor: notes a member of an md array in the record the moment
// the kernel fails it, and the end of its rebuild, by waiting on the md
// driver's events. /proc/mdstat, read from its start, wakes a poll(2) for
// POLLPRI (with POLLERR) on the driver's next event: a member failing, a
// rebuild starting or ending, an array coming or going. Each wake-up is
// one pass over the arrays (mdmonitor.cpp); in between the monitor sleeps
// in poll and costs nothing.
//
//   volbind-monitor [-1] [-x program]
//
// -1 makes one pass and exits: 0, or 1 where an array's members could not
// be noted. -x runs program for each change (an empty program: none).
// SIGTERM and SIGINT end it at once with status 0: the record is written
// by rename, so it holds either the last pass's line or the one before.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "mdmonitor.h"
#include "volbind.h"

static constexpr const char *MDSTAT = "/proc/mdstat";
// How long the monitor waits before it tries an array again whose members
// it could not note (the record on a file system not yet writable, say).
constexpr int RETRY_MILLISECONDS = 5000;

[[noreturn]] static void usage()
{
	fprintf(stderr, "usage: volbind-monitor [-1] [-x program]\n");
	exit(1);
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

int main(int argc, char *argv[])
{
	record_path = RECORD_PATH;
	monitor_table_path = MDTAB_PATH;
	monitor_settings settings;
	bool once = false;
	int opt;
	while ((opt = getopt(argc, argv, "1x:")) != -1) {
		switch (opt) {
		case '1':
			once = true;
			break;
		case 'x':
			settings.alert = optarg[0] != '\0' ? optarg : nullptr;
			break;
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();
	settings.journal = stderr_is_journal();

	struct sigaction end = {};
	end.sa_handler = end_now;
	sigaction(SIGTERM, &end, nullptr);
	sigaction(SIGINT, &end, nullptr);
	// A journal that went away must not end the monitor: systemd would
	// take SIGPIPE for a clean exit and not start it again.
	signal(SIGPIPE, SIG_IGN);

	if (once)
		return monitor_pass(settings);

	// Without the md driver there are no events to wait for: it is loaded,
	// as a register of the tool would load it.
	if (!load_md_driver()) {
		fprintf(stderr, "%s%s: %s\n", settings.journal ? "<3>" : "", MDSTAT, strerror(ENOENT));
		return 1;
	}
	int fd = open(MDSTAT, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "%s%s: %s\n", settings.journal ? "<3>" : "", MDSTAT, strerror(errno));
		return 1;
	}
	for (;;) {
		// Read before the pass: an event during the pass wakes the next poll.
		if (read_mdstat(fd) != 0) {
			fprintf(stderr, "%s%s: %s\n", settings.journal ? "<3>" : "", MDSTAT, strerror(errno));
			return 1;
		}
		int retry = monitor_pass(settings);
		pollfd event = {.fd = fd, .events = POLLPRI | POLLERR, .revents = 0};
		while (poll(&event, 1, retry ? RETRY_MILLISECONDS : -1) < 0)
			if (errno != EINTR) {
				fprintf(stderr, "%s%s: %s\n", settings.journal ? "<3>" : "", MDSTAT, strerror(errno));
				return 1;
			}
	}
}
