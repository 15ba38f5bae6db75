// SPDX-License-Identifier: GPL-2.0-or-later
// The record of array members that are out of date. Arrays without a
// superblock keep nothing on their disks that tells which mirror half or
// parity member holds the latest data, so the tool keeps it here: one line
// per array the tool has started, written atomically (a new file written,
// flushed and renamed over the old one) under a lock on its directory.
//
//   md0 clean 16384,16384 /dev/sdb1=failed@1766650000
//
// The array's kernel name, at most 15 bytes; "clean" when its last stop was
// clean, else "dirty"; the members' sizes in sectors at its last start, slot
// by slot, digits separated by commas ("-" for none, 0 for a slot of unknown
// size), at most SLOTS of them; then each member out of date as
// PATH=REASON@TIME: its path (up to the last "=", at most 255 bytes), why
// (failed, missing, rebuilding) and since when (seconds since the epoch, in
// digits), at most SLOTS of them. Spaces and tabs separate the
// fields; a line that starts with "#" or holds no field is a comment. A
// record is at most MAX_RECORD bytes, without a NUL byte.
//
// Every reader of the record goes by this file's parser: the tool, the
// monitor, and the boot helper through volbind-monitor -m and -c.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volbind.h"

const char *record_path;

static constexpr const char *REASON_WORDS[] = {"failed", "missing", "rebuilding"};
static constexpr int REASON_COUNT = sizeof REASON_WORDS / sizeof REASON_WORDS[0];
static constexpr char HEADER[] = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";

const char *stale_word(stale_reason why)
{
	return REASON_WORDS[why];
}

// A line of a record's text, as next_line steps through the text.
struct text_line {
	const char *start;
	size_t length;    // up to its newline or the end of the text
	int number;       // from 1
	const char *rest; // where the next line starts; null after the last one
};

static text_line lines_of(const char *text)
{
	return {text, 0, 0, text};
}

// Steps to the next line of the text. Returns false after the last one.
static bool next_line(text_line &line)
{
	if (line.rest == nullptr || *line.rest == '\0')
		return false;
	line.start = line.rest;
	const char *newline = strchr(line.start, '\n');
	line.length = newline != nullptr ? static_cast<size_t>(newline - line.start) : strlen(line.start);
	line.rest = newline != nullptr ? newline + 1 : nullptr;
	line.number++;
	return true;
}

// Finds the next field from p on, before end: sets *field and *length and
// moves p past it. Returns false where no field is left.
static bool next_field(const char *&p, const char *end, const char **field, size_t *length)
{
	while (p < end && (*p == ' ' || *p == '\t'))
		p++;
	if (p == end)
		return false;
	*field = p;
	while (p < end && *p != ' ' && *p != '\t')
		p++;
	*length = static_cast<size_t>(p - *field);
	return true;
}

static bool field_is(const char *field, size_t length, const char *word)
{
	return length == strlen(word) && memcmp(field, word, length) == 0;
}

// Whether the line is an array's, not a comment; *name and *length are its
// first field, the array's name.
static bool array_line(const text_line &line, const char **name, size_t *length)
{
	const char *p = line.start;
	return line.length > 0 && line.start[0] != '#' && next_field(p, line.start + line.length, name, length);
}

// Finds the first line of the text for the array name (length bytes): the
// one that counts for it. Returns whether there is one.
static bool find_line(const char *text, const char *name, size_t length, text_line &found)
{
	text_line line = lines_of(text);
	const char *field;
	size_t n;
	while (next_line(line))
		if (array_line(line, &field, &n) && n == length && memcmp(field, name, n) == 0) {
			found = line;
			return true;
		}
	return false;
}

static bool first_of_its_array(const char *text, const text_line &line, const char *name, size_t length)
{
	text_line first;
	return find_line(text, name, length, first) && first.number == line.number;
}

// Reads length digits as a number of at most max. Returns false where there
// are none, anything else is among them or the number is larger.
static bool read_number(const char *digits, size_t length, unsigned long long max, unsigned long long *value)
{
	if (length == 0)
		return false;
	unsigned long long n = 0;
	for (size_t i = 0; i < length; i++) {
		if (digits[i] < '0' || digits[i] > '9')
			return false;
		unsigned digit = static_cast<unsigned>(digits[i] - '0');
		if (n > (max - digit) / 10)
			return false;
		n = n * 10 + digit;
	}
	*value = n;
	return true;
}

// Reads the sizes field into r: "-", or sizes separated by commas.
static bool read_sizes(const char *field, size_t length, array_record *r)
{
	if (field_is(field, length, "-"))
		return true;
	const char *end = field + length;
	for (const char *p = field;;) {
		const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
		const char *size_end = comma != nullptr ? comma : end;
		if (r->slots == SLOTS ||
		    !read_number(p, static_cast<size_t>(size_end - p), ULLONG_MAX, &r->sectors[r->slots]))
			return false;
		r->slots++;
		if (comma == nullptr)
			return true;
		p = comma + 1;
	}
}

// Reads a member out of date, PATH=REASON@TIME, into s.
static bool read_mark(const char *field, size_t length, stale_member *s)
{
	const char *end = field + length, *equals = nullptr;
	for (const char *p = field; p < end; p++)
		if (*p == '=')
			equals = p;
	if (equals == nullptr || equals == field || equals - field >= TOKEN_SIZE)
		return false;
	const char *at = static_cast<const char *>(memchr(equals, '@', static_cast<size_t>(end - equals)));
	if (at == nullptr)
		return false;
	int reason = 0;
	while (reason < REASON_COUNT &&
	       !field_is(equals + 1, static_cast<size_t>(at - equals - 1), REASON_WORDS[reason]))
		reason++;
	unsigned long long since;
	if (reason == REASON_COUNT || !read_number(at + 1, static_cast<size_t>(end - at - 1), LLONG_MAX, &since))
		return false;
	snprintf(s->path, sizeof s->path, "%.*s", static_cast<int>(equals - field), field);
	s->reason = static_cast<stale_reason>(reason);
	s->since = static_cast<long long>(since);
	return true;
}

// Reads an array's line into r. Returns whether it is of the record's form.
static bool parse_line(const text_line &line, array_record *r)
{
	*r = array_record{};
	const char *p = line.start, *end = line.start + line.length, *field;
	size_t length;
	if (!next_field(p, end, &field, &length) || length >= sizeof r->array)
		return false;
	memcpy(r->array, field, length);
	if (!next_field(p, end, &field, &length))
		return false;
	r->clean = field_is(field, length, "clean");
	if (!r->clean && !field_is(field, length, "dirty"))
		return false;
	if (!next_field(p, end, &field, &length) || !read_sizes(field, length, r))
		return false;
	while (next_field(p, end, &field, &length)) {
		if (r->stale_count == SLOTS || !read_mark(field, length, &r->stale[r->stale_count]))
			return false;
		r->stale_count++;
	}
	return true;
}

// Appends to text, of size bytes with *used written, as snprintf writes;
// *used counts on past size where the text does not fit.
__attribute__((format(printf, 4, 5))) static void append(char *text, size_t size, size_t *used, const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	int n = vsnprintf(*used < size ? text + *used : nullptr, *used < size ? size - *used : 0, format, arguments);
	va_end(arguments);
	*used += static_cast<size_t>(n);
}

static void append_text_line(char *text, size_t size, size_t *used, const text_line &line)
{
	append(text, size, used, "%.*s\n", static_cast<int>(line.length), line.start);
}

// Appends r as a line of the record, with its newline.
static void append_record_line(char *text, size_t size, size_t *used, const array_record &r)
{
	append(text, size, used, "%s %s ", r.array, r.clean ? "clean" : "dirty");
	if (r.slots == 0)
		append(text, size, used, "-");
	for (int slot = 0; slot < r.slots; slot++)
		append(text, size, used, "%s%llu", slot ? "," : "", r.sectors[slot]);
	for (int i = 0; i < r.stale_count; i++)
		append(text, size, used, " %s=%s@%lld", r.stale[i].path, stale_word(r.stale[i].reason),
		       r.stale[i].since);
	append(text, size, used, "\n");
}

// The directory of the record, in dir.
static void record_directory(char (&dir)[TOKEN_SIZE])
{
	snprintf(dir, sizeof dir, "%s", record_path);
	char *slash = strrchr(dir, '/');
	if (slash == nullptr)
		snprintf(dir, sizeof dir, ".");
	else if (slash == dir)
		dir[1] = '\0';
	else
		*slash = '\0';
}

int record_load(const char *path, char (&text)[MAX_RECORD + 1], int *line_number)
{
	*line_number = 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		if (errno != ENOENT)
			return -1;
		text[0] = '\0';
		return 0;
	}
	size_t used = 0;
	ssize_t n = 0;
	while (used < sizeof text && (n = read(fd, text + used, sizeof text - used)) > 0)
		used += static_cast<size_t>(n);
	int saved_errno = errno;
	close(fd);
	if (n < 0) {
		errno = saved_errno;
		return -1;
	}
	if (used > MAX_RECORD) {
		errno = EFBIG;
		return -1;
	}
	text[used] = '\0';
	if (strlen(text) < used) {
		*line_number = 1;
		for (const char *p = text; *p != '\0'; p++)
			*line_number += *p == '\n';
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int record_first_bad_line(const char *text)
{
	static array_record r;
	text_line line = lines_of(text);
	const char *name;
	size_t length;
	while (next_line(line))
		if (array_line(line, &name, &length) && !parse_line(line, &r))
			return line.number;
	return 0;
}

int record_read(const char *array, array_record *r, int *line_number)
{
	static char text[MAX_RECORD + 1];
	static array_record found;
	*r = array_record{};
	snprintf(r->array, sizeof r->array, "%s", array);
	int bad_line;
	if (record_load(record_path, text, &bad_line) != 0) {
		if (line_number != nullptr)
			*line_number = bad_line;
		return -1;
	}
	if (line_number != nullptr)
		*line_number = 0;
	text_line line;
	if (!find_line(text, array, strlen(array), line))
		return 0;
	if (!parse_line(line, &found)) {
		if (line_number != nullptr)
			*line_number = line.number;
		errno = EINVAL;
		return -1;
	}
	*r = found;
	return 0;
}

// The descriptor of the record's directory while this process holds the
// record's lock, else -1.
static int lock_fd = -1;

int record_begin()
{
	char dir[TOKEN_SIZE];
	record_directory(dir);
	if (mkdir(dir, 0755) != 0 && errno != EEXIST)
		return -1;
	lock_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (lock_fd < 0)
		return -1;
	while (flock(lock_fd, LOCK_EX) != 0)
		if (errno != EINTR) {
			int saved_errno = errno;
			close(lock_fd);
			lock_fd = -1;
			errno = saved_errno;
			return -1;
		}
	return 0;
}

void record_end()
{
	if (lock_fd >= 0) {
		int saved_errno = errno;
		close(lock_fd);
		lock_fd = -1;
		errno = saved_errno;
	}
}

int record_replace(const char *text, size_t length)
{
	char temporary[TOKEN_SIZE + 8];
	snprintf(temporary, sizeof temporary, "%s.new", record_path);
	int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, length);
	if (n != static_cast<ssize_t>(length) || fsync(fd) != 0) {
		int saved_errno = n >= 0 && n != static_cast<ssize_t>(length) ? ENOSPC : errno;
		close(fd);
		unlink(temporary);
		errno = saved_errno;
		return -1;
	}
	close(fd);
	if (rename(temporary, record_path) != 0) {
		int saved_errno = errno;
		unlink(temporary);
		errno = saved_errno;
		return -1;
	}
	// The rename itself must reach the disk before the record counts.
	char dir[TOKEN_SIZE];
	record_directory(dir);
	int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd >= 0) {
		fsync(dir_fd);
		close(dir_fd);
	}
	return 0;
}

int record_write(const array_record &r)
{
	static char text[MAX_RECORD + 1], next[MAX_RECORD + 1];
	int bad_line;
	if (record_load(record_path, text, &bad_line) != 0)
		return -1;
	size_t used = 0;
	if (text[0] == '\0')
		append(next, sizeof next, &used, "%s", HEADER);
	bool written = false;
	const size_t name_length = strlen(r.array);
	text_line line = lines_of(text);
	const char *name;
	size_t length;
	// The array's first line is replaced, any later one goes.
	while (next_line(line)) {
		bool ours =
			array_line(line, &name, &length) && length == name_length && memcmp(name, r.array, length) == 0;
		if (!ours)
			append_text_line(next, sizeof next, &used, line);
		else if (!written)
			append_record_line(next, sizeof next, &used, r);
		written = written || ours;
	}
	if (!written)
		append_record_line(next, sizeof next, &used, r);
	if (used > MAX_RECORD) {
		errno = EFBIG;
		return -1;
	}
	return record_replace(next, used);
}

stale_member *record_find(array_record &r, const char *path)
{
	for (int i = 0; i < r.stale_count; i++)
		if (strcmp(r.stale[i].path, path) == 0)
			return &r.stale[i];
	return nullptr;
}

void record_mark(array_record &r, const char *path, stale_reason why, long long now)
{
	stale_member *s = record_find(r, path);
	if (s != nullptr) {
		// A member rebuilt again keeps the time it first fell out.
		s->reason = why;
		return;
	}
	if (r.stale_count == SLOTS)
		return;
	s = &r.stale[r.stale_count++];
	snprintf(s->path, sizeof s->path, "%s", path);
	s->reason = why;
	s->since = now;
}

void record_clear(array_record &r, const char *path)
{
	stale_member *s = record_find(r, path);
	if (s == nullptr)
		return;
	*s = r.stale[--r.stale_count];
}

// Whether the array name (length bytes) is among the running ones.
static bool runs(const char *name, size_t length, const char (*running)[16], int running_count)
{
	for (int i = 0; i < running_count; i++)
		if (field_is(name, length, running[i]))
			return true;
	return false;
}

// Whether the initramfs left its line of an array that does not run as the
// hook's copy has it: the initramfs did nothing with that array, and the
// line's clean word and sizes are only as old as the initramfs.
static bool untouched_in_initramfs(const text_line &left, const char *name, size_t length, const char *copy,
				   const char (*running)[16], int running_count)
{
	text_line made;
	return find_line(copy, name, length, made) && made.length == left.length &&
	       memcmp(made.start, left.start, left.length) == 0 && !runs(name, length, running, running_count);
}

// Merges the initramfs' line of an array into the record's line of it, in
// m. Returns false where the two mark more members than a line holds.
static bool merge_line(const text_line &root_line, const text_line &left_line, array_record *m)
{
	static array_record left;
	parse_line(root_line, m);
	parse_line(left_line, &left);
	m->clean = m->clean && left.clean;
	if (left.slots > 0) {
		for (int slot = 0; slot < left.slots; slot++)
			if (left.sectors[slot] != 0 || slot >= m->slots)
				m->sectors[slot] = left.sectors[slot];
		m->slots = left.slots;
	}
	// The initramfs' reason is the later one; the earlier time stays.
	const int root_marks = m->stale_count;
	for (int j = 0; j < left.stale_count; j++) {
		bool known = false;
		for (int i = 0; i < root_marks; i++)
			if (strcmp(m->stale[i].path, left.stale[j].path) == 0) {
				known = true;
				m->stale[i].reason = left.stale[j].reason;
				if (left.stale[j].since < m->stale[i].since)
					m->stale[i].since = left.stale[j].since;
			}
		if (known)
			continue;
		if (m->stale_count == SLOTS)
			return false;
		m->stale[m->stale_count++] = left.stale[j];
	}
	return true;
}

int record_merge(const char *root, const char *left, const char *copy, const char (*running)[16], int running_count,
		 char (&merged)[MAX_RECORD + 1], size_t *length, merge_refusal *refusal)
{
	*refusal = merge_refusal{};
	refusal->line = record_first_bad_line(root);
	if (refusal->line == 0) {
		refusal->in_left = true;
		refusal->line = record_first_bad_line(left);
	}
	if (refusal->line != 0) {
		errno = EINVAL;
		return -1;
	}
	static array_record m;
	size_t used = 0;
	const char *name;
	size_t name_length;
	text_line line = lines_of(left), other;
	// A record that was not there takes the initramfs' comments, its
	// header among them.
	if (root[0] == '\0')
		while (next_line(line))
			if (!array_line(line, &name, &name_length))
				append_text_line(merged, sizeof merged, &used, line);
	line = lines_of(root);
	while (next_line(line)) {
		if (array_line(line, &name, &name_length) && first_of_its_array(root, line, name, name_length) &&
		    find_line(left, name, name_length, other) &&
		    !untouched_in_initramfs(other, name, name_length, copy, running, running_count)) {
			if (!merge_line(line, other, &m)) {
				*refusal = {.in_left = true, .line = other.number, .too_many = true};
				errno = EINVAL;
				return -1;
			}
			append_record_line(merged, sizeof merged, &used, m);
		} else {
			append_text_line(merged, sizeof merged, &used, line);
		}
	}
	line = lines_of(left);
	while (next_line(line))
		if (array_line(line, &name, &name_length) && first_of_its_array(left, line, name, name_length) &&
		    !find_line(root, name, name_length, other) &&
		    !untouched_in_initramfs(line, name, name_length, copy, running, running_count))
			append_text_line(merged, sizeof merged, &used, line);
	if (used > MAX_RECORD) {
		errno = EFBIG;
		return -1;
	}
	*length = used;
	return 0;
}

// Whether every member marked out of date in a is marked so in b, array by
// array, by the line that counts for each array.
static bool marks_within(const char *a, const char *b)
{
	static array_record in_a, in_b;
	text_line line = lines_of(a), other;
	const char *name;
	size_t length;
	while (next_line(line)) {
		if (!array_line(line, &name, &length) || !first_of_its_array(a, line, name, length) ||
		    !parse_line(line, &in_a) || in_a.stale_count == 0)
			continue;
		if (!find_line(b, name, length, other) || !parse_line(other, &in_b))
			return false;
		for (int i = 0; i < in_a.stale_count; i++)
			if (record_find(in_b, in_a.stale[i].path) == nullptr)
				return false;
	}
	return true;
}

bool record_same_marks(const char *a, const char *b)
{
	return marks_within(a, b) && marks_within(b, a);
}
