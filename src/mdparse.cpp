// SPDX-License-Identifier: GPL-2.0-or-later
// The array table reader and the conversions shared by the command line and
// the table: decimal numbers, chunk sizes and personality names.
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

// Splits an options token NAME,CHUNK,FAULT,SUM: the fields convert in
// order up to the first empty or malformed one, the fault value as a
// decimal 16-bit number, the checksum as hexadecimal; anything after the
// checksum's digits is ignored.
option_fields split_options(const char *options)
{
	option_fields f{};
	int count = sscanf(options, "%255[^,],%255[^,],%hd,%lx", f.name, f.chunk, &f.fault, &f.chk);
	f.count = count < 0 ? 0 : count;
	return f;
}

// The table is read whole, once, into memory; the calls cut their lines
// from the text there, and a walk over the entries goes on from where the
// last call stopped, so that visiting every entry reads each line once. A
// table longer than the limit is refused, not read in part.
constexpr size_t TABLE_LIMIT = 1 << 20;
constexpr const char *TABLE_LIMIT_TEXT = "1 MiB";
static char text[TABLE_LIMIT + 1]; // one byte more tells a longer table
static size_t length;              // of the text read
static const char *text_of;        // the path it was read from, or null
static size_t cursor;              // where the next line starts in the text
static int lines_passed;           // data lines before the cursor
static int newlines;               // newlines before the cursor
static int entry_line;             // the line the last entry returned is on, from 1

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

// Reads the table at path into the text. One that cannot be opened or
// read ends the program, as does one longer than the limit: taking a read
// error for the end of the table would let a run over every entry report
// success having done nothing. A FIFO is read until its writer closes it;
// without a writer it is an empty table.
static void read_table(const char *path)
{
	int fd = open_nonblocking(path);
	if (fd < 0) {
		perror(path);
		exit(1);
	}
	length = 0;
	for (;;) {
		ssize_t n = read(fd, text + length, sizeof text - length);
		if (n > 0) {
			length += static_cast<size_t>(n);
			if (length == sizeof text) {
				fprintf(stderr, "%s: longer than %s\n", path, TABLE_LIMIT_TEXT);
				exit(1);
			}
		} else if (n == 0) {
			break;
		} else if (errno == EAGAIN) {
			// A writer with more to say: wait for it.
			if (fcntl(fd, F_SETFL, 0) != 0) {
				perror(path);
				exit(1);
			}
		} else if (errno != EINTR) {
			perror(path);
			exit(1);
		}
	}
	close(fd);
	text_of = path;
	cursor = 0;
	lines_passed = 0;
	newlines = 0;
}

// Passes white space and comments from the cursor on; returns false at the
// end of the table.
static bool skip_to_data()
{
	while (cursor < length) {
		unsigned char c = static_cast<unsigned char>(text[cursor]);
		if (c == '#') {
			const void *newline = memchr(text + cursor, '\n', length - cursor);
			if (newline == nullptr) {
				cursor = length;
				return false;
			}
			cursor = static_cast<size_t>(static_cast<const char *>(newline) - text) + 1;
			newlines++;
		} else if (isspace(c)) {
			newlines += c == '\n';
			cursor++;
		} else {
			return true;
		}
	}
	return false;
}

// The length of the data part of the line at the cursor: at most MAX_DATA
// characters, up to a '#' or the end of the line.
static size_t data_length()
{
	const char *data = text + cursor;
	size_t n = length - cursor < MAX_DATA ? length - cursor : MAX_DATA;
	if (const void *newline = memchr(data, '\n', n))
		n = static_cast<size_t>(static_cast<const char *>(newline) - data);
	if (const void *hash = memchr(data, '#', n))
		n = static_cast<size_t>(static_cast<const char *>(hash) - data);
	return n;
}

// Whether the first token of the data part at data, of len characters,
// is the key of key_len characters: the token ends at a blank, a tab or a
// NUL byte.
static bool first_token_is(const char *data, size_t len, const char *key, size_t key_len)
{
	size_t n = 0;
	while (n < len && data[n] != ' ' && data[n] != '\t' && data[n] != '\0')
		n++;
	return n == key_len && memcmp(data, key, n) == 0;
}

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

	const char *path = table_file;
	if (text_of == nullptr || strcmp(text_of, path) != 0)
		read_table(path);
	// A lookup wants the first matching line; a walk goes on from where
	// the last call stopped, or from the top for a line already passed.
	if (number < 1)
		number = 1;
	if (md_dev != nullptr || number <= lines_passed) {
		cursor = 0;
		lines_passed = 0;
		newlines = 0;
	}
	size_t key_len = md_dev != nullptr ? strlen(md_dev) : 0;
	while (skip_to_data()) {
		entry_line = newlines + 1;
		const char *data = text + cursor;
		size_t len = data_length();
		cursor += len;
		lines_passed++;
		if (md_dev != nullptr ? first_token_is(data, len, md_dev, key_len) : lines_passed >= number) {
			// A NUL byte ends the data part like the end of the line would.
			memcpy(line, data, len);
			line[len] = '\0';
			read_entry(line, ent, personality, chksum, &chk, notices);
			return ent;
		}
	}
	return nullptr;
}
