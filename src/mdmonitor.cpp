// SPDX-License-Identifier: GPL-2.0-or-later
// One pass of the event monitor: every running md array with redundancy has
// its members noted in the record (note_members), and each member that
// failed or finished its rebuild since the last pass is reported.
//
// The monitor runs for as long as the system does, so it loads the table
// anew on each pass, and a table it cannot read, or an entry it cannot
// use, names nothing: the array's members are then named /dev/NAME. An
// array's entry is the first whose array device names it: /dev/mdN with N
// read as the kernel reads it (/dev/md010 is md10), or any other path whose
// node is the array.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "volbind.h"

const char *monitor_table_path;
const char *monitor_console_path = "/dev/console";

// Arrays the monitor looks at in one pass, and changes it takes from one
// array; the record holds no more members than that.
constexpr int MAX_ARRAYS = 256;
constexpr int MAX_CHANGES = SLOTS + 8;

// The environment of the programs the monitor runs.
static char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
static char *program_environment[] = {path_variable, nullptr};

// Whether a table's array device names the array dev.
static bool names_array(const char *token, dev_t dev)
{
	long n = named_array(token);
	return n >= 0 ? static_cast<unsigned long>(n) == minor(dev) : md_device_of(token) == dev;
}

// The first entry of the table t for the array dev that can be used; one
// with a personality the table does not know is reported and passed over.
static bool entry_of(const mdtab &t, dev_t dev, table_entry *e)
{
	table_cursor at;
	while (table_next(t, at, e)) {
		if (!names_array(e->vector[0], dev))
			continue;
		if (e->word != 0)
			return true;
		fprintf(stderr, "%s%s:%d: %s: %s: unknown personality\n", journal_prefix(4), t.path, e->line,
			e->vector[0], e->options);
	}
	return false;
}

// Loads the table for a pass: only a regular file the monitor can read,
// since a FIFO would hold the monitor up.
static bool load_table(mdtab *t)
{
	struct stat st;
	return stat(monitor_table_path, &st) == 0 && S_ISREG(st.st_mode) && access(monitor_table_path, R_OK) == 0 &&
	       table_load(monitor_table_path, t) == 0;
}

// Whether the array runs with a level whose members can fail and be rebuilt,
// and keeps no superblock of its own (those that do are no array of the
// tool's: they remember their members themselves).
static bool watched(dev_t array)
{
	if (!array_runs(array))
		return false;
	const personality *p = array_personality(array);
	if (p == nullptr || !p->redundant)
		return false;
	char metadata[32];
	return array_word(array, "metadata_version", metadata, sizeof metadata) != 0 || strcmp(metadata, "none") == 0;
}

// Runs path with argv and the monitor's environment and waits for it.
// Returns its wait status, or -1 with errno set where it cannot start.
// The program gets SIGPIPE back at its default, which the monitor ignores.
static int run_program(const char *path, char *const argv[])
{
	posix_spawnattr_t attributes;
	sigset_t defaults;
	sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_init(&attributes);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
	pid_t pid;
	int err = posix_spawn(&pid, path, nullptr, &attributes, argv, program_environment);
	posix_spawnattr_destroy(&attributes);
	if (err != 0) {
		errno = err;
		return -1;
	}
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return 0; // not the monitor's to wait for: taken as a success
	return status;
}

// Runs the administrator's program for one change and reports where it
// cannot start or does not succeed.
static void alert(const monitor_settings &s, const char *event, const char *md, const char *member)
{
	char *argv[] = {const_cast<char *>(s.alert), const_cast<char *>(event), const_cast<char *>(md),
			const_cast<char *>(member), nullptr};
	const char *error = journal_prefix(3);
	int status = run_program(s.alert, argv);
	if (status < 0)
		fprintf(stderr, "%s%s: %s\n", error, s.alert, strerror(errno));
	else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
		fprintf(stderr, "%s%s: exit status %d\n", error, s.alert, WEXITSTATUS(status));
	else if (WIFSIGNALED(status))
		fprintf(stderr, "%s%s: killed by signal %d\n", error, s.alert, WTERMSIG(status));
}

// Writes a line on the console, where there is one that takes it at once.
static void console_line(const char *line)
{
	int fd = open(monitor_console_path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	ssize_t ignored = write(fd, line, strlen(line));
	(void)ignored;
	close(fd);
}

// Reports one change of the array md's members.
static void report(const monitor_settings &s, const char (&md)[TOKEN_SIZE], const member_change &c)
{
	char line[2 * TOKEN_SIZE + 64];
	const int path_size = static_cast<int>(sizeof c.path);
	if (c.failed) {
		snprintf(line, sizeof line, "%s: %.*s failed, marked out of date\n", md, path_size, c.path);
		fprintf(stderr, "%s%s", journal_prefix(4), line);
		console_line(line);
	} else {
		snprintf(line, sizeof line, "%s: %.*s is rebuilt\n", md, path_size, c.path);
		fprintf(stderr, "%s%s", journal_prefix(5), line);
	}
	if (s.alert != nullptr)
		alert(s, c.failed ? "failed" : "rebuilt", md, c.path);
}

int monitor_pass(const monitor_settings &s)
{
	static dev_t arrays[MAX_ARRAYS];
	static member_change changes[MAX_CHANGES];
	// A record that cannot be written is reported once, not on every try.
	static bool failed_before;
	int count = md_arrays(arrays, MAX_ARRAYS);
	if (count < 0) {
		// No md driver: no arrays.
		return 0;
	}
	int status = 0;
	mdtab t;
	enum { NOT_LOADED, LOADED, UNREADABLE } table = NOT_LOADED;
	for (int i = 0; i < count; i++) {
		if (!watched(arrays[i]))
			continue;
		if (table == NOT_LOADED)
			table = load_table(&t) ? LOADED : UNREADABLE;
		table_entry entry;
		bool listed = table == LOADED && entry_of(t, arrays[i], &entry);
		char md[TOKEN_SIZE];
		if (listed)
			snprintf(md, sizeof md, "%s", entry.vector[0]);
		else
			snprintf(md, sizeof md, "/dev/md%u", minor(arrays[i]));
		int changed = note_members(arrays[i], listed ? entry.components : nullptr, changes, MAX_CHANGES);
		if (changed < 0) {
			if (!failed_before)
				fprintf(stderr, "%s%s: %s: %s\n", journal_prefix(3), md, record_path, strerror(errno));
			status = 1;
			continue;
		}
		for (int k = 0; k < changed; k++)
			report(s, md, changes[k]);
	}
	failed_before = status != 0;
	return status;
}
