// SPDX-License-Identifier: GPL-2.0-or-later
// voltab: print a table line whose checksum matches the live components,
// list the arrays of the table or check every entry of it, show the state
// of the table's arrays or check their redundancy (mdstatus.cpp). It never
// writes the table itself. The forms that read the table go on past an
// entry they cannot use, naming the table's file and the entry's line.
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
static void print_usage(bool on_stdout)
{
	static constexpr char TEXT[] = "usage: voltab md-device name[,chunk[,fault]] component ...\n"
				       "       voltab -l\n"
				       "       voltab -t\n"
				       "       voltab -s\n"
				       "       voltab -c [md-device ...]\n"
				       "       voltab -h | -V\n";
	if (on_stdout)
		print_line("%s", TEXT);
	else
		fputs(TEXT, stderr);
}

[[noreturn]] static void usage()
{
	print_usage(false);
	exit(1);
}

// Writes the first length bytes of text into out, which holds 4 * length
// + 1, whatever bytes they are: a control character shows as \xNN.
static void escape(const char *text, size_t length, char *out)
{
	for (size_t i = 0; i < length; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < ' ' || c == 0x7f)
			out += snprintf(out, 5, "\\x%02x", c);
		else
			*out++ = static_cast<char>(c);
	}
	*out = '\0';
}

// Writes a text, however long, on standard error, escaped.
static void put_text(const char *text)
{
	char piece[4 * 256 + 1];
	for (size_t length = strlen(text), done = 0; done < length; done += 256) {
		escape(text + done, length - done < 256 ? length - done : 256, piece);
		fputs(piece, stderr);
	}
}

// Reports a mistake in the arguments in one line, whatever bytes the
// culprit holds, and ends the program.
[[noreturn]] static void fail(const char *culprit, const char *reason)
{
	put_text(culprit);
	fprintf(stderr, ": %s\n", reason);
	exit(1);
}

// Says, in one line, what the current md interface will not start.
static void warn(const char *culprit, const char *reason)
{
	put_text(culprit);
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

// The largest chunk factor the md driver's current interface starts: 1 GiB.
constexpr int MAX_CURRENT_FACTOR = 18;

// Warns about what the md driver's current interface refuses to start,
// which the table and the legacy interface take: a chunk beyond 1 GiB,
// fewer members than the personality needs, a chunk larger than a member.
static void warn_current(int word, const char *chunk, int ncomponents, char **components)
{
	const personality *p = personality_of_word(word);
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

	int word = name2pers(f.name, factor, f.fault);
	unsigned long sizes[MAX_COMPONENTS];
	const char *culprit;
	if (component_sizes(entry, sizes, &culprit) != 0) {
		perror(culprit);
		exit(1);
	}
	uint32_t checksum = sized_checksum(entry, sizes, word);
	warn_current(word, chunk, ncomponents, components);
	// The longest line the table keeps, a NUL.
	char line[MAX_DATA + 1];
	int n = snprintf(line, sizeof line, "%s %s,%s,%s,%08x", array, f.name, chunk, fault, checksum);
	for (int i = 0; i < ncomponents; i++)
		n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %s", components[i]);
	print_line("%s\n", line);
	return output_failed;
}

// Reports one thing in an entry of the table that the tools cannot use, with
// the table's path and the entry's line: "subject: reason"; on standard
// output for voltab -t, else on standard error.
static void report_entry(bool on_stdout, const mdtab &t, const table_entry &e, const char *subject, const char *reason)
{
	// The entry's tokens and the reasons are shorter than a line.
	char md[4 * TOKEN_SIZE], culprit[4 * TOKEN_SIZE + 2] = "";
	escape(e.vector[0], strlen(e.vector[0]), md);
	if (subject != nullptr) {
		escape(subject, strlen(subject), culprit);
		strcat(culprit, ": ");
	}
	if (on_stdout)
		print_line("%s:%d: %s: %s%s\n", t.path, e.line, md, culprit, reason);
	else
		fprintf(stderr, "%s:%d: %s: %s%s\n", t.path, e.line, md, culprit, reason);
}

// Entries checked for a second entry of the same array: a longer table is
// not checked for them beyond, each check costing a look at the lines
// before.
constexpr int MAX_CHECKED_TWICE = 4096;

// Reports what makes an entry unusable whatever its components hold: an
// unknown personality, a second entry of an array, a carriage return (a
// table with CRLF line ends). Returns whether there was any.
static bool unusable(bool on_stdout, const mdtab &t, const table_entry &e, int number)
{
	if (e.word == 0) {
		report_entry(on_stdout, t, e, e.options, "unknown personality");
		return true;
	}
	table_entry first;
	if (number <= MAX_CHECKED_TWICE && table_find(t, e.vector[0], &first) && first.line != e.line) {
		char reason[64];
		snprintf(reason, sizeof reason, "a second entry for the array, the first is on line %d", first.line);
		report_entry(on_stdout, t, e, nullptr, reason);
		return true;
	}
	for (int i = 0; e.vector[i] != nullptr; i++)
		if (strchr(e.vector[i], '\r') != nullptr) {
			report_entry(on_stdout, t, e, e.vector[i], "a carriage return in the line (CRLF line ends?)");
			return true;
		}
	return false;
}

// A walk over the entries of a table for voltab's forms.
struct entry_walk {
	const mdtab &t;
	bool problems_on_stdout; // where an unusable entry is reported
	table_cursor at = {};
	int number = 0;
	int unusable = 0; // entries reported and passed over
};

// The next entry of the walk that can be used: the reader's notices of each
// entry go to standard error, and an entry that cannot be used is reported
// and passed over. Returns false at the end of the table.
static bool next_usable(entry_walk &w, table_entry *e)
{
	while (table_next(w.t, w.at, e)) {
		w.number++;
		if (e->rejected_chunk != nullptr)
			report_rejected_chunk(e->rejected_chunk);
		for (int i = 0; i < e->extra_count; i++)
			fprintf(stderr, "Too many elements, ignoring %s\n", e->extra[i]);
		if (!unusable(w.problems_on_stdout, w.t, *e, w.number))
			return true;
		w.unusable++;
	}
	return false;
}

// The count of a form's failures as its exit status.
static int exit_status(int failures)
{
	failures += output_failed;
	return failures < MAX_EXIT_STATUS ? failures : MAX_EXIT_STATUS;
}

// Checks every entry of the table, in order, one line each on standard
// output: ok, no checksum field, invalid checksum, or what makes it
// unusable, with the table's line. Returns how many are not ok.
static int check_table(const mdtab &t)
{
	entry_walk w{t, true};
	table_entry e;
	int bad = 0;
	while (next_usable(w, &e)) {
		unsigned long sizes[MAX_COMPONENTS];
		const char *culprit;
		if (component_sizes(e.vector, sizes, &culprit) != 0) {
			report_entry(true, t, e, culprit, strerror(errno));
			bad++;
			continue;
		}
		checksum_verdict verdict = field_verdict(e, sized_checksum(e.vector, sizes, e.word));
		print_line("%s %s\n", e.vector[0],
			   verdict == CHECKSUM_MATCHES   ? "ok"
			   : verdict == CHECKSUM_MISSING ? "no checksum field"
							 : "invalid checksum");
		bad += verdict != CHECKSUM_MATCHES;
	}
	return output_failed ? 1 : exit_status(bad + w.unusable);
}

// Lists every entry of the table as the tools read it: the array device and
// its components, one entry per line. Nothing is opened but the table, so
// boot scripts can learn the arrays before any device exists. An entry the
// tools cannot use is reported on standard error and left out, and the
// rest are listed; the exit status is then 1.
static int list_table(const mdtab &t)
{
	entry_walk w{t, false};
	table_entry e;
	while (next_usable(w, &e)) {
		char line[MAX_DATA + 2];
		size_t used = static_cast<size_t>(snprintf(line, sizeof line, "%s", e.vector[0]));
		for (char *const *component = e.components; *component != nullptr; component++)
			used += static_cast<size_t>(snprintf(line + used, sizeof line - used, " %s", *component));
		print_line("%s\n", line);
	}
	return output_failed || w.unusable > 0 ? 1 : 0;
}

// voltab -s: the status view of every entry of the table, then of the
// running arrays it does not list.
static int status_view(const mdtab &t)
{
	static status_tally tally;
	status_begin(tally, t.path);
	entry_walk w{t, false};
	table_entry e;
	while (next_usable(w, &e))
		if (status_entry(tally, e.vector, e.word) != 0)
			return 1;
	return exit_status(status_end(tally) + w.unusable);
}

// voltab -c: checks the arrays given, or with none every raid1 and raid5
// array of the table that runs.
static int check_arrays(char *const *paths, int count, const char *table)
{
	static check_batch batch;
	int failed = 0;
	for (int i = 0; i < count; i++)
		if (check_begin(batch, paths[i], false, &failed) != 0)
			return 1;
	if (count == 0) {
		mdtab t = table_or_die(table);
		entry_walk w{t, false};
		table_entry e;
		while (next_usable(w, &e)) {
			const personality *p = personality_of_word(e.word);
			if (p != nullptr && p->redundant && check_begin(batch, e.vector[0], true, &failed) != 0)
				return 1;
		}
		failed += w.unusable;
	}
	return exit_status(failed + check_end(batch));
}

int voltab_command(int argc, char *argv[], const char *table)
{
	// 'l', 's' or 't' for the forms that read the table, 'c' for the check.
	int table_mode = 0, opt;

	while ((opt = getopt(argc, argv, "chlstV")) != -1) {
		if (opt == 'h') {
			print_usage(true);
			return output_failed;
		}
		if (opt == 'V') {
			print_line("%s v" VOLBIND_VERSION "\n", argv[0]);
			return output_failed;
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
	if (table_mode == 'c')
		return check_arrays(argv + optind, operands, table);
	if (table_mode == 0)
		return print_entry(argv[optind], argv[optind + 1], operands - 2, argv + optind + 2);
	mdtab t = table_or_die(table);
	return table_mode == 'l' ? list_table(t) : table_mode == 't' ? check_table(t) : status_view(t);
}
