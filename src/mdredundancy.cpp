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

void array_name(dev_t array, char (&name)[16])
{
	snprintf(name, sizeof name, "md%u", minor(array));
}

void member_path(dev_t dev, const char *name, char *const *components, char (&path)[TOKEN_SIZE])
{
	for (int i = 0; components != nullptr && components[i] != nullptr; i++)
		if (md_device_of(components[i]) == dev) {
			snprintf(path, sizeof path, "%s", components[i]);
			return;
		}
	snprintf(path, sizeof path, "/dev/%s", name);
}

// Whether a member's state, a list like "faulty,write_error", holds word.
static bool has_state(const md_member &m, const char *word)
{
	size_t length = strlen(word);
	for (const char *p = m.state; (p = strstr(p, word)) != nullptr; p += length)
		if ((p == m.state || p[-1] == ',') && (p[length] == '\0' || p[length] == ','))
			return true;
	return false;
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

// Reads the text of an attribute without its newline; "" where it cannot.
static void attribute_word(dev_t array, const char *name, char *text, size_t size)
{
	if (md_read_attribute(array, name, text, size) != 0)
		text[0] = '\0';
	text[strcspn(text, "\n")] = '\0';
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

int note_members(dev_t array, char *const *components, member_change *changes, int max)
{
	char name[16], action[32], text[16];
	array_name(array, name);
	// An array being assembled has empty slots that lost nothing.
	attribute_word(array, "array_state", text, sizeof text);
	if (text[0] == '\0' || strcmp(text, "inactive") == 0 || strcmp(text, "clear") == 0)
		return 0;
	md_member members[RECORD_SLOTS + 8];
	int count = md_members(array, members, RECORD_SLOTS + 8);
	if (count < 0)
		return -1;
	attribute_word(array, "sync_action", action, sizeof action);
	attribute_word(array, "raid_disks", text, sizeof text);
	int raid_disks = 0;
	sscanf(text, "%d", &raid_disks);

	if (record_begin() != 0)
		return -1;
	array_record r;
	if (record_read(name, &r, nullptr) != 0) {
		record_end();
		return -1;
	}
	int changed = 0;
	bool slot_used[RECORD_SLOTS] = {};
	for (int i = 0; i < count; i++) {
		const md_member &m = members[i];
		char path[TOKEN_SIZE];
		member_path(m.dev, m.name, components, path);
		stale_member *mark = mark_of(r, m.dev, path);
		if (m.slot >= 0 && m.slot < RECORD_SLOTS && !has_state(m, "faulty"))
			slot_used[m.slot] = true;
		bool failed = has_state(m, "faulty");
		bool rebuilt = !failed && mark != nullptr && mark->reason == STALE_REBUILDING &&
			       has_state(m, "in_sync") && strcmp(action, "recover") != 0;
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
	for (int slot = 0; slot < raid_disks && slot < listed && slot < RECORD_SLOTS; slot++) {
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

// The components that name the members of a start or a register: the
// table entry's, else the command line's, else none.
static char *const *naming_components(const md_call &call)
{
	return call.members != nullptr ? call.members : call.given;
}

// The name of slot's member for messages and the record: its component,
// or "" where nothing names it.
static const char *slot_component(const md_call &call, int slot)
{
	char *const *components = naming_components(call);
	for (int i = 0; components != nullptr && components[i] != nullptr; i++)
		if (i == slot)
			return strcmp(components[i], MISSING_WORD) == 0 && call.members == nullptr ? "" : components[i];
	return "";
}

md_result plan_redundant_start(dev_t array, const md_call &call, const personality &p,
			       const dev_t (&by_slot)[RECORD_SLOTS], int used, redundant_start *plan)
{
	*plan = redundant_start{};
	for (int slot = 0; slot < RECORD_SLOTS; slot++)
		plan->by_slot[slot] = by_slot[slot];
	char *const *components = naming_components(call);
	int listed = 0;
	while (components != nullptr && components[listed] != nullptr)
		listed++;
	plan->slots = listed > used ? listed : used;

	char name[16];
	array_name(array, name);
	int line = 0;
	if (record_read(name, &plan->record, &line) != 0) {
		if (line > 0)
			fprintf(stderr, "%s: not started, line %d of %s cannot be read\n", call.md, line, record_path);
		else
			record_failed(call.md);
		return MD_REFUSED;
	}
	md_member members[RECORD_SLOTS + 8];
	int count = md_members(array, members, RECORD_SLOTS + 8);
	if (count < 0)
		return MD_FAILED;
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
		member_path(by_slot[slot], m != nullptr ? m->name : "", components, path);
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
		fprintf(stderr, "%s: not started, more than one member is missing or out of date\n", call.md);
		return MD_REFUSED;
	}
	if (!raid5 && present > 0 && plan->left_out == present) {
		fprintf(stderr, "%s: not started, every member it has is out of date\n", call.md);
		return MD_REFUSED;
	}
	for (int i = 0; i < plan->missing; i++) {
		// The command line's word for an empty slot asks for it.
		bool asked = call.given != nullptr && strcmp(slot_component(call, plan->missing_slot[i]), "") == 0;
		if (call.degraded == 0 && !asked) {
			fprintf(stderr, "%s: not started, a member slot is empty\n", call.md);
			return MD_REFUSED;
		}
	}
	if (raid5 && plan->missing > 0 && !plan->record.clean && call.degraded != DEGRADED_UNCLEAN) {
		fprintf(stderr, "%s: not started degraded, it was not stopped clean (-D starts it all the same)\n",
			call.md);
		return MD_REFUSED;
	}
	plan->clean = p.code == RAID1 || plan->missing + plan->left_out > 0;
	return MD_DONE;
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
	md_member members[RECORD_SLOTS + 8];
	int count = md_members(array, members, RECORD_SLOTS + 8);
	for (int i = 0; i < count; i++)
		if (members[i].dev == dev)
			return members[i].slot;
	return -2;
}

// Takes a failed member out of the array. The driver lets it go once it has
// taken it out of its slot, which it does in the background.
static int remove_failed(dev_t array, const char *name)
{
	char attribute[64];
	snprintf(attribute, sizeof attribute, "dev-%s/state", name);
	for (int tries = 1;; tries++) {
		if (md_write_attribute(array, attribute, "remove") == 0)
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
	attribute_word(array, "sync_action", action, sizeof action);
	if (saved_errno == EBUSY && strcmp(action, "recover") == 0)
		return 0;
	errno = saved_errno;
	return -1;
}

// Writes an attribute of a member's directory md/dev-NAME.
static int write_member(dev_t array, const char *name, const char *file, const char *text)
{
	char attribute[64];
	snprintf(attribute, sizeof attribute, "dev-%s/%s", name, file);
	return md_write_attribute(array, attribute, text);
}

int leave_out_stale(dev_t array, const redundant_start &plan)
{
	for (int k = 0; k < plan.left_out; k++)
		if (write_member(array, plan.left_name[k], "slot", "none") != 0 ||
		    write_member(array, plan.left_name[k], "state", "remove") != 0)
			return -1;
	return 0;
}

md_result note_redundant_start(dev_t array, const md_call &call, redundant_start &plan)
{
	char name[16];
	array_name(array, name);
	array_record r;
	// Where no member is out of date, a record on a file system not yet
	// writable keeps no start from running.
	const md_result refused = plan.left_out + plan.missing > 0 ? MD_REFUSED : MD_DONE;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(call.md);
		plan.before = plan.record;
		return refused;
	}
	plan.before = r;
	long long since = now();
	for (int k = 0; k < plan.left_out; k++)
		record_mark(r, plan.left_path[k], STALE_REBUILDING, since);
	for (int i = 0; i < plan.missing; i++)
		if (const char *component = slot_component(call, plan.missing_slot[i]); component[0] != '\0')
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
		record_failed(call.md);
		return refused;
	}
	return MD_DONE;
}

void unnote_redundant_start(const redundant_start &plan)
{
	int saved_errno = errno;
	if (record_begin() == 0)
		record_write(plan.before);
	record_end();
	errno = saved_errno;
}

int finish_redundant_start(dev_t array, const md_call &call, const redundant_start &plan)
{
	int failed = 0;
	for (int k = 0; k < plan.left_out; k++) {
		char number[32];
		snprintf(number, sizeof number, "%u:%u", major(plan.left_dev[k]), minor(plan.left_dev[k]));
		if (md_write_attribute(array, "new_dev", number) != 0) {
			// It stays marked, and the next start tries again.
			fprintf(stderr, "%s: %s: not added back for its rebuild: %s\n", call.md, plan.left_path[k],
				strerror(errno));
			failed++;
			continue;
		}
		fprintf(stderr, "%s: %s is out of date, rebuilding it\n", call.md, plan.left_path[k]);
	}
	if (plan.left_out > failed && start_recovery(array) != 0) {
		fprintf(stderr, "%s: the rebuild did not start: %s\n", call.md, strerror(errno));
		failed++;
	}
	for (int i = 0; i < plan.missing; i++) {
		const char *component = slot_component(call, plan.missing_slot[i]);
		if (component[0] != '\0')
			fprintf(stderr, "%s: started degraded, %s is missing\n", call.md, component);
		else
			fprintf(stderr, "%s: started degraded, the member of slot %d is missing\n", call.md,
				plan.missing_slot[i]);
	}
	return failed;
}

// The components the table lists for the array device md where it is a
// readable file that lists it, else null. Its notices go to standard error.
static char *const *table_components(const char *md, int *pers)
{
	struct stat st;
	if (stat(table_path(), &st) != 0 || !S_ISREG(st.st_mode) || access(table_path(), R_OK) != 0)
		return nullptr;
	uint32_t *chksum;
	char **entry = parser(md, 0, pers, &chksum, stderr);
	return entry != nullptr ? entry + 1 : nullptr;
}

// Whether the array runs: it has a personality and is neither inactive nor
// cleared.
static bool array_runs(dev_t array)
{
	char state[32];
	attribute_word(array, "array_state", state, sizeof state);
	return state[0] != '\0' && strcmp(state, "inactive") != 0 && strcmp(state, "clear") != 0;
}

// Whether the array's level keeps its data on more than one member.
static bool redundant_level(dev_t array)
{
	char level[16];
	attribute_word(array, "level", level, sizeof level);
	return strcmp(level, "raid1") == 0 || strcmp(level, "raid5") == 0;
}

md_result stop_noted(int fd, dev_t array, const md_call &call)
{
	if (!array_runs(array) || !redundant_level(array))
		return driver_result(md_ioctl(fd, STOP_ARRAY, 0));
	int pers;
	char *const *components = call.members != nullptr ? call.members : table_components(call.md, &pers);
	int failed = 0;
	if (note_members(array, components, nullptr, 0) < 0) {
		record_failed(call.md);
		failed = 1;
	}
	char resync[16];
	attribute_word(array, "resync_start", resync, sizeof resync);
	if (md_ioctl(fd, STOP_ARRAY, 0) != 0)
		return MD_FAILED;
	char name[16];
	array_name(array, name);
	array_record r;
	bool clean = strcmp(resync, "none") == 0;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0 ||
	    (r.clean != clean && (r.clean = clean, record_write(r) != 0))) {
		record_failed(call.md);
		failed = 1;
	}
	record_end();
	return failed ? MD_REFUSED : MD_DONE;
}

// Prints the voltab command that gives the table's line for the members
// after a replacement: the entry's components with component in slot.
static void print_new_line(const char *md, char *const *components, int pers, int slot, const char *component)
{
	const personality *p = personality_of_code(pers >> 16 & 0xffff);
	if (p == nullptr)
		return;
	char line[1024];
	int used = snprintf(line, sizeof line, "voltab %s %.*s,%dk,%d", md, static_cast<int>(p->names[0].size()),
			    p->names[0].data(), 4 << (pers & 0xff), pers >> 8 & 0xff);
	for (int i = 0; components[i] != nullptr && used > 0 && static_cast<size_t>(used) < sizeof line; i++)
		used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s",
				 i == slot ? component : components[i]);
	fprintf(stderr, "%s: %s names %s in slot %d; the line for the new member: %s\n", md, table_path(),
		components[slot], slot, line);
}

md_result add_to_running(dev_t array, const md_call &call)
{
	if (!redundant_level(array))
		return MD_NOT_HANDLED;
	md_member members[RECORD_SLOTS + 8];
	int count = md_members(array, members, RECORD_SLOTS + 8);
	if (count < 0)
		return MD_FAILED;
	const dev_t dev = static_cast<dev_t>(call.arg);
	for (int i = 0; i < count; i++) {
		if (members[i].dev != dev || has_state(members[i], "faulty"))
			continue;
		// A table entry's component is its member in its own slot.
		if (call.members == nullptr || members[i].slot == call.position)
			return MD_DONE;
		fprintf(stderr, "%s: not registered, it is a member of %s in slot %d\n", call.component, call.md,
			members[i].slot);
		return MD_REFUSED;
	}
	int pers = 0;
	char *const *components = call.members != nullptr ? call.members : table_components(call.md, &pers);
	if (note_members(array, components, nullptr, 0) < 0) {
		record_failed(call.md);
		return MD_REFUSED;
	}
	char text[16];
	attribute_word(array, "raid_disks", text, sizeof text);
	int raid_disks = 0;
	sscanf(text, "%d", &raid_disks);
	bool slot_used[RECORD_SLOTS] = {};
	for (int i = 0; i < count; i++) {
		if (has_state(members[i], "faulty")) {
			// Failed and marked: it leaves, so that its slot takes the new one.
			remove_failed(array, members[i].name);
		} else if (members[i].slot >= 0 && members[i].slot < RECORD_SLOTS) {
			slot_used[members[i].slot] = true;
		}
	}
	int slot = 0;
	while (slot < raid_disks && slot < RECORD_SLOTS && slot_used[slot])
		slot++;
	if (slot >= raid_disks || slot >= RECORD_SLOTS) {
		fprintf(stderr, "%s: not registered, %s has no failed or empty slot\n", call.component, call.md);
		return MD_REFUSED;
	}
	char name[16];
	array_name(array, name);
	array_record r;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(call.md);
		return MD_REFUSED;
	}
	// Marked before it joins: it holds nothing of the array yet.
	record_mark(r, call.component, STALE_REBUILDING, now());
	int written = record_write(r);
	record_end();
	if (written != 0) {
		record_failed(call.md);
		return MD_REFUSED;
	}
	char number[32];
	snprintf(number, sizeof number, "%u:%u", major(dev), minor(dev));
	if (md_write_attribute(array, "new_dev", number) != 0)
		return MD_FAILED;
	if (start_recovery(array) != 0) {
		fprintf(stderr, "%s: the rebuild did not start: %s\n", call.md, strerror(errno));
		return MD_REFUSED;
	}
	// The driver gives the spare its slot in the background; until then the
	// array does not run with it, as a start from the table wants to see.
	for (int tries = 1; slot_of_member(array, dev) == -1 && tries < SETTLE_TRIES; tries++)
		settle_pause();
	fprintf(stderr, "%s: rebuilding %s in slot %d\n", call.md, call.component, slot);
	int listed = 0;
	while (components != nullptr && components[listed] != nullptr)
		listed++;
	if (slot < listed && md_device_of(components[slot]) != dev)
		print_new_line(call.md, components, call.members != nullptr ? 0 : pers, slot, call.component);
	return MD_DONE;
}

md_result take_out(dev_t array, const md_call &call)
{
	md_member members[RECORD_SLOTS + 8];
	int count = md_members(array, members, RECORD_SLOTS + 8);
	if (count < 0)
		return MD_FAILED;
	const md_member *m = nullptr;
	for (int i = 0; i < count; i++)
		if (members[i].dev == static_cast<dev_t>(call.arg))
			m = &members[i];
	if (m == nullptr) {
		fprintf(stderr, "%s: not taken out, it is no member of %s\n", call.component, call.md);
		return MD_REFUSED;
	}
	if (!redundant_level(array)) {
		fprintf(stderr, "%s: not taken out, %s has no redundancy\n", call.component, call.md);
		return MD_REFUSED;
	}
	char name[16];
	array_name(array, name);
	array_record r, before;
	if (record_begin() != 0 || record_read(name, &r, nullptr) != 0) {
		record_end();
		record_failed(call.md);
		return MD_REFUSED;
	}
	before = r;
	// Marked before it fails: from now on it is never trusted.
	record_mark(r, call.component, STALE_FAILED, now());
	md_result result = MD_DONE;
	if (record_write(r) != 0) {
		record_failed(call.md);
		result = MD_REFUSED;
	} else if (!has_state(*m, "faulty") && write_member(array, m->name, "state", "faulty") != 0) {
		// Refused (the last half in sync of a mirror): it stays, unmarked.
		int saved_errno = errno;
		record_write(before);
		errno = saved_errno;
		result = MD_FAILED;
	} else if (remove_failed(array, m->name) != 0) {
		result = MD_FAILED;
	} else {
		fprintf(stderr, "%s: %s taken out, marked out of date\n", call.md, call.component);
	}
	record_end();
	return result;
}
