// SPDX-License-Identifier: GPL-2.0-or-later
// Standard output: its lines, and a failure to write them, which counts.
#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "volbind.h"

int output_failed;

// Prints a line on stream. Before the first line on standard output, SIGPIPE
// is ignored, so that a reader that went away cannot end a run halfway, and
// the stream becomes line-buffered, so that its lines keep their place among
// the messages in a log shared with standard error; a run that prints
// nothing pays nothing for either. The first write to standard output that
// fails is reported and counted in output_failed.
void print_line(FILE *stream, const char *format, ...)
{
	static bool stdout_ready;
	if (stream == stdout && !stdout_ready) {
		signal(SIGPIPE, SIG_IGN);
		setvbuf(stdout, nullptr, _IOLBF, 0);
		stdout_ready = true;
	}
	va_list args;
	va_start(args, format);
	vfprintf(stream, format, args);
	va_end(args);
	if (stream == stdout && ferror(stdout) && !output_failed) {
		perror("standard output");
		output_failed = 1;
	}
}
