// SPDX-License-Identifier: GPL-2.0-or-later
// The array table reader and the conversions shared by the command line and
// the table: decimal numbers, chunk sizes and personality names. The table
// is read whole, once, and handed out as a value: entries cut from its text
// with their line numbers and what is wrong with each. The reader reports
// nothing and ends nothing; each program says what a problem means to it.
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

int read_decimal(const char *s)
{
	long n = strtol(s, nullptr, 10);
	if (n > INT_MAX)
		return INT_MAX;
	if (n < INT_MIN)
		return INT_MIN;
	return static_cast<int>(n);
}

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

void report_rejected_chunk(const char *s)
{
	fprintf(stderr, "Cannot handle %dk chunks. Defaulting to %dk\n", read_decimal(s), 4);
}

int s2f(const char *s)
{
	int factor;
	if (chunk_factor(s, &factor))
		return factor;
	report_rejected_chunk(s);
	return 0;
}

// The word carries only the chunk factor and the fault value its
// personality takes.
int name2pers(const char *name, int factor, int fault)
{
	for (const personality &p : PERSONALITIES)
		for (std::string_view known : p.names)
			if (!known.empty() && known == name)
				return p.code | (p.word_has_fault ? (fault & 0xff) << 8 : 0) |
				       (p.word_has_chunk ? factor & 0xff : 0);
	return 0;
}

const personality *personality_of_level(const char *level)
{
	for (const personality &p : PERSONALITIES)
		if (strcmp(p.level, level) == 0)
			return &p;
	return nullptr;
}

// The fields convert in order up to the first empty or malformed one, the
// fault value as a decimal 16-bit number, the checksum as hexadecimal;
// anything after the checksum's digits is ignored.
option_fields split_options(const char *options)
{
	option_fields f{};
	int count = sscanf(options, "%255[^,],%255[^,],%hd,%lx", f.name, f.chunk, &f.fault, &f.chk);
	f.count = count < 0 ? 0 : count;
	return f;
}

// Taking a read error for the end of the table would let a run over every
// entry report success having done nothing, so the load fails instead.
int table_load(const char *path, mdtab *t)
{
	static char text[TABLE_LIMIT + 1]; // one byte more tells a longer table
	*t = {path, text, 0};
	int fd = open_nonblocking(path);
	if (fd < 0)
		return -1;
	for (;;) {
		ssize_t n = read(fd, text + t->length, sizeof text - t->length);
		if (n > 0) {
			t->length += static_cast<size_t>(n);
			if (t->length < sizeof text)
				continue;
			errno = EFBIG;
		} else if (n == 0) {
			close(fd);
			return 0;
		} else if (errno == EINTR || (errno == EAGAIN && fcntl(fd, F_SETFL, 0) == 0)) {
			// A FIFO whose writer has more to say: wait for it.
			continue;
		}
		int saved_errno = errno;
		close(fd);
		errno = saved_errno;
		t->length = 0;
		return -1;
	}
}

void report_table_failure(const char *path)
{
	if (errno == EFBIG)
		fprintf(stderr, "%s: longer than 1 MiB\n", path);
	else
		perror(path);
}

// Passes white space and comments from the cursor on; returns false at the
// end of the table.
static bool skip_to_data(const mdtab &t, table_cursor &c)
{
	while (c.offset < t.length) {
		unsigned char ch = static_cast<unsigned char>(t.text[c.offset]);
		if (ch == '#') {
			const void *newline = memchr(t.text + c.offset, '\n', t.length - c.offset);
			if (newline == nullptr) {
				c.offset = t.length;
				return false;
			}
			c.offset = static_cast<size_t>(static_cast<const char *>(newline) - t.text) + 1;
			c.newlines++;
		} else if (isspace(ch)) {
			c.newlines += ch == '\n';
			c.offset++;
		} else {
			return true;
		}
	}
	return false;
}

// The data part of the next line from the cursor on, which moves past it:
// at most MAX_DATA characters, up to a '#' or the end of the line. Its
// line number goes to *line. Returns false at the end of the table.
static bool next_data(const mdtab &t, table_cursor &c, const char **data, size_t *length, int *line)
{
	if (!skip_to_data(t, c))
		return false;
	*line = c.newlines + 1;
	*data = t.text + c.offset;
	size_t n = t.length - c.offset < MAX_DATA ? t.length - c.offset : MAX_DATA;
	if (const void *newline = memchr(*data, '\n', n))
		n = static_cast<size_t>(static_cast<const char *>(newline) - *data);
	if (const void *hash = memchr(*data, '#', n))
		n = static_cast<size_t>(static_cast<const char *>(hash) - *data);
	*length = n;
	c.offset += n;
	return true;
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

// Fills e from a data line: the array device, the options token, at most
// MAX_COMPONENTS components and the tokens beyond them. A NUL byte ends
// the data part as the end of the line would.
static void read_entry(const char *data, size_t length, int line, table_entry *e)
{
	e->line = line;
	memcpy(e->text, data, length);
	e->text[length] = '\0';
	char *at = e->text;
	e->vector[0] = cut_token(&at);
	e->components = e->vector + 1;
	e->options = cut_token(&at);
	option_fields f = split_options(e->options);
	int factor;
	e->rejected_chunk = chunk_factor(f.chunk, &factor) ? nullptr : e->options + strlen(f.name) + 1;
	e->word = name2pers(f.name, factor, f.fault);
	e->has_checksum = f.count == 4;
	e->checksum = static_cast<uint32_t>(f.chk);
	int count = 0;
	e->extra_count = 0;
	while (*at != '\0') {
		char *token = cut_token(&at);
		if (count < MAX_COMPONENTS)
			e->vector[1 + count++] = token;
		else
			e->extra[e->extra_count++] = token;
	}
	e->vector[1 + count] = nullptr;
}

bool table_next(const mdtab &t, table_cursor &c, table_entry *e)
{
	const char *data;
	size_t length;
	int line;
	if (!next_data(t, c, &data, &length, &line))
		return false;
	read_entry(data, length, line, e);
	return true;
}

// Whether the first token of the data part at data, of len characters, is
// the key of key_len characters: the token ends at a blank, a tab or a NUL.
static bool first_token_is(const char *data, size_t len, const char *key, size_t key_len)
{
	size_t n = 0;
	while (n < len && data[n] != ' ' && data[n] != '\t' && data[n] != '\0')
		n++;
	return n == key_len && memcmp(data, key, n) == 0;
}

// A line that is not the one looked for costs one comparison of its first
// token.
bool table_find(const mdtab &t, const char *key, table_entry *e)
{
	table_cursor c;
	const char *data;
	size_t length;
	int line;
	size_t key_length = strlen(key);
	while (next_data(t, c, &data, &length, &line))
		if (first_token_is(data, length, key, key_length)) {
			read_entry(data, length, line, e);
			return true;
		}
	return false;
}
