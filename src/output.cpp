// SPDX-License-Identifier: GPL-2.0-or-later
// Standard output: every line the tools print there, and a failure to write
// them, which counts.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volbind.h"

int output_failed;

// Whether standard output appends to a regular file whose last byte is not
// a newline, as a table whose last line was written without one: the first
// line would run on from that one. A descriptor opened for writing only
// cannot read, so the file is read through its /proc link.
static bool ends_without_newline()
{
	struct stat st;
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	if (flags < 0 || (flags & O_APPEND) == 0 || fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_size == 0)
		return false;
	int fd = open("/proc/self/fd/1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	char last;
	bool missing = pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
	close(fd);
	return missing;
}

// Each line goes out in one write, so that its place among the messages on
// standard error is kept, and a full file system or a closed descriptor
// cannot leave half a line in a file: a short write is taken back. Before
// the first line SIGPIPE is ignored, so that a reader that went away cannot
// end a run halfway; a run that prints nothing pays nothing for it. The
// first failure is reported and counted.
void print_line(const char *format, ...)
{
	static bool started;
	// A newline a file appended to may be missing, the longest line, a NUL.
	char buffer[1 + 8192 + 1];
	char *line = buffer + 1;
	if (!started) {
		signal(SIGPIPE, SIG_IGN);
		started = true;
		if (ends_without_newline())
			*--line = '\n';
	}
	va_list args;
	va_start(args, format);
	int n = vsnprintf(buffer + 1, sizeof buffer - 1, format, args);
	va_end(args);
	size_t text = n < 0                                        ? 0
		      : static_cast<size_t>(n) < sizeof buffer - 2 ? static_cast<size_t>(n)
								   : sizeof buffer - 2;
	size_t length = text + static_cast<size_t>(buffer + 1 - line);
	ssize_t written = write(STDOUT_FILENO, line, length);
	if (written == static_cast<ssize_t>(length))
		return;
	if (written >= 0) {
		// A short write to a file means it is full.
		struct stat st;
		off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
		if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && end >= written)
			(void)!ftruncate(STDOUT_FILENO, end - written);
		errno = ENOSPC;
	}
	if (!output_failed)
		perror("standard output");
	output_failed = 1;
}
