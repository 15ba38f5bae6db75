// SPDX-License-Identifier: GPL-2.0-or-later
// What an administrator looks at: the state of the table's arrays as the md
// driver shows it, beside the record of members out of date (voltab -s), and
// a check of the redundancy of raid1 and raid5 arrays (voltab -c). Both reach
// the driver through kernel.cpp alone; the status view writes nothing.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

unsigned check_wait_ms = 1000;

// Members of one array the view looks at.
constexpr int MAX_MEMBERS = 64;
// Block major of the md driver's arrays.
constexpr unsigned MD_ARRAY_MAJOR = 9;

// Where the array device of a path is.
enum array_where {
	ARRAY_CURRENT,   // an md array of the current interface
	ARRAY_NONE,      // no such array: nothing there, or a device that is no md array
	ARRAY_ELSEWHERE, // what the view cannot read: no block device, or an md node without the current interface
};

// Finds the array device at path, its device number in *dev. The current
// interface's arrays are block devices of the md driver, which sysfs shows.
static array_where locate(const char *path, dev_t *dev)
{
	struct stat st;
	*dev = 0;
	if (device_stat(path, &st) != 0)
		return ARRAY_NONE;
	if (!S_ISBLK(st.st_mode))
		return ARRAY_ELSEWHERE;
	*dev = st.st_rdev;
	if (md_is_array(*dev))
		return ARRAY_CURRENT;
	return major(*dev) == MD_ARRAY_MAJOR ? ARRAY_ELSEWHERE : ARRAY_NONE;
}

// What the driver shows of an array as a whole.
struct array_status {
	char state[32];  // md/array_state
	char level[32];  // md/level
	char action[32]; // md/sync_action; "idle" for a level without one
	int degraded;    // md/degraded; 0 for a level without it
	int raid_disks;  // md/raid_disks
};

// Reads the state of the array into s. Returns whether the array runs.
static bool read_state(dev_t array, array_status &s)
{
	s = array_status{};
	array_word(array, "array_state", s.state, sizeof s.state);
	if (!state_runs(s.state))
		return false;
	array_word(array, "level", s.level, sizeof s.level);
	if (array_word(array, "sync_action", s.action, sizeof s.action) != 0)
		snprintf(s.action, sizeof s.action, "idle");
	s.degraded = array_number(array, "degraded", 0);
	s.raid_disks = array_number(array, "raid_disks", 0);
	return true;
}

// The verb of the sync an array is in by its md/sync_action, or null for
// none.
static const char *sync_verb(const char *action)
{
	static constexpr const char *VERBS[][2] = {{"recover", "rebuilds"},
						   {"resync", "resyncs"},
						   {"reshape", "reshapes"},
						   {"check", "checks"},
						   {"repair", "repairs"}};
	for (const auto &verb : VERBS)
		if (strcmp(action, verb[0]) == 0)
			return verb[1];
	return nullptr;
}

// A line of the view, built piece by piece; what does not fit is cut.
struct status_line {
	char text[8192];
	size_t used;
};

__attribute__((format(printf, 2, 3))) static void add(status_line &line, const char *format, ...)
{
	if (line.used >= sizeof line.text - 1)
		return;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(line.text + line.used, sizeof line.text - line.used, format, args);
	va_end(args);
	if (n > 0)
		line.used += static_cast<size_t>(n) < sizeof line.text - line.used ? static_cast<size_t>(n)
										   : sizeof line.text - 1 - line.used;
}

// Adds what the running array does: "runs", "runs degraded", "rebuilds (37%)"
// and the like. Returns whether that much of it is healthy: a check or a
// repair is, a rebuild, a resync, a reshape, a missing member are not.
static bool add_activity(status_line &line, dev_t array, const array_status &s)
{
	const char *verb = sync_verb(s.action);
	if (verb == nullptr) {
		add(line, "runs%s%s", s.degraded > 0 ? " degraded" : "",
		    strcmp(s.state, "broken") == 0 ? " broken" : "");
		return s.degraded == 0 && strcmp(s.state, "broken") != 0;
	}
	add(line, "%s", verb);
	// md/sync_completed: "DONE / TOTAL" in sectors, or "none", "delayed".
	char text[64];
	unsigned long long done, total;
	if (array_word(array, "sync_completed", text, sizeof text) == 0 &&
	    sscanf(text, "%llu / %llu", &done, &total) == 2 && total > 0)
		add(line, " (%llu%%)", (done < total ? done : total) * 100 / total);
	return s.degraded == 0 && (strcmp(s.action, "check") == 0 || strcmp(s.action, "repair") == 0);
}

// What a member is that is not in sync: failed, rebuilding (it has a slot,
// or the array recovers) or spare; null for a member in sync.
static const char *member_word(const md_member &m, bool recovering)
{
	if (member_is(m, "faulty"))
		return "failed";
	if (member_is(m, "in_sync"))
		return nullptr;
	return m.slot >= 0 || recovering ? "rebuilding" : "spare";
}

// The record's mark of a member in sync that says its data is out of date,
// by the table's path of it or by /dev/NAME, or null. A member marked as
// being rebuilt that the kernel has in sync while no recovery runs is
// rebuilt: the kernel puts a member in sync once its recovery is complete,
// and the next stop takes the mark away.
static const stale_member *stale_mark(array_record &r, const char *table_path, const md_member &m, bool recovering)
{
	stale_member *s = table_path != nullptr ? record_find(r, table_path) : nullptr;
	if (s == nullptr) {
		char path[40];
		snprintf(path, sizeof path, "/dev/%s", m.name);
		s = record_find(r, path);
	}
	return s != nullptr && (s->reason != STALE_REBUILDING || recovering) ? s : nullptr;
}

// Whether member a comes before member b among the members the table does
// not list: by slot, members without a slot last, then by name.
static bool listed_before(const md_member &a, const md_member &b)
{
	if (a.slot != b.slot)
		return b.slot < 0 || (a.slot >= 0 && a.slot < b.slot);
	return strcmp(a.name, b.name) < 0;
}

// Adds what the members show where they are not as the table's components
// say, in the table's order, then the members it does not list. Returns
// whether every component is in sync in its slot and nothing else is there.
static bool add_members(status_line &line, dev_t array, char *const *components, bool recovering, const char *table)
{
	static md_member members[MAX_MEMBERS];
	int count = md_members(array, members, MAX_MEMBERS);
	if (count < 0) {
		add(line, ", members unknown: %s", strerror(errno));
		return false;
	}
	char name[16];
	array_name(array, name);
	static array_record r;
	int line_number;
	bool healthy = true;
	// A record that cannot be read is reported once, a line of it not of
	// its form with each array it belongs to.
	static bool unreadable_reported;
	if (record_read(name, &r, &line_number) != 0) {
		if (line_number > 0)
			fprintf(stderr, "%s: line %d is not a line of the record\n", record_path, line_number);
		else if (!unreadable_reported)
			perror(record_path);
		unreadable_reported |= line_number == 0;
		healthy = false;
	}

	bool listed[MAX_MEMBERS] = {};
	for (int i = 0; components[i] != nullptr; i++) {
		dev_t dev = md_device_of(components[i]);
		const md_member *m = nullptr;
		for (int k = 0; k < count && dev != 0 && m == nullptr; k++)
			if (members[k].dev == dev && !listed[k]) {
				m = &members[k];
				listed[k] = true;
			}
		if (m == nullptr) {
			add(line, ", %s missing", components[i]);
			healthy = false;
		} else if (const char *word = member_word(*m, recovering)) {
			add(line, ", %s %s", components[i], word);
			healthy = false;
		} else if (m->slot != i) {
			add(line, ", %s in slot %d", components[i], m->slot);
			healthy = false;
		} else if (const stale_member *s = stale_mark(r, components[i], *m, recovering)) {
			char since[32];
			time_t t = static_cast<time_t>(s->since);
			struct tm tm;
			if (localtime_r(&t, &tm) == nullptr ||
			    strftime(since, sizeof since, "%Y-%m-%d %H:%M", &tm) == 0)
				snprintf(since, sizeof since, "@%lld", s->since);
			add(line, ", %s out of date since %s", components[i], since);
			healthy = false;
		}
	}
	for (;;) {
		int next = -1;
		for (int k = 0; k < count; k++)
			if (!listed[k] && (next < 0 || listed_before(members[k], members[next])))
				next = k;
		if (next < 0)
			break;
		listed[next] = true;
		const char *word = member_word(members[next], recovering);
		if (word != nullptr)
			add(line, ", /dev/%s %s", members[next].name, word);
		else
			add(line, ", /dev/%s not in %s", members[next].name, table);
		healthy = false;
	}
	return healthy;
}

void status_begin(status_tally &t, const char *table)
{
	t = status_tally{};
	t.table = table;
	t.arrays = md_arrays(t.array, MAX_STATUS_ARRAYS);
	if (t.arrays < 0)
		t.arrays = 0;
}

int status_entry(status_tally &t, char *const *entry, int word)
{
	const char *md = entry[0];
	dev_t dev;
	array_where where = locate(md, &dev);
	if (where == ARRAY_ELSEWHERE) {
		fprintf(stderr, "%s: the status view needs the current md interface\n", md);
		return -1;
	}
	for (int i = 0; i < t.arrays; i++)
		if (where == ARRAY_CURRENT && t.array[i] == dev)
			t.listed[i] = true;

	static status_line line;
	line = status_line{};
	array_status s;
	bool healthy = false;
	if (where == ARRAY_NONE || !read_state(dev, s)) {
		add(line, "stopped");
	} else {
		healthy = add_activity(line, dev, s);
		int components = 0;
		while (entry[components + 1] != nullptr)
			components++;
		const personality *p = personality_of_word(word);
		if (p != nullptr && strcmp(s.level, p->level) != 0) {
			add(line, ", %s in place of %s", s.level, p->level);
			healthy = false;
		}
		if (s.raid_disks != components) {
			add(line, ", %d slots in place of %d", s.raid_disks, components);
			healthy = false;
		}
		healthy &= add_members(line, dev, entry + 1, strcmp(s.action, "recover") == 0, t.table);
	}
	print_line("%s: %s\n", md, line.text);
	t.unhealthy += !healthy;
	return 0;
}

int status_end(status_tally &t)
{
	static status_line line;
	for (int i = 0; i < t.arrays; i++) {
		array_status s;
		if (t.listed[i] || !read_state(t.array[i], s))
			continue;
		line = status_line{};
		add_activity(line, t.array[i], s);
		char name[16];
		array_name(t.array[i], name);
		print_line("%s: %s, not in %s\n", name, line.text, t.table);
	}
	return t.unhealthy;
}

// Sleeps for ms milliseconds, signals or not.
static void pause_ms(unsigned ms)
{
	timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) != 0 && errno == EINTR)
		;
}

// Waits for the end of the check of an array and reports its mismatched
// sectors. Returns 0 when there are none, else 1.
static int end_check(dev_t dev, const char *path)
{
	// The check has begun once the write returned: sync_action reads
	// "check" until it ends.
	char action[32];
	while (array_word(dev, "sync_action", action, sizeof action) == 0 && strcmp(action, "check") == 0)
		pause_ms(check_wait_ms);
	if (action[0] == '\0') {
		fprintf(stderr, "%s: sync_action: %s\n", path, strerror(errno));
		return 1;
	}
	if (strcmp(action, "idle") != 0) {
		fprintf(stderr, "%s: check interrupted, its sync_action is %s\n", path, action);
		return 1;
	}
	char text[32];
	unsigned long long sectors;
	if (array_word(dev, "mismatch_cnt", text, sizeof text) != 0) {
		fprintf(stderr, "%s: mismatch_cnt: %s\n", path, strerror(errno));
		return 1;
	}
	if (sscanf(text, "%llu", &sectors) != 1) {
		fprintf(stderr, "%s: mismatch_cnt: not a number\n", path);
		return 1;
	}
	if (sectors == 0) {
		print_line("%s: 0 mismatched sectors\n", path);
		return 0;
	}
	fprintf(stderr, "%s%s: %llu mismatched %s\n", journal_prefix(4), path, sectors,
		sectors == 1 ? "sector" : "sectors");
	return 1;
}

int check_end(check_batch &b)
{
	int failed = 0;
	for (int i = 0; i < b.count; i++)
		failed += end_check(b.dev[i], b.path[i]);
	b.count = 0;
	return failed;
}

// All checks begin before the first is waited for: the driver runs the
// checks of arrays on separate disks side by side and delays those that
// share a disk until the disk is free.
int check_begin(check_batch &b, const char *path, bool listed, int *failed)
{
	dev_t dev;
	array_where where = locate(path, &dev);
	array_status s;
	bool runs = where == ARRAY_CURRENT && read_state(dev, s);
	// The table's arrays that are not there or do not run are left out.
	if (listed && (where == ARRAY_NONE || (where == ARRAY_CURRENT && !runs)))
		return 0;
	if (b.count == MAX_STATUS_ARRAYS)
		*failed += check_end(b);
	if (where == ARRAY_ELSEWHERE) {
		fprintf(stderr, "%s: not checked, a check needs the current md interface\n", path);
		return -1;
	}
	const personality *p = runs ? personality_of_level(s.level) : nullptr;
	if (!runs) {
		fprintf(stderr, "%s: not checked, it does not run\n", path);
	} else if (p == nullptr || !p->redundant) {
		fprintf(stderr, "%s: not checked, it is %s, not raid1 or raid5\n", path, s.level);
	} else if (s.degraded > 0) {
		fprintf(stderr, "%s: not checked, it runs degraded\n", path);
	} else if (strcmp(s.action, "idle") != 0) {
		if (const char *verb = sync_verb(s.action))
			fprintf(stderr, "%s: not checked, it %s\n", path, verb);
		else
			fprintf(stderr, "%s: not checked, its sync_action is %s\n", path, s.action);
	} else if (md_write_attribute(dev, "sync_action", "check") != 0) {
		fprintf(stderr, "%s: not checked, sync_action: %s\n", path, strerror(errno));
	} else {
		b.dev[b.count] = dev;
		snprintf(b.path[b.count], sizeof b.path[b.count], "%s", path);
		b.count++;
		return 0;
	}
	++*failed;
	return 0;
}
