// SPDX-License-Identifier: GPL-2.0-or-later
// The record of array members that are out of date. Arrays without a
// superblock keep nothing on their disks that tells which mirror half or
// parity member holds the latest data, so the tool keeps it here: one line
// per array the tool has started, written atomically (a new file written,
// flushed and renamed over the old one) under a lock on its directory.
//
//   md0 clean 16384,16384 /dev/sdb1=failed@1766650000
//
// The array's kernel name; "clean" when its last stop was clean, else
// "dirty"; the members' sizes in sectors at its last start, slot by slot
// ("-" for none, 0 for a slot of unknown size); then each member out of
// date with why and since when (seconds since the epoch).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volbind.h"

const char *record_path;

// The record holds a few lines per array; a file beyond this is no record.
constexpr size_t MAX_RECORD = 64 * 1024;

static constexpr const char *REASON_WORDS[] = {"failed", "missing", "rebuilding"};

const char *stale_word(stale_reason why)
{
	return REASON_WORDS[why];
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

// Reads the whole record into text; a missing record reads as empty.
// Returns 0, or -1 with errno set.
static int read_record(char *text, size_t size)
{
	int fd = open(record_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		if (errno != ENOENT)
			return -1;
		text[0] = '\0';
		return 0;
	}
	size_t used = 0;
	ssize_t n = 0;
	while (used < size - 1 && (n = read(fd, text + used, size - 1 - used)) > 0)
		used += static_cast<size_t>(n);
	int saved_errno = errno;
	close(fd);
	if (n < 0) {
		errno = saved_errno;
		return -1;
	}
	if (used == size - 1) {
		errno = EFBIG;
		return -1;
	}
	text[used] = '\0';
	return 0;
}

// Reads one line of the record into r. Returns whether it is a line of the
// record's form.
static bool parse_line(const char *line, array_record *r)
{
	*r = array_record{};
	char clean[8], sizes[TOKEN_SIZE * 2];
	int used = 0;
	if (sscanf(line, "%15s %7s %511s%n", r->array, clean, sizes, &used) != 3)
		return false;
	if (strcmp(clean, "clean") == 0)
		r->clean = true;
	else if (strcmp(clean, "dirty") != 0)
		return false;
	if (strcmp(sizes, "-") != 0) {
		for (char *p = sizes; *p != '\0';) {
			char *end;
			if (r->slots == RECORD_SLOTS || *p < '0' || *p > '9')
				return false;
			r->sectors[r->slots++] = strtoull(p, &end, 10);
			if (*end != ',' && *end != '\0')
				return false;
			p = *end == ',' ? end + 1 : end;
		}
	}
	const char *p = line + used;
	char member[TOKEN_SIZE + 32];
	int step;
	while (sscanf(p, "%287s%n", member, &step) == 1) {
		p += step;
		char *equals = strrchr(member, '=');
		char *at = equals != nullptr ? strchr(equals, '@') : nullptr;
		if (equals == nullptr || at == nullptr || equals == member || r->stale_count == RECORD_SLOTS ||
		    equals - member >= TOKEN_SIZE)
			return false;
		*equals = *at = '\0';
		stale_member &s = r->stale[r->stale_count];
		int reason = 0;
		while (reason < 3 && strcmp(equals + 1, REASON_WORDS[reason]) != 0)
			reason++;
		if (reason == 3)
			return false;
		snprintf(s.path, sizeof s.path, "%.*s", static_cast<int>(equals - member), member);
		s.reason = static_cast<stale_reason>(reason);
		s.since = strtoll(at + 1, nullptr, 10);
		r->stale_count++;
	}
	return true;
}

// Writes r as one line of the record into line.
static void format_line(const array_record &r, char *line, size_t size)
{
	size_t used = static_cast<size_t>(snprintf(line, size, "%s %s ", r.array, r.clean ? "clean" : "dirty"));
	if (r.slots == 0)
		used += static_cast<size_t>(snprintf(line + used, size - used, "-"));
	for (int slot = 0; slot < r.slots && used < size; slot++)
		used += static_cast<size_t>(
			snprintf(line + used, size - used, "%s%llu", slot ? "," : "", r.sectors[slot]));
	for (int i = 0; i < r.stale_count && used < size; i++)
		used += static_cast<size_t>(snprintf(line + used, size - used, " %s=%s@%lld", r.stale[i].path,
						     stale_word(r.stale[i].reason), r.stale[i].since));
	if (used < size)
		snprintf(line + used, size - used, "\n");
}

int record_read(const char *array, array_record *r, int *line_number)
{
	static char text[MAX_RECORD];
	*r = array_record{};
	snprintf(r->array, sizeof r->array, "%s", array);
	if (line_number != nullptr)
		*line_number = 0;
	if (read_record(text, sizeof text) != 0)
		return -1;
	int number = 0;
	for (char *line = text; *line != '\0';) {
		char *end = strchr(line, '\n');
		if (end != nullptr)
			*end = '\0';
		number++;
		char name[16];
		if (line[0] != '#' && sscanf(line, "%15s", name) == 1 && strcmp(name, array) == 0) {
			array_record found;
			if (!parse_line(line, &found)) {
				if (line_number != nullptr)
					*line_number = number;
				errno = EINVAL;
				return -1;
			}
			*r = found;
			return 0;
		}
		if (end == nullptr)
			break;
		line = end + 1;
	}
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

int record_write(const array_record &r)
{
	static char text[MAX_RECORD], next[MAX_RECORD];
	if (read_record(text, sizeof text) != 0)
		return -1;
	size_t used = 0;
	bool written = false;
	char line[MAX_RECORD / 4];
	format_line(r, line, sizeof line);
	if (text[0] == '\0')
		used = static_cast<size_t>(snprintf(next, sizeof next,
						    "# Members of md arrays out of date, "
						    "kept by volbind: see volbind(8).\n"));
	for (char *p = text; *p != '\0' && used < sizeof next;) {
		char *end = strchr(p, '\n');
		size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
		char name[16];
		bool ours = p[0] != '#' && sscanf(p, "%15s", name) == 1 && strcmp(name, r.array) == 0;
		if (ours && !written) {
			used += static_cast<size_t>(snprintf(next + used, sizeof next - used, "%s", line));
			written = true;
		} else if (!ours) {
			used += static_cast<size_t>(
				snprintf(next + used, sizeof next - used, "%.*s\n", static_cast<int>(length), p));
		}
		p += length + (end != nullptr);
	}
	if (!written && used < sizeof next)
		used += static_cast<size_t>(snprintf(next + used, sizeof next - used, "%s", line));
	if (used >= sizeof next) {
		errno = EFBIG;
		return -1;
	}

	char temporary[TOKEN_SIZE + 8];
	snprintf(temporary, sizeof temporary, "%s.new", record_path);
	int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, next, used);
	if (n != static_cast<ssize_t>(used) || fsync(fd) != 0) {
		int saved_errno = n >= 0 && n != static_cast<ssize_t>(used) ? ENOSPC : errno;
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
	if (r.stale_count == RECORD_SLOTS)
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
