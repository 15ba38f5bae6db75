// SPDX-License-Identifier: GPL-2.0-or-later
// The array table reader and the conversions shared by the command line and
// the table: decimal numbers, chunk sizes and personality names.
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "volbind.h"

// Fuzzing builds read a table elsewhere.

// Reads a decimal number the way atoi does, but saturating at the limits of
// int instead of wrapping: a huge fault value or chunk size stays huge.
int read_decimal(const char *s)
{
	long n = strtol(s, nullptr, 10);
	if (n > INT_MAX)
		return INT_MAX;
	if (n < INT_MIN)
		return INT_MIN;
	return static_cast<int>(n);
}

// Converts a chunk size text to the chunk factor: "8k" gives 1 (4 KiB << 1),
// a bare number is the factor itself, no text gives 0. Returns false for a
// size that is not 4 KiB times a power of two.
bool chunk_factor(const char *s, int *factor)
{
	*factor = 0;
	if (s == nullptr || *s == '\0')
		return true;
	int size = read_decimal(s);
	if (s[strlen(s) - 1] != 'k') {
		*factor = size;
		return true;
	}
	if (size <= 0 || size % 4 != 0)
		return false;
	unsigned f = static_cast<unsigned>(size) >> 2;
	if ((f & (f - 1)) != 0)
		return false;
	*factor = std::countr_zero(f);
	return true;
}

// Converts a chunk size text to the chunk factor; a rejected size is
// reported and gives 0, that is 4 KiB chunks.
int s2f(const char *s)
{
	int factor;
	if (chunk_factor(s, &factor))
		return factor;
	fprintf(stderr, "Cannot handle %dk chunks. Defaulting to %dk\n", read_decimal(s), 4);
	return 0;
}

// Returns the personality word for a table personality name, or 0 when the
// name is not one the table knows. The word carries only the chunk factor
// and the fault value its personality takes.
int name2pers(const char *name, int factor, int fault)
{
	for (const personality &p : PERSONALITIES)
		for (std::string_view known : p.names)
			if (!known.empty() && known == name)
				return p.code | (p.word_has_fault ? (fault & 0xff) << 8 : 0) |
				       (p.word_has_chunk ? factor & 0xff : 0);
	return 0;
}

// Copies the field at text, up to the next comma, into dst (TOKEN_SIZE
// bytes) and returns its length, at most MAX_DATA.
static size_t copy_field(const char *text, char *dst)
{
	size_t n = 0;
	while (text[n] != '\0' && text[n] != ',' && n < MAX_DATA)
		n++;
	memcpy(dst, text, n);
	dst[n] = '\0';
	return n;
}

// Splits an options token NAME,CHUNK,FAULT,SUM as the table has always been
// read, by sscanf's "%255[^,],%255[^,],%hd,%lx": the fields convert in order
// up to the first empty or malformed one, the fault value as a decimal
// 16-bit number, the checksum as hexadecimal. Done by hand because it runs
// for every entry of a table.
option_fields split_options(const char *options)
{
	option_fields f;
	f.chunk[0] = '\0';
	f.fault = 0;
	f.chk = 0;
	f.count = 0;
	const char *p = options;
	size_t n = copy_field(p, f.name);
	if (n == 0)
		return f;
	f.count = 1;
	if (p[n] != ',')
		return f;
	p += n + 1;
	n = copy_field(p, f.chunk);
	if (n == 0)
		return f;
	f.count = 2;
	if (p[n] != ',')
		return f;
	p += n + 1;
	char *end;
	long fault = strtol(p, &end, 10);
	if (end == p)
		return f;
	f.fault = static_cast<short>(fault);
	f.count = 3;
	if (*end != ',')
		return f;
	p = end + 1;
	unsigned long value = strtoul(p, &end, 16);
	if (end == p)
		return f;
	f.chk = value;
	f.count = 4;
	return f;
}

// The table is read forward, once, through a window of our own: a line that
// is not selected costs a few memchr calls, and a table that cannot seek (a
// pipe) reads correctly as long as no call asks for a line already passed.
static int tab = -1;
static char window[65536];
static size_t head, tail; // the unread bytes are window[head, tail)
static bool table_ended;  // read(2) has said so
static int lines_passed;  // data lines read since the top of the table
static int newlines;      // newlines passed since the top of the table
static int entry_line;    // the line the last entry returned is on, from 1

static const char *entry_options = ""; // the options token of the last entry

bool reader_keeps_unknown;

int reader_line()
{
	return entry_line;
}

const char *reader_options()
{
	return entry_options;
}

// The table the reader reads: the front end names it.
static const char *table_file = "";

void reader_use_table(const char *path)
{
	table_file = path;
}

const char *table_path()
{
	return table_file;
}

// Opens the table; the tool cannot go on without it.
static void mdtab_open()
{
	tab = open_nonblocking(table_file);
	if (tab < 0) {
		perror(table_file);
		exit(1);
	}
}

// Reads until at least want bytes are unread, fewer only at the end of the
// table, and returns how many there are. A read error (the table is a
// directory, say) ends the program: taking it for the end of the table would
// let a run over every entry report success having done nothing.
static size_t read_more(size_t want)
{
	while (tail - head < want && !table_ended) {
		// Fewer than want bytes are left: move them to the front.
		memmove(window, window + head, tail - head);
		tail -= head;
		head = 0;
		ssize_t n = read(tab, window + tail, sizeof window - tail);
		if (n > 0)
			tail += static_cast<size_t>(n);
		else if (n == 0)
			table_ended = true;
		else if (errno == EAGAIN) {
			// A FIFO or pipe whose writer has more to say: wait for it.
			if (fcntl(tab, F_SETFL, 0) != 0) {
				perror(table_file);
				exit(1);
			}
		} else if (errno != EINTR) {
			perror(table_file);
			exit(1);
		}
	}
	return tail - head;
}

// Returns how many unread bytes there are, reading more when there are
// fewer than want.
static inline size_t fill(size_t want)
{
	return tail - head >= want ? tail - head : read_more(want);
}

// Starts reading the table again from its first line.
static void back_to_top()
{
	if (lseek(tab, 0, SEEK_SET) != 0) {
		perror(table_file);
		exit(1);
	}
	head = tail = 0;
	table_ended = false;
	lines_passed = 0;
	newlines = 0;
}

// The white space the table skips between lines: isspace() of the C locale.
static constexpr std::array<bool, 256> white_space = [] {
	std::array<bool, 256> table{};
	for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
		table[c] = true;
	return table;
}();

// Passes white space and comments; returns false at the end of the table.
static bool skip_to_data()
{
	while (fill(1) > 0) {
		unsigned char c = window[head];
		if (c == '#') {
			const void *newline;
			while ((newline = memchr(window + head, '\n', tail - head)) == nullptr) {
				head = tail;
				if (fill(1) == 0)
					return false;
			}
			head = static_cast<size_t>(static_cast<const char *>(newline) - window) + 1;
			newlines++;
		} else if (white_space[c]) {
			newlines += c == '\n';
			head++;
		} else {
			return true;
		}
	}
	return false;
}

// Takes the data part of the line at the reading position: at most
// MAX_DATA characters, up to a '#' or the end of the line. Returns where it
// starts in the window and puts its length in *len.
static const char *take_data(size_t *len)
{
	size_t n = fill(MAX_DATA);
	if (n > MAX_DATA)
		n = MAX_DATA;
	const char *data = window + head;
	if (const void *newline = memchr(data, '\n', n))
		n = static_cast<size_t>(static_cast<const char *>(newline) - data);
	if (const void *hash = memchr(data, '#', n))
		n = static_cast<size_t>(static_cast<const char *>(hash) - data);
	head += n;
	*len = n;
	return data;
}

// The bytes that end a token of a data line.
static constexpr std::array<bool, 256> token_end = [] {
	std::array<bool, 256> table{};
	table['\0'] = table[' '] = table['\t'] = true;
	return table;
}();

// Cuts the blank-separated token at *at out of a line in place, moving *at
// past it and the blanks after it, and returns it.
static char *cut_token(char **at)
{
	char *token = *at, *end = token + strcspn(token, " \t");
	char *next = end;
	while (*next == ' ' || *next == '\t')
		next++;
	*end = '\0';
	*at = next;
	return token;
}

// Fills ent from the selected data line, cut into tokens in place: the array
// device, then at most MAX_COMPONENTS components, then a null pointer; the
// components beyond get a notice on the notices stream. An unknown
// personality name ends the program.
static void read_entry(char *line, char **ent, int *personality, uint32_t **chksum, uint32_t *chk, FILE *notices)
{
	char *at = line;
	ent[0] = cut_token(&at);
	const char *options = cut_token(&at);
	entry_options = options;
	option_fields f = split_options(options);
	int word = name2pers(f.name, s2f(f.chunk), f.fault);
	if (word == 0 && !reader_keeps_unknown) {
		fprintf(stderr, "Unknown option %s\n", options);
		exit(1);
	}
	*personality = word;
	*chk = static_cast<uint32_t>(f.chk);
	*chksum = f.count == 4 ? chk : nullptr;

	int slot = 1;
	while (*at != '\0') {
		char *token = cut_token(&at);
		if (slot > MAX_COMPONENTS)
			print_line(notices, "Too many elements, ignoring %s\n", token);
		else
			ent[slot++] = token;
	}
	ent[slot] = nullptr;
}

// Returns a table entry: the one whose array device is md_dev or, with a null
// md_dev, the number-th data line. The vector holds the array device, then at
// most MAX_COMPONENTS components, then a null pointer. The entry's
// personality word goes to *personality and *chksum points at its checksum
// field, or is null when the line has none; a component beyond
// MAX_COMPONENTS gets a notice on notices. Returns null when no line
// matches. The vector, its texts and the checksum field belong to the reader
// and stay as they are until the next call.
char **parser(const char *md_dev, int number, int *personality, uint32_t **chksum, FILE *notices)
{
	static char *ent[MAX_COMPONENTS + 2];
	static char line[TOKEN_SIZE];
	static uint32_t chk;

	if (tab < 0)
		mdtab_open();
	// A lookup wants the first matching line; an enumeration may go on from
	// where the last call stopped.
	if (number < 1)
		number = 1;
	if (md_dev != nullptr ? lines_passed > 0 : number <= lines_passed)
		back_to_top();
	size_t key = md_dev != nullptr ? strlen(md_dev) : 0;

	while (skip_to_data()) {
		size_t len;
		entry_line = newlines + 1;
		const char *data = take_data(&len);
		lines_passed++;
		bool selected;
		if (md_dev != nullptr) {
			size_t first = 0;
			while (first < len && !token_end[static_cast<unsigned char>(data[first])])
				first++;
			selected = first == key && memcmp(data, md_dev, key) == 0;
		} else
			selected = lines_passed >= number;
		if (selected) {
			// A NUL byte ends the data part like the end of the line would.
			memcpy(line, data, len);
			line[len] = '\0';
			read_entry(line, ent, personality, chksum, &chk, notices);
			return ent;
		}
	}
	return nullptr;
}
