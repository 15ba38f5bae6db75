// SPDX-License-Identifier: GPL-2.0-or-later
// What the record of out-of-date members means for raid1 and raid5 arrays
// on the md driver's current interface. Nothing on their disks says which
// member holds the latest data, so a member that fell out is never started
// as in sync again: a start leaves it out, runs the array degraded and has
// the kernel rebuild it from the others as a spare; a stop first notes what
// fell out; a component registered with a running array that lacks a
// member is rebuilt into the empty slot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

void member_path(dev_t dev, const char *name, char *const *components, char (&path)[TOKEN_SIZE])
{
	for (int i = 0; components != nullptr && components[i] != nullptr; i++)
		if (md_device_of(components[i]) == dev) {
			snprintf(path, sizeof path, "%s", components[i]);
			return;
		}
	snprintf(path, sizeof path, "/dev/%s", name);
}

// The out-of-date mark of r for the member dev, by path or by the device
// its path names now, or null.
static stale_member *mark_of(array_record &r, dev_t dev, const char *path)
{
	if (stale_member *s = record_find(r, path))
		return s;
	for (int i = 0; i < r.stale_count; i++)
		if (dev != 0 && md_device_of(r.stale[i].path) == dev)
			return &r.stale[i];
	return nullptr;
}

static long long now()
{
	return static_cast<long long>(time(nullptr));
}

// Reports a record that cannot be read or written, naming the array.
static void record_failed(const char *md)
{
	fprintf(stderr, "%s: %s: %s\n", md, record_path, strerror(errno));
}

char *const *member_names(md_array &a)
{
	if (a.source == COMPONENTS_LISTED)
		return a.components;
	if (!a.names_looked_up && a.table != nullptr) {
		a.names_looked_up = true;
		// Only a file the run can read: a FIFO would hold the command up.
		// An entry with a personality the table does not know is no use.
		struct stat st;
		mdtab t;
		if (stat(a.table, &st) != 0 || !S_ISREG(st.st_mode) || access(a.table, R_OK) != 0 ||
		    table_load(a.table, &t) != 0 || !table_find(t, a.path, &a.names) || a.names.word == 0)
			a.names.line = 0;
	}
	return a.names.line > 0 ? a.names.components : nullptr;
}

int note_members(dev_t array, char *const *components, member_change *changes, int max)
{
	char name[16], action[32];
	array_name(array, name);
	// An array being assembled has empty slots that lost nothing.
	if (!array_runs(array))
		return 0;
	md_member members[SLOTS + 8];
	int count = md_members(array, members, SLOTS + 8);
	if (count < 0)
		return -1;
	array_word(array, "sync_action", action, sizeof action);
	int raid_disks = array_number(array, "raid_disks", 0);

	if (record_begin() != 0)
		return -1;
	array_record r;
	if (record_read(name, &r, nullptr) != 0) {
		record_end();
		return -1;
	}
	int changed = 0;
	bool slot_used[SLOTS] = {};
	for (int i = 0; i < count; i++) {
		const md_member &m = members[i];
		char path[TOKEN_SIZE];
		member_path(m.dev, m.name, components, path);
		stale_member *mark = mark_of(r, m.dev, path);
		bool failed = member_is(m, "faulty");
		if (m.slot >= 0 && m.slot < SLOTS && !failed)
			slot_used[m.slot] = true;
		bool rebuilt = !failed && mark != nullptr && mark->reason == STALE_REBUILDING &&
			       member_is(m, "in_sync") && strcmp(action, "recover") != 0;
		if (failed && (mark == nullptr || mark->reason != STALE_FAILED)) {
			record_mark(r, mark != nullptr ? mark->path : path, STALE_FAILED, now());
		} else if (rebuilt) {
			snprintf(path, sizeof path, "%s", mark->path);
			record_clear(r, path);
		} else {
			continue;
		}
		if (changed < max) {
			snprintf(changes[changed].path, sizeof changes[changed].path, "%s", path);
			changes[changed].failed = failed;
		}
		changed++;
	}
	// A slot without a member lost it: the table names who it was.
	int listed = 0;
	while (components != nullptr && components[listed] != nullptr)
		listed++;
	for (int slot = 0; slot < raid_disks && slot < listed && slot < SLOTS; slot++) {
		if (slot_used[slot] || record_find(r, components[slot]) != nullptr)
			continue;
		record_mark(r, components[slot], STALE_FAILED, now());
		if (changed < max) {
			snprintf(changes[changed].path, sizeof changes[changed].path, "%s", components[slot]);
			changes[changed].failed = true;
		}
		changed++;
	}
	int result = changed > 0 ? record_write(r) : 0;
	record_end();
	return result != 0 ? -1 : changed < max ? changed : max;
}

// The name of slot's member for messages and the record: its component,
// or "" where nothing names it.
static const char *slot_component(const md_array &a, int slot)
{
	for (int i = 0; a.components != nullptr && a.components[i] != nullptr; i++)
		if (i == slot)
			return a.source == COMPONENTS_GIVEN && strcmp(a.components[i], MISSING_WORD) == 0
				       ? ""
				       : a.components[i];
	return "";
}

int plan_redundant_start(const md_array &a, const personality &p, const dev_t (&by_slot)[SLOTS], int used,
			 redundant_start *plan)
{
	*plan = redundant_start{};
	for (int slot = 0; slot < SLOTS; slot++)
		plan->by_slot[slot] = by_slot[slot];
	int listed = 0;
	while (a.components != nullptr && a.components[listed] != nullptr)
		listed++;
	plan->slots = listed > used ? listed : used;

	char name[16];
	array_name(a.dev, name);
	int line = 0;
	if (record_read(name, &plan->record, &line) != 0) {
		if (line > 0)
			fprintf(stderr, "%s: not started, line %d of %s cannot be read\n", a.path, line, record_path);
		else
			record_failed(a.path);
		return 1;
	}
	md_member members[SLOTS + 8];
	int count = md_members(a.dev, members, SLOTS + 8);
	if (count < 0)
		return refused(a.path);
	int present = 0;
	for (int slot = 0; slot < plan->slots; slot++) {
		if (by_slot[slot] == 0) {
			plan->missing_slot[plan->missing++] = slot;
			continue;
		}
		present++;
		const md_member *m = nullptr;
		for (int i = 0; i < count; i++)
			if (members[i].dev == by_slot[slot])
				m = &members[i];
		char path[TOKEN_SIZE];
		member_path(by_slot[slot], m != nullptr ? m->name : "", a.components, path);
		if (mark_of(plan->record, by_slot[slot], path) == nullptr)
			continue;
		int k = plan->left_out++;
		plan->left_slot[k] = slot;
		plan->left_dev[k] = by_slot[slot];
		snprintf(plan->left_name[k], sizeof plan->left_name[k], "%s", m != nullptr ? m->name : "");
		snprintf(plan->left_path[k], sizeof plan->left_path[k], "%s", path);
	}
	bool raid5 = p.code == RAID5;
	if (raid5 && plan->missing + plan->left_out > 1) {
		fprintf(stderr, "%s: not started, more than one member is missing or out of date\n", a.path);
		return 1;
	}
	if (!raid5 && present > 0 && plan->left_out == present) {
		fprintf(stderr, "%s: not started, every member it has is out of date\n", a.path);
		return 1;
	}
	for (int i = 0; i < plan->missing; i++) {
		// The command line's word for an empty slot asks for it.
		bool asked = a.source == COMPONENTS_GIVEN && a.components != nullptr &&
			     strcmp(slot_component(a, plan->missing_slot[i]), "") == 0;
		if (!a.degraded && !asked) {
			fprintf(stderr, "%s: not started, a member slot is empty\n", a.path);
			return 1;
		}
	}
	if (raid5 && plan->missing > 0 && !plan->record.clean && !a.unclean) {
		fprintf(stderr, "%s: not started degraded, it was not stopped clean (-D starts it all the same)\n",
			a.path);
		return 1;
	}
	plan->clean = p.code == RAID1 || plan->missing + plan->left_out > 0;
	return 0;
}

// How long a change the md driver makes in the background may take, on a
// loaded machine: a failed member's leaving its slot, a spare's taking one.
constexpr int SETTLE_TRIES = 50;
constexpr long SETTLE_PAUSE_NS = 100'000'000;

static void settle_pause()
{
	struct timespec pause = {0, SETTLE_PAUSE_NS};
	nanosleep(&pause, nullptr);
}

// The slot of the array's member dev, -1 for none, or -2 where it is no
// member.
static int slot_of_member(dev_t array, dev_t dev)
{
	md_member members[SLOTS + 8];
	int count = md_members(array, members, SLOTS + 8);
	for (int i = 0; i < count; i++)
		if (members[i].dev == dev)
			return members[i].slot;
	return -2;
}

// Takes a failed member out of the array. The driver lets it go once it has
// taken it out of its slot, which it does in the background.
static int remove_failed(dev_t array, const char *name)
{
	for (int tries = 1;; tries++) {
		if (write_member(array, name, "state", "remove") == 0)
			return 0;
		if (errno != EBUSY || tries == SETTLE_TRIES)
			return -1;
		settle_pause();
	}
}

// Has the kernel rebuild the array's spares. Right after a start the kernel
// may have begun the recovery itself, and refuses a second one as busy.
static int start_recovery(dev_t array)
{
	if (md_write_attribute(array, "sync_action", "recover") == 0)
		return 0;
	int saved_errno = errno;
	char action[32];
	array_word(array, "sync_action", action, sizeof action);
	if (saved_errno == EBUSY && strcmp(action, "recover") == 0)
		return 0;
	errno = saved_errno;
	return -1;
}

int leave_out_stale(dev_t array, const redundant_start &plan)
{
	for (int k = 0; k < plan.left_out; k++)
		if (write_member(array, plan.left_name[k], "slot", "none") != 0 ||
		    write_member(array, plan.left_name[k], "state", "remove") != 0)
			return -1;
	return 0;
}

int note_redundant_start(const md_array &a, redundant_start &plan)
{
	char name[16];
	array_name(a.dev, name);
	array_record r;
	// Where no member is out of date, a record on a file system not yet
	// writable keeps no start from running.
	const int refusal = plan.left_out + plan.missing > 0 ? 1 : 0;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(a.path);
		plan.before = plan.record;
		return refusal;
	}
	plan.before = r;
	long long since = now();
	for (int k = 0; k < plan.left_out; k++)
		record_mark(r, plan.left_path[k], STALE_REBUILDING, since);
	for (int i = 0; i < plan.missing; i++)
		if (const char *component = slot_component(a, plan.missing_slot[i]); component[0] != '\0')
			record_mark(r, component, STALE_MISSING, since);
	// Sizes for a later degraded start: a missing member's stays as it was.
	for (int slot = 0; slot < plan.slots; slot++) {
		unsigned long long sectors = md_device_sectors(plan.by_slot[slot]);
		r.sectors[slot] = sectors != 0 ? sectors : slot < r.slots ? r.sectors[slot] : 0;
	}
	r.slots = plan.slots;
	r.clean = false;
	int written = record_write(r);
	record_end();
	if (written != 0) {
		record_failed(a.path);
		return refusal;
	}
	return 0;
}

void unnote_redundant_start(const redundant_start &plan)
{
	int saved_errno = errno;
	if (record_begin() == 0)
		record_write(plan.before);
	record_end();
	errno = saved_errno;
}

int finish_redundant_start(const md_array &a, const redundant_start &plan)
{
	int failed = 0;
	for (int k = 0; k < plan.left_out; k++) {
		char number[32];
		snprintf(number, sizeof number, "%u:%u", major(plan.left_dev[k]), minor(plan.left_dev[k]));
		if (md_write_attribute(a.dev, "new_dev", number) != 0) {
			// It stays marked, and the next start tries again.
			fprintf(stderr, "%s: %s: not added back for its rebuild: %s\n", a.path, plan.left_path[k],
				strerror(errno));
			failed++;
			continue;
		}
		fprintf(stderr, "%s: %s is out of date, rebuilding it\n", a.path, plan.left_path[k]);
	}
	if (plan.left_out > failed && start_recovery(a.dev) != 0) {
		fprintf(stderr, "%s: the rebuild did not start: %s\n", a.path, strerror(errno));
		failed++;
	}
	for (int i = 0; i < plan.missing; i++) {
		const char *component = slot_component(a, plan.missing_slot[i]);
		if (component[0] != '\0')
			fprintf(stderr, "%s: started degraded, %s is missing\n", a.path, component);
		else
			fprintf(stderr, "%s: started degraded, the member of slot %d is missing\n", a.path,
				plan.missing_slot[i]);
	}
	return failed;
}

int note_stop(md_array &a, bool *clean)
{
	int failed = 0;
	if (note_members(a.dev, member_names(a), nullptr, 0) < 0) {
		record_failed(a.path);
		failed = 1;
	}
	char resync[16];
	array_word(a.dev, "resync_start", resync, sizeof resync);
	*clean = strcmp(resync, "none") == 0;
	return failed;
}

int note_stopped(const md_array &a, bool clean)
{
	char name[16];
	array_name(a.dev, name);
	array_record r;
	int failed = 0;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0 ||
	    (r.clean != clean && (r.clean = clean, record_write(r) != 0))) {
		record_failed(a.path);
		failed = 1;
	}
	record_end();
	return failed;
}

// Prints the voltab command that gives the table's line for the members
// after a replacement: the entry's components with component in slot.
static void print_new_line(const md_array &a, char *const *components, int word, int slot, const char *component)
{
	const personality *p = personality_of_word(word);
	if (p == nullptr)
		return;
	char line[1024];
	int used = snprintf(line, sizeof line, "voltab %s %.*s,%dk,%d", a.path, static_cast<int>(p->names[0].size()),
			    p->names[0].data(), 4 << (word & 0xff), word >> 8 & 0xff);
	for (int i = 0; components[i] != nullptr && used > 0 && static_cast<size_t>(used) < sizeof line; i++)
		used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s",
				 i == slot ? component : components[i]);
	fprintf(stderr, "%s: %s names %s in slot %d; the line for the new member: %s\n", a.path, a.table,
		components[slot], slot, line);
}

// The first slot of the running array that has no member once its failed
// members, marked already, have left it; -1 for none.
static int slot_to_fill(dev_t array, const md_member *members, int count)
{
	int raid_disks = array_number(array, "raid_disks", 0);
	bool slot_used[SLOTS] = {};
	for (int i = 0; i < count; i++) {
		if (member_is(members[i], "faulty"))
			remove_failed(array, members[i].name);
		else if (members[i].slot >= 0 && members[i].slot < SLOTS)
			slot_used[members[i].slot] = true;
	}
	for (int slot = 0; slot < raid_disks && slot < SLOTS; slot++)
		if (!slot_used[slot])
			return slot;
	return -1;
}

int add_to_running(md_array &a, int index, dev_t dev)
{
	const char *component = a.components[index];
	md_member members[SLOTS + 8];
	int count = md_members(a.dev, members, SLOTS + 8);
	if (count < 0)
		return refused(component);
	for (int i = 0; i < count; i++) {
		if (members[i].dev != dev || member_is(members[i], "faulty"))
			continue;
		// A table entry's component is its member in its own slot.
		if (a.source == COMPONENTS_GIVEN || members[i].slot == index)
			return 0;
		fprintf(stderr, "%s: not registered, it is a member of %s in slot %d\n", component, a.path,
			members[i].slot);
		return 1;
	}
	char *const *components = member_names(a);
	if (note_members(a.dev, components, nullptr, 0) < 0) {
		record_failed(a.path);
		return 1;
	}
	int slot = slot_to_fill(a.dev, members, count);
	if (slot < 0) {
		fprintf(stderr, "%s: not registered, %s has no failed or empty slot\n", component, a.path);
		return 1;
	}
	char name[16];
	array_name(a.dev, name);
	array_record r;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(a.path);
		return 1;
	}
	// Marked before it joins: it holds nothing of the array yet.
	record_mark(r, component, STALE_REBUILDING, now());
	int written = record_write(r);
	record_end();
	if (written != 0) {
		record_failed(a.path);
		return 1;
	}
	char number[32];
	snprintf(number, sizeof number, "%u:%u", major(dev), minor(dev));
	if (md_write_attribute(a.dev, "new_dev", number) != 0)
		return refused(component);
	if (start_recovery(a.dev) != 0) {
		fprintf(stderr, "%s: the rebuild did not start: %s\n", a.path, strerror(errno));
		return 1;
	}
	// The driver gives the spare its slot in the background; until then the
	// array does not run with it, as a start from the table wants to see.
	for (int tries = 1; slot_of_member(a.dev, dev) == -1 && tries < SETTLE_TRIES; tries++)
		settle_pause();
	fprintf(stderr, "%s: rebuilding %s in slot %d\n", a.path, component, slot);
	int listed = 0;
	while (components != nullptr && components[listed] != nullptr)
		listed++;
	if (slot < listed && md_device_of(components[slot]) != dev && a.source == COMPONENTS_GIVEN)
		print_new_line(a, components, a.names.word, slot, component);
	return 0;
}

int take_out(const md_array &a, const char *component, dev_t dev)
{
	md_member members[SLOTS + 8];
	int count = md_members(a.dev, members, SLOTS + 8);
	if (count < 0)
		return refused(component);
	const md_member *m = nullptr;
	for (int i = 0; i < count; i++)
		if (members[i].dev == dev)
			m = &members[i];
	if (m == nullptr) {
		fprintf(stderr, "%s: not taken out, it is no member of %s\n", component, a.path);
		return 1;
	}
	const personality *p = array_personality(a.dev);
	if (p == nullptr || !p->redundant) {
		fprintf(stderr, "%s: not taken out, %s has no redundancy\n", component, a.path);
		return 1;
	}
	char name[16];
	array_name(a.dev, name);
	array_record r, before;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(a.path);
		return 1;
	}
	before = r;
	// Marked before it fails: from now on it is never trusted.
	record_mark(r, component, STALE_FAILED, now());
	int failed = 0;
	if (record_write(r) != 0) {
		record_failed(a.path);
		failed = 1;
	} else if (!member_is(*m, "faulty") && write_member(a.dev, m->name, "state", "faulty") != 0) {
		// Refused (the last half in sync of a mirror): it stays, unmarked.
		int saved_errno = errno;
		record_write(before);
		errno = saved_errno;
		failed = refused(component);
	} else if (remove_failed(a.dev, m->name) != 0) {
		failed = refused(component);
	} else {
		fprintf(stderr, "%s: %s taken out, marked out of date\n", a.path, component);
	}
	record_end();
	return failed;
}
