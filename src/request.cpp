// SPDX-License-Identifier: GPL-2.0-or-later
// One array's requests, from the front end's md_array to the driver and
// back: the registers of its components and its start, a start, a stop, a
// member taken out; its array device opened, or first created. Each
// request goes out the register-then-start way first; an md array whose
// driver refuses it with ENOTTY goes over to the driver's current interface
// for the rest of the run. Arrays there have no superblock, as the table
// describes them: a register adds the component to the array in its slot,
// a start gives the array its level, chunk size, layout and member count in
// sysfs and runs it, a stop stops it. What the record of out-of-date
// members means for raid1 and raid5 is in mdredundancy.cpp. Every failure
// is reported where it happens, and each function returns the number of
// failures it reported.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

static_assert(SLOTS == MD_SB_DISKS);

int refused(const char *subject)
{
	int saved_errno = errno;
	perror(subject);
	errno = saved_errno;
	return 1;
}

bool missing_component(const char *path)
{
	struct stat st;
	if (strcmp(path, MISSING_WORD) == 0)
		return true;
	if (device_stat(path, &st) != 0)
		return errno == ENOENT || errno == ENOTDIR;
	int fd = open_nonblocking(path);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	return errno == ENXIO || errno == ENODEV || errno == ENOMEDIUM || errno == ENOENT;
}

// ---------------------------------------------------------------------------
// The array device, created where the md driver has none for a register:
// the tool asks the driver for /dev/mdN by name (loading the driver first
// where it is not loaded) instead of relying on an open of the node to
// create it, and sees that the path it was given is that array's node.

// Block major of the md driver's arrays; their minor is the array number.
constexpr unsigned MD_ARRAY_MAJOR = 9;
// The largest minor the kernel gives an array.
constexpr long MAX_ARRAY_NUMBER = (1L << 20) - 1;
// How long the kernel's device file system may take to show a new node.
constexpr long NODE_WAIT_MS = 3000;
constexpr long NODE_POLL_MS = 10;
// How often a register tries to have its array device /dev/mdN, and how
// long it waits between tries: an array stopped just before goes away in
// the background, on a loaded machine slowly.
constexpr int OPEN_ATTEMPTS = 30;
constexpr long OPEN_PAUSE_NS = 100'000'000;

constexpr char ARRAY_PREFIX[] = "/dev/md";

long named_array(const char *path)
{
	if (strncmp(path, ARRAY_PREFIX, sizeof ARRAY_PREFIX - 1) != 0)
		return -1;
	const char *digits = path + sizeof ARRAY_PREFIX - 1;
	if (*digits == '\0')
		return -1;
	long number = 0;
	for (const char *p = digits; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		number = number * 10 + (*p - '0');
		if (number > MAX_ARRAY_NUMBER)
			return -1;
	}
	return number;
}

long array_to_create(const char *path)
{
	long n = named_array(path);
	if (n < 0 || !md_has_arrays())
		return -1;
	struct stat st;
	if (device_stat(path, &st) == 0) {
		// The node there says which array the path opens.
		if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != MD_ARRAY_MAJOR)
			return -1;
		n = minor(st.st_rdev);
		return md_has_array(n) ? -1 : n;
	}
	return errno == ENOENT ? n : -1;
}

// Whether path is the node of array n.
static bool is_node_of(const char *path, long n)
{
	struct stat st;
	return device_stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(MD_ARRAY_MAJOR, n);
}

// The node the kernel gives array n: /dev/mdN.
static void canonical_node(long n, char (&path)[32])
{
	snprintf(path, sizeof path, "%s%ld", ARRAY_PREFIX, n);
}

// What became of the node of a new array.
enum node_outcome { NODE_THERE, NODE_FAILED, ARRAY_GONE };

// Waits until the kernel's device file system shows the node of array n at
// path, at most NODE_WAIT_MS, or until the array goes: an array another run
// stopped just before may still be going when it is asked for again.
static node_outcome node_appeared(const char *path, long n)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (is_node_of(path, n))
			return NODE_THERE;
		if (!md_has_array(n))
			return ARRAY_GONE;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (elapsed_ms >= NODE_WAIT_MS)
			return NODE_FAILED;
		struct timespec pause = {0, NODE_POLL_MS * 1000000};
		nanosleep(&pause, nullptr);
	}
}

// Makes sure path is the node of array n: the kernel makes /dev/mdN itself;
// a path it does not name so (/dev/md010 for md10) gets a node of its own,
// noted in *made. A failure is reported.
static node_outcome make_node(const char *path, long n, bool *made)
{
	*made = false;
	char canonical[32];
	canonical_node(n, canonical);
	if (strcmp(path, canonical) == 0) {
		node_outcome outcome = node_appeared(path, n);
		if (outcome == NODE_FAILED)
			fprintf(stderr, "%s: the array was created, but its node did not appear\n", path);
		return outcome;
	}
	if (md_make_node(path, n) == 0) {
		*made = true;
		return NODE_THERE;
	}
	if (errno == EEXIST && is_node_of(path, n))
		return NODE_THERE;
	perror(path);
	return NODE_FAILED;
}

// Creates array a.create where the md driver has none and makes a.path its
// node. Returns 0; 1 where the array went away meanwhile, to be asked for
// again; or -1 after reporting why it cannot be had.
static int create_array(md_array &a)
{
	const long n = a.create;
	bool made_node;
	a.created = false;
	if (!md_has_array(n)) {
		if (!load_md_driver()) {
			fprintf(stderr, "%s: the md driver cannot be loaded\n", a.path);
			return -1;
		}
		if (md_new_array(n) == 0)
			a.created = true;
		else if (errno != EEXIST) { // EEXIST: another process made it, or it still goes away
			fprintf(stderr, "%s: cannot create the array: %s\n", a.path, strerror(errno));
			return -1;
		}
	}
	node_outcome outcome = make_node(a.path, n, &made_node);
	if (outcome != NODE_THERE) {
		if (a.created)
			md_clear_array(n);
		a.created = false;
		return outcome == ARRAY_GONE ? 1 : -1;
	}
	// A path too long to note stays: the table's paths are shorter.
	snprintf(a.created_node, sizeof a.created_node, "%s",
		 a.created && made_node && strlen(a.path) < sizeof a.created_node ? a.path : "");
	return 0;
}

// For a register that got no member: where this run created the array,
// clears it, so that the md driver drops it and its node once the run
// closes it, and removes a node the run made for it. Leaves errno as it was.
static void remove_created_array(md_array &a)
{
	if (!a.created)
		return;
	int saved_errno = errno;
	md_clear_array(a.create);
	if (a.created_node[0] != '\0')
		md_remove_node(a.created_node);
	a.created = false;
	errno = saved_errno;
}

// After a stop: removes the node at a.path where it is one the tool makes,
// a /dev/mdN path the kernel names otherwise (/dev/md010 for md10), since
// the kernel removes its own. Leaves errno as it was.
static void remove_made_node(const md_array &a)
{
	long n = named_array(a.path);
	char canonical[32];
	canonical_node(n, canonical);
	if (n < 0 || major(a.dev) != MD_ARRAY_MAJOR || static_cast<long>(minor(a.dev)) != n ||
	    strcmp(a.path, canonical) == 0 || !is_node_of(a.path, n))
		return;
	int saved_errno = errno;
	md_remove_node(a.path);
	errno = saved_errno;
}

int array_open(md_array &a, bool for_register)
{
	if (a.fd >= 0)
		return 0;
	// An array that goes away between the look at it and the open (another
	// run stopped it, or cleared what it had made) is created again.
	for (int attempt = 1;; attempt++) {
		int creation = for_register && a.create >= 0 ? create_array(a) : 0;
		if (creation < 0)
			return -1;
		a.fd = creation == 0 ? open_nonblocking(a.path) : -1;
		if (a.fd >= 0)
			return 0;
		int open_errno = creation == 0 ? errno : ENXIO;
		if (!for_register || (open_errno != ENXIO && open_errno != ENODEV) || named_array(a.path) < 0 ||
		    attempt == OPEN_ATTEMPTS) {
			errno = open_errno;
			perror(a.path);
			return -1;
		}
		struct timespec pause = {0, OPEN_PAUSE_NS};
		nanosleep(&pause, nullptr);
		a.create = array_to_create(a.path);
	}
}

void array_close(md_array &a)
{
	if (a.fd >= 0)
		close(a.fd);
	a.fd = -1;
}

// ---------------------------------------------------------------------------
// The current interface.

// State bits of a member that belongs to the array and holds good data.
constexpr int ACTIVE_MEMBER = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
// The driver computes with the chunk size in bytes in an int: 1 GiB at most.
constexpr int MAX_FACTOR = 18;

// The members of the array on fd: by_slot[s] is the member in slot s, or 0;
// bit s of taken is set when slot s or member number s is in use. Members
// outside the slots (spares) are left out. Returns 0 or -1 with errno set.
static int scan_members(int fd, int nr_disks, dev_t (&by_slot)[SLOTS], uint32_t *taken)
{
	std::fill(std::begin(by_slot), std::end(by_slot), 0);
	*taken = 0;
	for (int number = 0, found = 0; number < SLOTS && found < nr_disks; number++) {
		mdu_disk_info_t disk{};
		disk.number = number;
		if (md_ioctl_info(fd, GET_DISK_INFO, &disk) != 0)
			return -1;
		if (disk.major == 0 && disk.minor == 0)
			continue;
		found++;
		*taken |= 1u << number;
		if (disk.raid_disk >= 0 && disk.raid_disk < SLOTS) {
			by_slot[disk.raid_disk] = makedev(disk.major, disk.minor);
			*taken |= 1u << disk.raid_disk;
		}
	}
	return 0;
}

// The number of slots up to the highest member.
static int used_slots(const dev_t (&by_slot)[SLOTS])
{
	int slots = 0;
	for (int slot = 0; slot < SLOTS; slot++)
		if (by_slot[slot] != 0)
			slots = slot + 1;
	return slots;
}

// Whether the members in their slots are the components of a table entry,
// in the entry's order; with allow_empty a slot may have no member.
static bool members_match(const dev_t (&by_slot)[SLOTS], char *const *components, bool allow_empty = false)
{
	int i = 0;
	for (; components[i] != nullptr; i++) {
		if (by_slot[i] == 0 ? !allow_empty : md_device_of(components[i]) != by_slot[i])
			return false;
	}
	return allow_empty ? i >= used_slots(by_slot) : i == used_slots(by_slot);
}

// The number of a's components, 0 for none.
static int component_count(const md_array &a)
{
	int count = 0;
	while (a.components != nullptr && a.components[count] != nullptr)
		count++;
	return count;
}

// Describes a geometry: the level, and for striped levels the chunk size
// and the layout.
static void describe(const char *level, unsigned long long chunk_bytes, int layout, char (&text)[128])
{
	const personality *p = personality_of_level(level);
	if (p != nullptr && p->striped_by_chunk && p->code != LINEAR)
		snprintf(text, sizeof text, "%s with %lluk chunks, layout %d", level, chunk_bytes / 1024, layout);
	else
		snprintf(text, sizeof text, "%s", level[0] != '\0' ? level : "no level");
}

// Whether the running array has the level, chunk size and layout of a's
// personality word; where it has not, says what runs and what the table
// says.
static bool geometry_as_listed(const md_array &a)
{
	const personality *p = personality_of_word(a.word);
	if (p == nullptr)
		return true;
	char level[32], chunk[32], layout[32];
	array_word(a.dev, "level", level, sizeof level);
	array_word(a.dev, "chunk_size", chunk, sizeof chunk);
	array_word(a.dev, "layout", layout, sizeof layout);
	char runs[128], listed[128];
	describe(level, strtoull(chunk, nullptr, 10), atoi(layout), runs);
	describe(p->level, 4096ULL << (a.word & 0xff), p->layout, listed);
	if (strcmp(runs, listed) == 0)
		return true;
	fprintf(stderr, "%s: runs as %s, the table says %s\n", a.path, runs, listed);
	return false;
}

// Whether the array runs already with the components of its table entry in
// its slots and nothing else.
static bool runs_as_listed(const md_array &a, const mdu_array_info_t &info)
{
	dev_t by_slot[SLOTS];
	uint32_t taken;
	return array_runs(a.dev) && scan_members(a.fd, info.nr_disks, by_slot, &taken) == 0 &&
	       info.nr_disks == info.raid_disks && members_match(by_slot, a.components);
}

// Notes the slots of the array that are free at the first register of the
// run.
static int note_free_slots(md_array &a, int nr_disks)
{
	register_slots &s = a.slots;
	std::fill(std::begin(s.held), std::end(s.held), 0);
	s.taken = 0;
	if (nr_disks > 0 && scan_members(a.fd, nr_disks, s.held, &s.taken) != 0)
		return -1;
	s.noted = true;
	s.free_count = 0;
	for (int slot = 0; slot < SLOTS; slot++)
		if (!(s.taken & 1u << slot))
			s.free_slot[s.free_count++] = static_cast<int8_t>(slot);
	return 0;
}

// The slot and member number a register gives the index-th component: a
// table entry's k-th component belongs in slot k; a command line's goes to
// the k-th slot free at the first register of the run. Returns 0, with
// *there set for a component in its slot already, or 1 after a report.
static int slot_of(const md_array &a, int index, dev_t dev, int *slot, int *number, bool *there)
{
	const register_slots &s = a.slots;
	const char *component = a.components[index];
	*there = false;
	if (a.source == COMPONENTS_GIVEN) {
		if (index >= s.free_count) {
			fprintf(stderr, "%s: not registered, %s has no free member slot\n", component, a.path);
			return 1;
		}
		*slot = *number = s.free_slot[index];
		return 0;
	}
	*slot = index;
	if (s.held[*slot] == dev) {
		*there = true;
		return 0;
	}
	if (s.held[*slot] != 0) {
		fprintf(stderr, "%s: not registered, slot %d of %s holds another member\n", component, *slot, a.path);
		return 1;
	}
	*number = *slot;
	for (int n = 0; n < SLOTS && (s.taken & 1u << *number); n++)
		*number = n;
	return 0;
}

// Adds the index-th component, device dev, to the array in the slot its
// position gives; an array that has nothing yet is first set up without a
// superblock. Where the member is refused, an array set up here is cleared
// again. A running raid1 or raid5 takes the component as a replacement.
static int add_member(md_array &a, int index, dev_t dev)
{
	const char *component = a.components[index];
	mdu_array_info_t info{};
	bool set_up_here = false;
	if (md_ioctl_info(a.fd, GET_ARRAY_INFO, &info) != 0) {
		if (errno != ENODEV)
			return refused(component);
		info.major_version = MD_MAJOR_VERSION;
		info.minor_version = MD_MINOR_VERSION;
		info.level = LEVEL_NONE;
		info.raid_disks = SLOTS;
		info.not_persistent = 1;
		if (md_ioctl_info(a.fd, SET_ARRAY_INFO, &info) != 0)
			return refused(component);
		info.nr_disks = 0;
		set_up_here = true;
		a.slots.set_up_in_run = true;
	}
	if (!set_up_here && index == 0 && a.source == COMPONENTS_LISTED && runs_as_listed(a, info)) {
		a.found_as_listed = true;
		return geometry_as_listed(a) ? 0 : 1;
	}
	if (!set_up_here && array_runs(a.dev)) {
		const personality *p = array_personality(a.dev);
		if (p != nullptr && p->redundant)
			return add_to_running(a, index, dev);
	}
	if (!a.slots.noted && note_free_slots(a, info.nr_disks) != 0)
		return refused(component);
	int slot = 0, number = 0;
	bool there;
	int failed = slot_of(a, index, dev, &slot, &number, &there);
	if (there)
		return 0;
	if (failed == 0) {
		mdu_disk_info_t member{};
		member.number = number;
		member.raid_disk = slot;
		member.major = static_cast<int>(major(dev));
		member.minor = static_cast<int>(minor(dev));
		member.state = ACTIVE_MEMBER;
		if (md_ioctl_info(a.fd, ADD_NEW_DISK, &member) == 0) {
			a.slots.added[a.slots.added_count++] = dev;
			a.slots.taken |= 1u << number | 1u << slot;
			return 0;
		}
		failed = refused(component);
	}
	if (set_up_here) {
		int saved_errno = errno;
		md_write_attribute(a.dev, "array_state", "clear");
		errno = saved_errno;
	}
	return failed;
}

// After a start that did not happen: takes the members this run registered
// out of the inactive array again, or clears an array the run set up, so
// that the array is as the run found it. Nothing on the legacy interface,
// which can be asked nothing. Leaves errno as it was.
static void undo_registers(md_array &a)
{
	if (a.interface != CURRENT_INTERFACE || a.slots.added_count == 0)
		return;
	int saved_errno = errno;
	char state[32];
	if (array_word(a.dev, "array_state", state, sizeof state) == 0 && strcmp(state, "inactive") == 0) {
		if (a.slots.set_up_in_run) {
			md_write_attribute(a.dev, "array_state", "clear");
		} else {
			md_member members[SLOTS + 8];
			int count = md_members(a.dev, members, SLOTS + 8);
			for (int i = 0; i < count; i++)
				for (int k = 0; k < a.slots.added_count; k++)
					if (members[i].dev == a.slots.added[k]) {
						write_member(a.dev, members[i].name, "slot", "none");
						write_member(a.dev, members[i].name, "state", "remove");
					}
		}
	}
	a.slots.added_count = 0;
	errno = saved_errno;
}

// What a start changes in sysfs, with the text each attribute had before.
struct attribute_change {
	const char *name;
	char value[32];
	char old[32];
};

// Puts back the old texts of the first count changes, last first. An empty
// level reads back as nothing but is written as a lone newline.
static void restore(dev_t array, const attribute_change *changes, int count)
{
	int saved_errno = errno;
	while (count-- > 0)
		md_write_attribute(array, changes[count].name, changes[count].old[0] ? changes[count].old : "\n");
	errno = saved_errno;
}

// Whether a start may leave slots of the array empty: a raid1 or raid5 that
// was asked to start degraded, or whose command line names an empty slot.
static bool may_leave_slots_empty(const md_array &a, const personality &p)
{
	if (!p.redundant)
		return false;
	for (int i = 0; a.source == COMPONENTS_GIVEN && a.components != nullptr && a.components[i] != nullptr; i++)
		if (strcmp(a.components[i], MISSING_WORD) == 0)
			return true;
	return a.degraded;
}

// Whether the members of the inactive array must not be started with the
// personality p and the chunk of the word: 1 after a report of its own or
// of the driver call that failed, or 0 with by_slot holding the members
// and *members the slots up to the highest member.
static int check_members(const md_array &a, const personality &p, int nr_disks, dev_t (&by_slot)[SLOTS], int *members)
{
	uint32_t taken;
	if (scan_members(a.fd, nr_disks, by_slot, &taken) != 0)
		return refused(a.path);
	int slots = used_slots(by_slot);
	// Components of the command line beyond the highest member are missing.
	int named = a.source == COMPONENTS_GIVEN ? component_count(a) : 0;
	int listed = a.source == COMPONENTS_LISTED ? component_count(a) : 0;
	bool may_leave_empty = may_leave_slots_empty(a, p);
	int wanted = listed > named ? listed : named;
	for (int slot = 0; a.degraded && !p.redundant && slot < wanted && slot < SLOTS; slot++)
		if (by_slot[slot] == 0) {
			fprintf(stderr, "%s: not started, %s does not start with a member missing\n", a.path, p.level);
			return 1;
		}
	int checked = named > slots && !p.redundant ? named : slots;
	for (int slot = 0; slot < checked; slot++)
		if (by_slot[slot] == 0 && !may_leave_empty) {
			fprintf(stderr, "%s: not started, a member slot is empty\n", a.path);
			return 1;
		}
	if (a.source == COMPONENTS_LISTED && !members_match(by_slot, a.components, may_leave_empty)) {
		fprintf(stderr, "%s: not started, its members differ from the table\n", a.path);
		return 1;
	}
	unsigned long long chunk_sectors = 8ULL << (a.word & 0xff);
	for (int slot = 0; p.striped_by_chunk && slot < slots; slot++)
		if (by_slot[slot] != 0 && md_device_sectors(by_slot[slot]) < chunk_sectors) {
			fprintf(stderr, "%s: not started, its chunk is larger than its smallest member\n", a.path);
			return 1;
		}
	*members = slots;
	return 0;
}

// Puts the members a start left out back into their slots of the inactive
// array, as the start found them.
static void put_back(const md_array &a, const redundant_start &plan)
{
	int saved_errno = errno;
	for (int k = 0; k < plan.left_out; k++) {
		mdu_disk_info_t member{};
		member.number = plan.left_slot[k];
		member.raid_disk = plan.left_slot[k];
		member.major = static_cast<int>(major(plan.left_dev[k]));
		member.minor = static_cast<int>(minor(plan.left_dev[k]));
		member.state = ACTIVE_MEMBER;
		md_ioctl_info(a.fd, ADD_NEW_DISK, &member);
	}
	errno = saved_errno;
}

// A start of an array in state, which is not inactive: with nothing set up
// the driver answers it; one that runs with its table entry's members is
// started.
static int start_not_inactive(const md_array &a, const char *state)
{
	mdu_array_info_t running{};
	dev_t by_slot[SLOTS];
	uint32_t taken;
	if (a.source == COMPONENTS_LISTED && strcmp(state, "clear") != 0 &&
	    md_ioctl_info(a.fd, GET_ARRAY_INFO, &running) == 0 &&
	    scan_members(a.fd, running.nr_disks, by_slot, &taken) == 0 && members_match(by_slot, a.components))
		return geometry_as_listed(a) ? 0 : 1;
	return md_ioctl(a.fd, RUN_ARRAY, 0) == 0 ? 0 : refused(a.path);
}

// Gives the inactive array the level, chunk size, layout and member count
// of the personality p and runs it; for raid1 and raid5 as plan says.
// Whatever it changed is put back when the start fails.
static int run_with_geometry(const md_array &a, const personality &p, int members, redundant_start &plan)
{
	const int factor = a.word & 0xff;
	attribute_change changes[5] = {{"level", {}, {}},
				       {"chunk_size", {}, {}},
				       {"layout", {}, {}},
				       {"raid_disks", {}, {}},
				       {"resync_start", {}, {}}};
	snprintf(changes[0].value, sizeof changes[0].value, "%s", p.level);
	snprintf(changes[1].value, sizeof changes[1].value, "%llu", 4096ULL << factor);
	snprintf(changes[2].value, sizeof changes[2].value, "%d", p.layout);
	snprintf(changes[3].value, sizeof changes[3].value, "%d", members);
	int count = 4;
	// A degraded raid5 starts clean: the kernel cannot resynchronise it.
	const char *resync_start = p.redundant && plan.clean ? "none" : p.resync_start;
	if (resync_start != nullptr)
		snprintf(changes[count++].value, sizeof changes[4].value, "%s", resync_start);

	if (p.redundant) {
		if (note_redundant_start(a, plan) != 0)
			return 1;
		if (leave_out_stale(a.dev, plan) != 0) {
			put_back(a, plan);
			unnote_redundant_start(plan);
			return refused(a.path);
		}
	}
	int done = 0;
	while (done < count &&
	       md_read_attribute(a.dev, changes[done].name, changes[done].old, sizeof changes[done].old) == 0 &&
	       md_write_attribute(a.dev, changes[done].name, changes[done].value) == 0)
		done++;
	if (done == count && md_ioctl(a.fd, RUN_ARRAY, 0) == 0)
		return p.redundant && finish_redundant_start(a, plan) != 0 ? 1 : 0;
	restore(a.dev, changes, done);
	if (p.redundant) {
		put_back(a, plan);
		unnote_redundant_start(plan);
	}
	int saved_errno = errno;
	if (saved_errno == EINVAL && !md_kernel_has_level(p.level)) {
		fprintf(stderr, "%s: not started, the running kernel lacks the %s personality\n", a.path, p.level);
		return 1;
	}
	errno = saved_errno;
	return refused(a.path);
}

// Starts the inactive array with the level and chunk size of its
// personality word and exactly the members in its slots, where they may.
static int start_current(const md_array &a)
{
	char state[32];
	if (array_word(a.dev, "array_state", state, sizeof state) != 0)
		return refused(a.path);
	if (strcmp(state, "inactive") != 0)
		return start_not_inactive(a, state);
	mdu_array_info_t info{};
	if (md_ioctl_info(a.fd, GET_ARRAY_INFO, &info) != 0)
		return refused(a.path);
	if (info.nr_disks == 0)
		return md_ioctl(a.fd, RUN_ARRAY, 0) == 0 ? 0 : refused(a.path);

	const personality *p = personality_of_word(a.word);
	int factor = a.word & 0xff;
	if (p == nullptr) {
		fprintf(stderr, "%s: not started, no personality given\n", a.path);
		return 1;
	}
	if (factor > MAX_FACTOR) {
		errno = ERANGE;
		return refused(a.path);
	}
	int members;
	dev_t by_slot[SLOTS];
	if (check_members(a, *p, info.nr_disks, by_slot, &members) != 0)
		return 1;
	redundant_start plan{};
	if (p->redundant) {
		if (plan_redundant_start(a, *p, by_slot, members, &plan) != 0)
			return 1;
		members = plan.slots;
	}
	if (members < p->least_members) {
		fprintf(stderr, "%s: not started, %s needs at least %d members\n", a.path, p->level, p->least_members);
		return 1;
	}
	return run_with_geometry(a, *p, members, plan);
}

// Stops the array, noting the members of a running raid1 or raid5 first and
// whether the stop was clean after.
static int stop_current(md_array &a)
{
	const personality *p = array_runs(a.dev) ? array_personality(a.dev) : nullptr;
	bool noted = p != nullptr && p->redundant;
	bool clean = false;
	int failed = noted ? note_stop(a, &clean) : 0;
	if (md_ioctl(a.fd, STOP_ARRAY, 0) != 0)
		return refused(a.path);
	remove_made_node(a);
	if (noted && note_stopped(a, clean) != 0)
		failed = 1;
	return failed;
}

// ---------------------------------------------------------------------------
// The requests.

// Sends a register-then-start request. Returns 0 when the driver took it,
// -1 with errno set when it refused it, 1 when it refused it with ENOTTY on
// an md array, which from now on is on the current interface.
static int legacy_request(md_array &a, unsigned long request, uint32_t arg)
{
	// The request argument is an int: pass it zero-extended, never with
	// stray upper bits.
	if (md_ioctl(a.fd, request, arg) == 0)
		return 0;
	if (errno != ENOTTY)
		return -1;
	dev_t dev = md_block_device(a.fd);
	if (!md_is_array(dev)) {
		errno = ENOTTY;
		return -1;
	}
	a.interface = CURRENT_INTERFACE;
	a.dev = dev;
	return 1;
}

// Registers the index-th component with the array.
static int register_component(md_array &a, int index)
{
	const char *component = a.components[index];
	struct stat st;
	if (device_stat(component, &st) != 0)
		return refused(component);
	const dev_t dev = static_cast<uint32_t>(st.st_rdev);
	// Floppies (block major FLOPPY_MAJOR, 2) the driver cannot use.
	if (dev >> 8 == FLOPPY_MAJOR)
		fprintf(stderr, "%s : warning, md cannot use floppies\n", component);
	if (a.interface == LEGACY_INTERFACE) {
		int sent = legacy_request(a, REGISTER_DEV, static_cast<uint32_t>(dev));
		if (sent <= 0)
			return sent == 0 ? 0 : refused(component);
		// The registers and the start of one array are one step: a run
		// that comes at the same time waits, then finds what this one left.
		md_lock(a.fd);
	}
	return add_member(a, index, dev);
}

int array_register(md_array &a, bool run)
{
	int failed = 0, count = 0, missing = 0;
	for (; a.components[count] != nullptr; count++) {
		const char *component = a.components[count];
		bool word = a.source == COMPONENTS_GIVEN && strcmp(component, MISSING_WORD) == 0;
		if (word || (a.degraded && missing_component(component))) {
			missing++;
			continue;
		}
		failed += register_component(a, count);
		// Running with the entry's members already: nothing more to do.
		if (a.found_as_listed)
			return failed;
	}
	if (failed + missing == count)
		remove_created_array(a);
	if (!run)
		return failed;
	int not_started;
	if (failed) {
		fprintf(stderr, "%s: not started, a component was not registered\n", a.path);
		not_started = failed + 1;
	} else if (missing && a.interface != CURRENT_INTERFACE) {
		fprintf(stderr, "%s: not started, a degraded start needs the current md interface\n", a.path);
		not_started = 1;
	} else {
		not_started = array_start(a);
	}
	// A run that does not start its array leaves it as it found it, so that
	// the same command, once its cause is mended, works again.
	if (not_started) {
		undo_registers(a);
		remove_created_array(a);
	}
	return not_started;
}

int array_start(md_array &a)
{
	if (a.interface == LEGACY_INTERFACE) {
		int sent = legacy_request(a, START_MD, static_cast<uint32_t>(a.word));
		if (sent <= 0)
			return sent == 0 ? 0 : refused(a.path);
	}
	return start_current(a);
}

int array_stop(md_array &a)
{
	if (a.interface == LEGACY_INTERFACE) {
		int sent = legacy_request(a, STOP_MD, 0);
		if (sent <= 0)
			return sent == 0 ? 0 : refused(a.path);
	}
	return stop_current(a);
}

int array_take_out(md_array &a, const char *component)
{
	struct stat st;
	if (device_stat(component, &st) != 0)
		return refused(component);
	if (a.interface == LEGACY_INTERFACE) {
		dev_t dev = md_block_device(a.fd);
		if (!md_is_array(dev)) {
			fprintf(stderr, "%s: taking a member out needs the current md interface\n", a.path);
			return 1;
		}
		a.interface = CURRENT_INTERFACE;
		a.dev = dev;
	}
	return take_out(a, component, static_cast<uint32_t>(st.st_rdev));
}
