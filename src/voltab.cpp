// SPDX-License-Identifier: GPL-2.0-or-later
// voltab: print a table line whose checksum matches the live components,
// list the arrays of the table or check every entry of it, show the state
// of the table's arrays or check their redundancy (mdstatus.cpp). It never
// writes the table itself.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volbind.h"

// The usage text, on standard error for a mistake and on standard output
// when asked for with -h.
static void print_usage(FILE *stream)
{
	fprintf(stream, "usage: voltab md-device name[,chunk[,fault]] component ...\n"
			"       voltab -l\n"
			"       voltab -t\n"
			"       voltab -s\n"
			"       voltab -c [md-device ...]\n"
			"       voltab -h | -V\n");
}

[[noreturn]] static void usage()
{
	print_usage(stderr);
	exit(1);
}

// Writes a text whatever bytes it holds: a control character shows as \xNN.
static void put_text(FILE *stream, const char *text)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
		if (*p < ' ' || *p == 0x7f)
			fprintf(stream, "\\x%02x", *p);
		else
			putc(*p, stream);
}

// Reports a mistake in the arguments in one line, whatever bytes the
// culprit holds, and ends the program.
[[noreturn]] static void fail(const char *culprit, const char *reason)
{
	put_text(stderr, culprit);
	fprintf(stderr, ": %s\n", reason);
	exit(1);
}

// Says, in one line, what the current md interface will not start.
static void warn(const char *culprit, const char *reason)
{
	put_text(stderr, culprit);
	fprintf(stderr, ": warning, %s\n", reason);
}

// Whether a text reads back from the table as the same single token: the
// reader splits tokens at blanks, skips white space before a line, ends a
// line at a newline and a comment at '#'.
static bool table_token(const char *text)
{
	if (*text == '\0' || strlen(text) > MAX_DATA)
		return false;
	for (const char *p = text; *p != '\0'; p++)
		if (isspace(static_cast<unsigned char>(*p)) || *p == '#')
			return false;
	return true;
}

// Whether a fault field reads back whole as the decimal number it shows.
static bool decimal(const char *text)
{
	if (*text == '+' || *text == '-')
		text++;
	if (*text == '\0')
		return false;
	for (; *text != '\0'; text++)
		if (!isdigit(static_cast<unsigned char>(*text)))
			return false;
	return true;
}

// Refuses a component given twice, by path or by device.
static void check_distinct(int ncomponents, char **components)
{
	dev_t devices[MAX_COMPONENTS]; // 0 for a path that names no block device
	for (int i = 0; i < ncomponents; i++) {
		struct stat st;
		devices[i] = device_stat(components[i], &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
		for (int j = 0; j < i; j++)
			if (strcmp(components[i], components[j]) == 0 || (devices[i] != 0 && devices[i] == devices[j]))
				fail(components[i], "component listed twice");
	}
}

// Whether standard output appends to a regular file whose last byte is not
// a newline, as a table whose last line was written without one: the line
// would run on from that one. A descriptor opened for writing only cannot
// read, so the file is read through its /proc link; a file that cannot be
// read at all is taken as it is.
static bool ends_without_newline()
{
	struct stat st;
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	if (flags < 0 || (flags & O_APPEND) == 0 || fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_size == 0)
		return false;
	int fd = open("/proc/self/fd/1", O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return false;
	char last;
	bool missing = pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
	close(fd);
	return missing;
}

// Writes the line to standard output in one write, so that a full file
// system or a closed descriptor cannot leave half a line in the table. The
// line has a free byte in front of it, for the newline a table appended to
// may be missing.
static int write_line(char *line, size_t length)
{
	if (ends_without_newline()) {
		*--line = '\n';
		length++;
	}
	ssize_t n = write(STDOUT_FILENO, line, length);
	if (n == static_cast<ssize_t>(length))
		return 0;
	if (n >= 0) {
		// A short write to a file means it is full: take the part back.
		struct stat st;
		off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
		if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && end >= n &&
		    ftruncate(STDOUT_FILENO, end - n) != 0)
			perror("standard output");
		errno = ENOSPC;
	}
	fail("standard output", strerror(errno));
}

// The largest chunk factor the md driver's current interface starts: 1 GiB.
constexpr int MAX_CURRENT_FACTOR = 18;

// Warns about what the md driver's current interface refuses to start,
// which the table and the legacy interface take: a chunk beyond 1 GiB,
// fewer members than the personality needs, a chunk larger than a member.
static void warn_current(int word, const char *chunk, int ncomponents, char **components)
{
	const personality *p = personality_of_code(word >> 16);
	if (p == nullptr)
		return;
	int factor = word & 0xff;
	if (p->word_has_chunk && factor > MAX_CURRENT_FACTOR)
		warn(chunk, "the current md interface starts no chunk beyond 1 GiB");
	if (ncomponents < p->least_members) {
		char reason[96];
		snprintf(reason, sizeof reason, "the current md interface starts %s with %d members at least", p->level,
			 p->least_members);
		warn(components[0], reason);
	}
	for (int i = 0; p->striped_by_chunk && factor <= MAX_CURRENT_FACTOR && i < ncomponents; i++) {
		unsigned long sectors;
		if (component_sectors(components[i], &sectors) == 0 && sectors < 8UL << factor)
			warn(components[i], "smaller than the chunk, which the current md interface does not start");
	}
}

// Prints the table line for an array, its options and its components.
static int print_entry(char *array, const char *options, int ncomponents, char **components)
{
	if (*options != '\0' && !table_token(options))
		fail(options, "not a table token");
	int given = 1;
	for (const char *p = options; *p != '\0'; p++)
		given += *p == ',';
	if (given > 3)
		fail(options, "options must be name[,chunk[,fault]] without a checksum");
	option_fields f = split_options(options);
	if (name2pers(f.name, 0, 0) == 0)
		fail(options, "unknown personality name");
	const char *fault = given == 3 ? strrchr(options, ',') + 1 : "0";
	if (f.count != given || (given == 3 && !decimal(fault)))
		fail(options, "options do not read back as name,chunk,fault");
	const char *chunk = given >= 2 ? f.chunk : "4k";
	int factor;
	if (!chunk_factor(chunk, &factor))
		fail(chunk, "chunk size the table rejects");

	if (!table_token(array))
		fail(array, "not a table token");
	if (ncomponents > MAX_COMPONENTS)
		fail(components[MAX_COMPONENTS], "more than 16 components");
	// The array device, the options with the checksum's 8 digits, the components.
	size_t length = strlen(array) + 1 + strlen(f.name) + 1 + strlen(chunk) + 1 + strlen(fault) + 9;
	char *entry[MAX_COMPONENTS + 2];
	entry[0] = array;
	for (int i = 0; i < ncomponents; i++) {
		if (!table_token(components[i]))
			fail(components[i], "not a table token");
		length += 1 + strlen(components[i]);
		entry[i + 1] = components[i];
	}
	entry[ncomponents + 1] = nullptr;
	if (length > MAX_DATA)
		fail(array, "line longer than the table keeps (255 characters)");
	check_distinct(ncomponents, components);

	// A newline for the table to end its last line with, the longest line the
	// table keeps, its newline, a NUL.
	int word = name2pers(f.name, factor, f.fault);
	uint32_t checksum = calc_checksum(entry, word);
	warn_current(word, chunk, ncomponents, components);
	char buffer[1 + MAX_DATA + 2];
	char *line = buffer + 1;
	size_t size = sizeof buffer - 1;
	int n = snprintf(line, size, "%s %s,%s,%s,%08x", array, f.name, chunk, fault, checksum);
	for (int i = 0; i < ncomponents; i++)
		n += snprintf(line + n, size - static_cast<size_t>(n), " %s", components[i]);
	line[n++] = '\n';
	return write_line(line, static_cast<size_t>(n));
}

// Ends the program when what was printed on standard output did not all
// get written.
static void flush_output()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		fail("standard output", strerror(errno));
}

// The array devices of the entries seen so far, for telling a second entry
// of an array; a table of more entries is not checked for them beyond.
constexpr int MAX_SEEN = 4096;
static char seen[MAX_SEEN][TOKEN_SIZE];
static int seen_line[MAX_SEEN];
static int seen_count;

// The line of an earlier entry for the array device md, or 0; notes this
// entry on line.
static int earlier_entry(const char *md, int line)
{
	for (int i = 0; i < seen_count; i++)
		if (strcmp(seen[i], md) == 0)
			return seen_line[i];
	if (seen_count < MAX_SEEN) {
		snprintf(seen[seen_count], sizeof seen[seen_count], "%s", md);
		seen_line[seen_count++] = line;
	}
	return 0;
}

// Reports, on stream, one thing in an entry of the table that the tools
// cannot use, with the table's path and the entry's line: "subject: reason".
static void report_entry(FILE *stream, const char *md, const char *subject, const char *reason)
{
	fprintf(stream, "%s:%d: ", table_path(), reader_line());
	put_text(stream, md);
	fputs(": ", stream);
	if (subject != nullptr) {
		put_text(stream, subject);
		fputs(": ", stream);
	}
	fprintf(stream, "%s\n", reason);
}

// Reports what makes an entry unusable whatever its components hold: an
// unknown personality, a second entry of an array, a carriage return (a
// table with CRLF line ends). Returns whether there was any.
static bool unusable(FILE *stream, char *const *ent, int pers)
{
	if (pers == 0) {
		report_entry(stream, ent[0], reader_options(), "unknown personality");
		return true;
	}
	if (int first = earlier_entry(ent[0], reader_line())) {
		char reason[64];
		snprintf(reason, sizeof reason, "a second entry for the array, the first is on line %d", first);
		report_entry(stream, ent[0], nullptr, reason);
		return true;
	}
	for (int i = 0; ent[i] != nullptr; i++)
		if (strchr(ent[i], '\r') != nullptr) {
			report_entry(stream, ent[0], ent[i], "a carriage return in the line (CRLF line ends?)");
			return true;
		}
	return false;
}

// Checks every entry of the table, in order, one line each on standard
// output: ok, no checksum field, invalid checksum, or what makes it
// unusable, with the table's line. Returns how many are not ok. The
// reader's notices go to standard error, each after the line of the entry
// before it.
static int check_table()
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	reader_keeps_unknown = true;
	int bad = 0;
	for (int number = 1;; number++) {
		int pers;
		uint32_t *chksum;
		char **ent = parser(nullptr, number, &pers, &chksum, stderr);
		if (ent == nullptr)
			break;
		if (unusable(stdout, ent, pers)) {
			bad++;
			continue;
		}
		unsigned long sizes[MAX_COMPONENTS];
		int missing = 0;
		for (int i = 1; ent[i] != nullptr && missing == 0; i++)
			if (component_sectors(ent[i], &sizes[i - 1]) != 0) {
				report_entry(stdout, ent[0], ent[i], strerror(errno));
				missing = 1;
			}
		if (missing) {
			bad++;
			continue;
		}
		checksum_verdict verdict = field_verdict(chksum, sized_checksum(ent, sizes, pers));
		printf("%s %s\n", ent[0],
		       verdict == CHECKSUM_MATCHES   ? "ok"
		       : verdict == CHECKSUM_MISSING ? "no checksum field"
						     : "invalid checksum");
		bad += verdict != CHECKSUM_MATCHES;
	}
	flush_output();
	return bad < MAX_EXIT_STATUS ? bad : MAX_EXIT_STATUS;
}

// Lists every entry of the table as the tools read it: the array device and
// its components, one entry per line. Nothing is opened but the table, so
// boot scripts can learn the arrays before any device exists; the reader's
// notices go to standard error. An entry the tools cannot use is reported
// there and left out, and the rest are listed; the exit status is then 1.
static int list_table()
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	reader_keeps_unknown = true;
	int left_out = 0;
	for (int number = 1;; number++) {
		int pers;
		uint32_t *chksum;
		char **ent = parser(nullptr, number, &pers, &chksum, stderr);
		if (ent == nullptr)
			break;
		if (unusable(stderr, ent, pers)) {
			left_out = 1;
			continue;
		}
		fputs(ent[0], stdout);
		for (char **component = ent + 1; *component != nullptr; component++)
			printf(" %s", *component);
		putchar('\n');
	}
	flush_output();
	return left_out;
}

int voltab_command(int argc, char *argv[], const char *table)
{
	reader_use_table(table);
	// 'l', 's' or 't' for the forms that read the table, 'c' for the check.
	int table_mode = 0, opt;

	while ((opt = getopt(argc, argv, "chlstV")) != -1) {
		if (opt == 'h') {
			print_usage(stdout);
			flush_output();
			return 0;
		}
		if (opt == 'V') {
			printf("%s v" VOLBIND_VERSION "\n", argv[0]);
			flush_output();
			return 0;
		}
		if (opt == '?' || (table_mode != 0 && table_mode != opt))
			usage();
		table_mode = opt;
	}
	int operands = argc - optind;
	// A line needs the array device, the options and at least one component;
	// only a check takes arrays.
	if (table_mode != 'c' && (table_mode != 0 ? operands != 0 : operands < 3))
		usage();
	// A closed standard output would be replaced by /dev/null at the first
	// open, and the line lost without a word.
	if (fcntl(STDOUT_FILENO, F_GETFL) < 0)
		fail("standard output", strerror(errno));
	if (table_mode == 'l')
		return list_table();
	if (table_mode == 't')
		return check_table();
	if (table_mode == 's')
		return status_view();
	if (table_mode == 'c')
		return check_arrays(argv + optind, operands);
	return print_entry(argv[optind], argv[optind + 1], operands - 2, argv + optind + 2);
}
