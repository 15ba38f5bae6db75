// SPDX-License-Identifier: GPL-2.0-or-later
// One pass of the event monitor: every running md array with redundancy has
// its members noted in the record (note_members), and each member that
// failed or finished its rebuild since the last pass is reported.
//
// The monitor runs for as long as the system does, so it reads the table
// with a reader of its own rather than the tool's: that one ends the
// program on a table it cannot read or an entry with an unknown
// personality, and keeps the table open from its first call, so that a
// table replaced later would never be seen. This one opens the table anew
// on each pass, takes from it only an entry's array device and
// components, and reads any table it cannot use as listing nothing; the
// lines it finds are the lines the tool's reader finds.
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

#include "mdmonitor.h"
#include "volbind.h"

#ifndef MDTAB_PATH
#define MDTAB_PATH "/etc/mdtab"
#endif

const char *monitor_table_path = MDTAB_PATH;
const char *monitor_console_path = "/dev/console";

// Arrays the monitor looks at in one pass, and changes it takes from one
// array; the record holds no more members than that.
constexpr int MAX_ARRAYS = 256;
constexpr int MAX_CHANGES = RECORD_SLOTS + 8;

// The environment of the programs the monitor runs.
static char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
static char *program_environment[] = {path_variable, nullptr};

// A table entry as the monitor needs it: the array device it names and its
// components, a null pointer after them.
struct table_entry {
	char line[TOKEN_SIZE];
	const char *device;
	char *components[MAX_COMPONENTS + 1];
};

// Whether a token of the table's first column names the array dev: /dev/mdN
// with N as the kernel reads it, or any other path whose node is dev.
static bool names_array(const char *token, dev_t dev)
{
	const char *digits = token + strlen("/dev/md");
	if (strncmp(token, "/dev/md", strlen("/dev/md")) == 0 && *digits != '\0' &&
	    strspn(digits, "0123456789") == strlen(digits))
		return strtoul(digits, nullptr, 10) == minor(dev);
	return md_device_of(token) == dev;
}

// Cuts the blank-separated tokens of an entry's line into e.
static void cut_entry(table_entry &e)
{
	char *tokens[MAX_COMPONENTS + 2] = {};
	int count = 0;
	for (char *p = e.line; *p != '\0' && count < MAX_COMPONENTS + 2;) {
		p += strspn(p, " \t");
		if (*p == '\0')
			break;
		tokens[count++] = p;
		p += strcspn(p, " \t");
		if (*p != '\0')
			*p++ = '\0';
	}
	e.device = tokens[0];
	int n = 0;
	for (int i = 2; i < count; i++)
		e.components[n++] = tokens[i];
	e.components[n] = nullptr;
}

// Finds the first entry of the table for the array dev, reading the table
// as the tool's reader does: white space and comments ('#' to the end of
// the line) between lines, at most MAX_DATA characters of a line's data
// up to a '#' (the rest is the next line). Returns whether there is one; a
// table that is missing, no regular file or unreadable lists nothing.
static bool table_lookup(dev_t dev, table_entry &e)
{
	if (access(monitor_table_path, R_OK) != 0)
		return false;
	int fd = open(monitor_table_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	FILE *table = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
	if (table == nullptr) {
		close(fd);
		return false;
	}
	bool found = false;
	int c;
	while (!found && (c = getc(table)) != EOF) {
		if (c == '#') {
			while ((c = getc(table)) != EOF && c != '\n')
				;
			continue;
		}
		if (strchr(" \t\n\v\f\r", c) != nullptr)
			continue;
		size_t n = 0;
		e.line[n++] = static_cast<char>(c);
		while (n < MAX_DATA && (c = getc(table)) != EOF) {
			if (c == '\n' || c == '#') {
				ungetc(c, table);
				break;
			}
			e.line[n++] = static_cast<char>(c);
		}
		e.line[n] = '\0';
		// A NUL byte ends the data, as the end of the line would.
		char first[TOKEN_SIZE];
		snprintf(first, sizeof first, "%.*s", static_cast<int>(strcspn(e.line, " \t")), e.line);
		if (names_array(first, dev)) {
			cut_entry(e);
			found = true;
		}
	}
	fclose(table);
	return found;
}

// Reads an attribute of the array into text without its newline; "" where
// it cannot be read.
static void attribute(dev_t array, const char *name, char *text, size_t size)
{
	if (md_read_attribute(array, name, text, size) != 0)
		text[0] = '\0';
	text[strcspn(text, "\n")] = '\0';
}

// Whether the array runs with a level whose members can fail and be rebuilt,
// and keeps no superblock of its own (those that do are no array of the
// tool's: they remember their members themselves).
static bool watched(dev_t array)
{
	char state[32], level[32], metadata[32];
	attribute(array, "array_state", state, sizeof state);
	if (state[0] == '\0' || strcmp(state, "clear") == 0 || strcmp(state, "inactive") == 0)
		return false;
	attribute(array, "level", level, sizeof level);
	static constexpr const char *redundant[] = {"raid1", "raid4", "raid5", "raid6", "raid10"};
	bool redundancy = false;
	for (const char *word : redundant)
		redundancy = redundancy || strcmp(level, word) == 0;
	if (!redundancy)
		return false;
	if (md_read_attribute(array, "metadata_version", metadata, sizeof metadata) != 0)
		return true;
	metadata[strcspn(metadata, "\n")] = '\0';
	return strcmp(metadata, "none") == 0;
}

bool stderr_is_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long device, inode;
	struct stat st;
	if (stream == nullptr || sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(STDERR_FILENO, &st) != 0)
		return false;
	return st.st_dev == device && st.st_ino == inode;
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
	const char *error = s.journal ? "<3>" : "";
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
		fprintf(stderr, "%s%s", s.journal ? "<4>" : "", line);
		console_line(line);
	} else {
		snprintf(line, sizeof line, "%s: %.*s is rebuilt\n", md, path_size, c.path);
		fprintf(stderr, "%s%s", s.journal ? "<5>" : "", line);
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
	for (int i = 0; i < count; i++) {
		if (!watched(arrays[i]))
			continue;
		table_entry entry;
		bool listed = table_lookup(arrays[i], entry);
		char md[TOKEN_SIZE];
		if (listed)
			snprintf(md, sizeof md, "%s", entry.device);
		else
			snprintf(md, sizeof md, "/dev/md%u", minor(arrays[i]));
		int changed = note_members(arrays[i], listed ? entry.components : nullptr, changes, MAX_CHANGES);
		if (changed < 0) {
			if (!failed_before)
				fprintf(stderr, "%s%s: %s: %s\n", s.journal ? "<3>" : "", md, record_path,
					strerror(errno));
			status = 1;
			continue;
		}
		for (int k = 0; k < changed; k++)
			report(s, md, changes[k]);
	}
	failed_before = status != 0;
	return status;
}
