// SPDX-License-Identifier: GPL-2.0-or-later
// A request's whole way, from the command to the driver and back: the
// registers of an array's components and its start, a start, a stop, a
// member taken out; the array device opened, or first created; and each
// request on either interface of the md driver. Each goes out the
// register-then-start way first; an md array whose driver refuses it with
// ENOTTY goes over to the driver's current interface for the rest of the
// run. Arrays there have no superblock, as the table describes them: a
// register adds the component to the array in its slot, a start gives the
// array its level, chunk size, layout and member count in sysfs and runs
// it, a stop stops it. The kernel is reached through kernel.cpp alone; what
// the record of out-of-date members means for raid1 and raid5 is in
// mdredundancy.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// ---------------------------------------------------------------------------
// The commands' requests, each reported where it fails.

// Reports a request the driver refused, on its subject, with the error
// number the call set; errno survives the report. Every other result was
// reported where it came about, or is no failure.
static md_result reported(md_result result, const char *subject)
{
	if (result != MD_FAILED)
		return result;
	int saved_errno = errno;
	perror(subject);
	errno = saved_errno;
	return MD_REFUSED;
}

int failures(md_result result)
{
	return result == MD_DONE || result == MD_AS_LISTED ? 0 : 1;
}

// The device number of a component, or MD_FAILED with errno set where it
// cannot be examined.
static md_result component_device(const char *dev, uint32_t *devno)
{
	struct stat st;
	if (device_stat(dev, &st) != 0)
		return MD_FAILED;
	*devno = static_cast<uint32_t>(st.st_rdev);
	return MD_DONE;
}

// Registers the component dev with the array md on fd, given as the
// position-th component for it; entry holds the components of its table
// entry, whose personality word is pers, or null.
static md_result do_volbind(int fd, const char *md, const char *dev, int position, char *const *entry,
			    char *const *given, int pers)
{
	uint32_t devno;
	if (component_device(dev, &devno) != MD_DONE)
		return reported(MD_FAILED, dev);
	// Floppies (block major FLOPPY_MAJOR, 2) the driver cannot use.
	if (devno >> 8 == FLOPPY_MAJOR)
		fprintf(stderr, "%s : warning, md cannot use floppies\n", dev);
	return reported(md_request(fd, {.request = REGISTER_DEV,
					.arg = devno,
					.md = md,
					.component = dev,
					.position = position,
					.members = entry,
					.given = given,
					.table_word = pers}),
			dev);
}

md_result do_mdstart(int fd, const char *dev, int pers, char *const *members, char *const *given, int degraded)
{
	return reported(md_request(fd, {.request = START_MD,
					.arg = static_cast<uint32_t>(pers),
					.md = dev,
					.members = members,
					.given = given,
					.degraded = degraded}),
			dev);
}

md_result do_volhalt(int fd, const char *dev, char *const *members)
{
	return reported(md_request(fd, {.request = STOP_MD, .arg = 0, .md = dev, .members = members}), dev);
}

md_result take_member_out(int fd, const char *md, const char *dev)
{
	uint32_t devno;
	if (component_device(dev, &devno) != MD_DONE)
		return reported(MD_FAILED, dev);
	return reported(md_request(fd, {.request = TAKE_OUT, .arg = devno, .md = md, .component = dev}), dev);
}

// Whether a component is missing: its path names no device, or none that
// is there. A degraded start goes on without it.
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

// Registers the components with the array md on fd, in order, and with run
// starts it; but an array started without one of its members would map the
// data to the wrong places, so a component not registered stops the start.
// With from_table the components are a table entry's, which the members of
// a start must be; an array that runs with them already is left as it is.
// n is the number of the array the run may have created for md, or -1:
// where none of its components was registered, a created array goes again.
// Returns the number of failures.
// A degraded start (degraded set, or the word for an empty slot on the
// command line) leaves the slots of missing components empty.
int assemble(int fd, const char *md, char *const *components, int run, int pers, bool from_table, long n, int degraded)
{
	char *const *entry = from_table ? components : nullptr;
	char *const *given = from_table ? nullptr : components;
	int failed = 0, count = 0, missing = 0;
	for (; components[count] != nullptr; count++) {
		bool word = !from_table && strcmp(components[count], MISSING_WORD) == 0;
		if (word || (degraded && missing_component(components[count]))) {
			missing++;
			continue;
		}
		md_result result = do_volbind(fd, md, components[count], count, entry, given, pers);
		if (result == MD_AS_LISTED || result == MD_OTHERWISE)
			return failures(result);
		failed += failures(result);
	}
	if (failed + missing == count)
		remove_created_array(n);
	if (!run)
		return failed;
	int refused = 0;
	if (failed) {
		fprintf(stderr, "%s: not started, a component was not registered\n", md);
		refused = failed + 1;
	} else if (missing && !md_uses_current(fd)) {
		fprintf(stderr, "%s: not started, a degraded start needs the current md interface\n", md);
		refused = 1;
	} else {
		refused = failures(do_mdstart(fd, md, pers, entry, given, degraded));
	}
	// A run that does not start its array leaves it as it found it, so
	// that the same command, once its cause is mended, works again.
	if (refused) {
		md_undo_registers(fd);
		remove_created_array(n);
	}
	return refused;
}

// How often a register tries to have its array device /dev/mdN, and how
// long it waits between tries: an array stopped just before goes away in
// the background, on a loaded machine slowly.
constexpr int OPEN_ATTEMPTS = 30;
constexpr long OPEN_PAUSE_NS = 100'000'000;

// Opens the array device md of a register, first creating array *n where it
// is not -1. An array that goes away between the look at it and the open
// (another run stopped it, or cleared what it had made) is created again.
// An array device that cannot be had ends the program.
int open_for_register(const char *md, long *n)
{
	for (int attempt = 1;; attempt++) {
		if (*n >= 0 && create_array(md, *n) != 0)
			exit(1);
		int fd = open_nonblocking(md);
		if (fd >= 0)
			return fd;
		int open_errno = errno;
		if ((open_errno != ENXIO && open_errno != ENODEV) || named_array(md) < 0 || attempt == OPEN_ATTEMPTS) {
			errno = open_errno;
			perror(md);
			exit(1);
		}
		struct timespec pause = {0, OPEN_PAUSE_NS};
		nanosleep(&pause, nullptr);
		*n = array_to_create(md);
	}
}

// ---------------------------------------------------------------------------
// The array device of a register, created where the md driver has none:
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

// The array the last create_array of the run created, and the node it made
// for it; -1 and empty when it created none.
static long created_array = -1;
static char created_node[TOKEN_SIZE];

void remove_created_array(long n)
{
	if (n < 0 || n != created_array)
		return;
	int saved_errno = errno;
	md_clear_array(n);
	if (created_node[0] != '\0')
		md_remove_node(created_node);
	created_array = -1;
	errno = saved_errno;
}

// Whether path is the node of array n.
static bool is_node_of(const char *path, long n)
{
	struct stat st;
	return device_stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(MD_ARRAY_MAJOR, n);
}

void remove_made_node(const char *path, dev_t array)
{
	long n = named_array(path);
	char canonical[32];
	snprintf(canonical, sizeof canonical, "%s%ld", ARRAY_PREFIX, n);
	if (n < 0 || major(array) != MD_ARRAY_MAJOR || static_cast<long>(minor(array)) != n ||
	    strcmp(path, canonical) == 0 || !is_node_of(path, n))
		return;
	int saved_errno = errno;
	md_remove_node(path);
	errno = saved_errno;
}

// Waits until the kernel's device file system shows the node of array n at
// path, at most NODE_WAIT_MS. Returns whether it did.
static bool node_appeared(const char *path, long n)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (is_node_of(path, n))
			return true;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (elapsed_ms >= NODE_WAIT_MS)
			return false;
		struct timespec pause = {0, NODE_POLL_MS * 1000000};
		nanosleep(&pause, nullptr);
	}
}

// Makes sure path is the node of array n: the kernel makes /dev/mdN itself;
// a path it does not name so (/dev/md010 for md10) gets a node of its own,
// noted in *made.
static bool make_node(const char *path, long n, bool *made)
{
	*made = false;
	char canonical[32];
	snprintf(canonical, sizeof canonical, "%s%ld", ARRAY_PREFIX, n);
	if (strcmp(path, canonical) == 0) {
		if (node_appeared(path, n))
			return true;
		fprintf(stderr, "%s: the array was created, but its node did not appear\n", path);
		return false;
	}
	if (md_make_node(path, n) == 0) {
		*made = true;
		return true;
	}
	if (errno == EEXIST && is_node_of(path, n))
		return true;
	perror(path);
	return false;
}

int create_array(const char *path, long n)
{
	bool created = false, made_node;
	created_array = -1;
	if (!md_has_array(n)) {
		if (!load_md_driver()) {
			fprintf(stderr, "%s: the md driver cannot be loaded\n", path);
			return -1;
		}
		if (md_new_array(n) == 0)
			created = true;
		else if (errno != EEXIST) { // EEXIST: another process made it meanwhile
			fprintf(stderr, "%s: cannot create the array: %s\n", path, strerror(errno));
			return -1;
		}
	}
	if (!make_node(path, n, &made_node)) {
		if (created)
			md_clear_array(n);
		return -1;
	}
	if (created) {
		created_array = n;
		// A path too long to note stays: the table's paths are shorter.
		snprintf(created_node, sizeof created_node, "%s",
			 made_node && strlen(path) < sizeof created_node ? path : "");
	}
	return 0;
}

// ---------------------------------------------------------------------------
// One request, on either interface of the driver.

// State bits of a member that belongs to the array and holds good data.
constexpr int ACTIVE_MEMBER = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
// The driver computes with the chunk size in bytes in an int: 1 GiB at most.
constexpr int MAX_FACTOR = 18;
// Member slots of an array without a superblock, and its member count
// while it is assembled: the most members it can be given in order before
// its start sets the real count.
constexpr int SLOTS = MD_SB_DISKS;

// An array device that went over to the current interface in this run, and
// the member slots that were free at the first register of the run: the
// k-th component given for the array goes to the k-th of them, so that one
// refused in the middle leaves its slot empty for a later run to fill.
struct switched_array {
	dev_t dev;
	int free_count; // -1 until the first register asked
	int8_t free_slot[SLOTS];
	dev_t held[SLOTS];  // the member of each slot at the first register, or 0
	uint32_t taken;     // the slots and member numbers in use then
	bool set_up_in_run; // the run set the array up, so nothing of it was there before
	int added_count;    // the members this run added to the inactive array
	dev_t added[SLOTS];
};
// The arrays of a run over more than MAX_SWITCHED take the places of the
// oldest, whose requests are done: an -a run assembles one array at a time.
constexpr int MAX_SWITCHED = 64;
static switched_array switched[MAX_SWITCHED];
static int switched_used; // places in use
static int switched_next; // the place the next array takes

// The array on fd when it went over to the current interface in this run,
// else null. Makes no system call before the first went over.
static switched_array *switched_array_of(int fd)
{
	if (switched_used == 0)
		return nullptr;
	dev_t dev = md_block_device(fd);
	for (int i = 0; i < switched_used; i++)
		if (switched[i].dev == dev)
			return &switched[i];
	return nullptr;
}

// After a request was refused with ENOTTY: the array on fd when it is an
// md array, which from now on uses the current interface, else null.
// Leaves errno as it was.
static switched_array *switch_to_current(int fd)
{
	int saved_errno = errno;
	dev_t dev = md_block_device(fd);
	switched_array *array = nullptr;
	if (md_is_array(dev)) {
		array = &switched[switched_next];
		*array = {dev, -1, {}, {}, 0, false, 0, {}};
		switched_next = (switched_next + 1) % MAX_SWITCHED;
		if (switched_used < MAX_SWITCHED)
			switched_used++;
	}
	errno = saved_errno;
	return array;
}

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
		if (i >= SLOTS)
			return false;
		if (by_slot[i] == 0 ? !allow_empty : md_device_of(components[i]) != by_slot[i])
			return false;
	}
	return allow_empty ? i >= used_slots(by_slot) : i == used_slots(by_slot);
}

// Describes a geometry: the level, and for striped levels the chunk size
// and the layout.
static void describe(const char *level, unsigned long long chunk_bytes, int layout, char (&text)[64])
{
	const personality *p = nullptr;
	for (const personality &known : PERSONALITIES)
		if (strcmp(known.level, level) == 0)
			p = &known;
	if (p != nullptr && p->striped_by_chunk && p->code != LINEAR)
		snprintf(text, sizeof text, "%s with %lluk chunks, layout %d", level, chunk_bytes / 1024, layout);
	else
		snprintf(text, sizeof text, "%s", level[0] != '\0' ? level : "no level");
}

// Whether the running array has the level, chunk size and layout of the
// personality word; where it has not, says what runs and what the table
// says.
static bool geometry_as_listed(dev_t array, const char *md, int word)
{
	const personality *p = personality_of_code(word >> 16 & 0xffff);
	if (p == nullptr)
		return true;
	char level[32] = "", chunk[32] = "", layout[32] = "";
	md_read_attribute(array, "level", level, sizeof level);
	md_read_attribute(array, "chunk_size", chunk, sizeof chunk);
	md_read_attribute(array, "layout", layout, sizeof layout);
	level[strcspn(level, "\n")] = '\0';
	char runs[64], listed[64];
	describe(level, strtoull(chunk, nullptr, 10), atoi(layout), runs);
	describe(p->level, 4096ULL << (word & 0xff), p->layout, listed);
	if (strcmp(runs, listed) == 0)
		return true;
	fprintf(stderr, "%s: runs as %s, the table says %s\n", md, runs, listed);
	return false;
}

// Whether the array runs already, with the components of a table entry in
// its slots and nothing else.
static bool runs_as_listed(int fd, dev_t array, const mdu_array_info_t &info, char *const *components)
{
	char state[32];
	if (md_read_attribute(array, "array_state", state, sizeof state) != 0 || strcmp(state, "inactive\n") == 0 ||
	    strcmp(state, "clear\n") == 0)
		return false;
	dev_t by_slot[SLOTS];
	uint32_t taken;
	return scan_members(fd, info.nr_disks, by_slot, &taken) == 0 && info.nr_disks == info.raid_disks &&
	       members_match(by_slot, components);
}

// Notes the slots of the array on fd that are free at the first register
// of the run.
static int note_free_slots(int fd, switched_array *array, int nr_disks)
{
	std::fill(std::begin(array->held), std::end(array->held), 0);
	array->taken = 0;
	if (nr_disks > 0 && scan_members(fd, nr_disks, array->held, &array->taken) != 0)
		return -1;
	array->free_count = 0;
	for (int slot = 0; slot < SLOTS; slot++)
		if (!(array->taken & 1u << slot))
			array->free_slot[array->free_count++] = static_cast<int8_t>(slot);
	return 0;
}

// The slot and member number a register gives its component: a table
// entry's k-th component belongs in slot k; a command line's goes to the
// k-th slot free at the first register of the run. Returns 0, with
// *there set for a component in its slot already, or MD_REFUSED after
// a report.
static md_result slot_of(const switched_array *array, const md_call &call, int *slot, int *number, bool *there)
{
	*there = false;
	if (call.members == nullptr) {
		if (call.position >= array->free_count) {
			fprintf(stderr, "%s: not registered, %s has no free member slot\n", call.component, call.md);
			return MD_REFUSED;
		}
		*slot = *number = array->free_slot[call.position];
		return MD_DONE;
	}
	*slot = call.position;
	if (array->held[*slot] == static_cast<dev_t>(call.arg)) {
		*there = true;
		return MD_DONE;
	}
	if (array->held[*slot] != 0) {
		fprintf(stderr, "%s: not registered, slot %d of %s holds another member\n", call.component, *slot,
			call.md);
		return MD_REFUSED;
	}
	*number = *slot;
	for (int n = 0; n < SLOTS && (array->taken & 1u << *number); n++)
		*number = n;
	return MD_DONE;
}

// Adds the component to the array on fd in the slot its position gives; an
// array that has nothing yet is first set up without a superblock. Where
// the member is refused, an array set up here is cleared again.
static md_result add_member(int fd, switched_array *array, const md_call &call)
{
	mdu_array_info_t info{};
	bool set_up_here = false;
	if (md_ioctl_info(fd, GET_ARRAY_INFO, &info) != 0) {
		if (errno != ENODEV)
			return MD_FAILED;
		info.major_version = MD_MAJOR_VERSION;
		info.minor_version = MD_MINOR_VERSION;
		info.level = LEVEL_NONE;
		info.raid_disks = SLOTS;
		info.not_persistent = 1;
		if (md_ioctl_info(fd, SET_ARRAY_INFO, &info) != 0)
			return MD_FAILED;
		info.nr_disks = 0;
		set_up_here = true;
		array->set_up_in_run = true;
	}
	if (!set_up_here && call.position == 0 && call.members != nullptr &&
	    runs_as_listed(fd, array->dev, info, call.members))
		return geometry_as_listed(array->dev, call.md, call.table_word) ? MD_AS_LISTED : MD_OTHERWISE;
	if (!set_up_here) {
		char state[32];
		if (md_read_attribute(array->dev, "array_state", state, sizeof state) == 0 &&
		    strcmp(state, "inactive\n") != 0 && strcmp(state, "clear\n") != 0) {
			md_result result = add_to_running(array->dev, call);
			if (result != MD_NOT_HANDLED)
				return result;
		}
	}
	if (array->free_count < 0 && note_free_slots(fd, array, info.nr_disks) != 0)
		return MD_FAILED;
	int slot = 0, number = 0;
	bool there;
	md_result result = slot_of(array, call, &slot, &number, &there);
	if (there)
		return MD_DONE;
	if (result == 0) {
		mdu_disk_info_t member{};
		member.number = number;
		member.raid_disk = slot;
		member.major = static_cast<int>(major(call.arg));
		member.minor = static_cast<int>(minor(call.arg));
		member.state = ACTIVE_MEMBER;
		if (md_ioctl_info(fd, ADD_NEW_DISK, &member) == 0) {
			array->added[array->added_count++] = static_cast<dev_t>(call.arg);
			array->taken |= 1u << number | 1u << slot;
			return MD_DONE;
		}
		result = MD_FAILED;
	}
	if (set_up_here) {
		int saved_errno = errno;
		md_write_attribute(array->dev, "array_state", "clear");
		errno = saved_errno;
	}
	return result;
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

// Whether a personality keeps its data on more than one member.
static bool redundant(const personality &p)
{
	return p.code == RAID1 || p.code == RAID5;
}

// Whether a start may leave slots of the array empty: a raid1 or raid5 that
// was asked to start degraded, or whose command line names an empty slot.
static bool may_leave_slots_empty(const md_call &call, const personality &p)
{
	if (!redundant(p))
		return false;
	for (int i = 0; call.given != nullptr && call.given[i] != nullptr; i++)
		if (strcmp(call.given[i], MISSING_WORD) == 0)
			return true;
	return call.degraded != 0;
}

// Why the members of the inactive array on fd must not be started with the
// personality p and the chunk of the word: a report of its own and
// MD_REFUSED, -1 with errno set, or 0 with by_slot holding the members
// and *members the slots up to the highest member.
static md_result check_members(int fd, const md_call &call, const personality &p, int nr_disks, dev_t (&by_slot)[SLOTS],
			       int *members)
{
	uint32_t taken;
	if (scan_members(fd, nr_disks, by_slot, &taken) != 0)
		return MD_FAILED;
	int slots = used_slots(by_slot);
	// Components of the command line beyond the highest member are missing.
	int named = 0;
	while (call.given != nullptr && call.given[named] != nullptr)
		named++;
	bool may_leave_empty = may_leave_slots_empty(call, p);
	int listed = 0;
	while (call.members != nullptr && call.members[listed] != nullptr)
		listed++;
	int wanted = listed > named ? listed : named;
	for (int slot = 0; call.degraded && !redundant(p) && slot < wanted && slot < SLOTS; slot++)
		if (by_slot[slot] == 0) {
			fprintf(stderr, "%s: not started, %s does not start with a member missing\n", call.md, p.level);
			return MD_REFUSED;
		}
	int checked = named > slots && !redundant(p) ? named : slots;
	for (int slot = 0; slot < checked; slot++)
		if (by_slot[slot] == 0 && !may_leave_empty) {
			fprintf(stderr, "%s: not started, a member slot is empty\n", call.md);
			return MD_REFUSED;
		}
	if (call.members != nullptr && !members_match(by_slot, call.members, may_leave_empty)) {
		fprintf(stderr, "%s: not started, its members differ from the table\n", call.md);
		return MD_REFUSED;
	}
	unsigned long long chunk_sectors = 8ULL << (call.arg & 0xff);
	for (int slot = 0; p.striped_by_chunk && slot < slots; slot++)
		if (by_slot[slot] != 0 && md_device_sectors(by_slot[slot]) < chunk_sectors) {
			fprintf(stderr, "%s: not started, its chunk is larger than its smallest member\n", call.md);
			return MD_REFUSED;
		}
	*members = slots;
	return MD_DONE;
}

// Puts the members a start left out back into their slots of the inactive
// array on fd, as the start found them.
static void put_back(int fd, const redundant_start &plan)
{
	int saved_errno = errno;
	for (int k = 0; k < plan.left_out; k++) {
		mdu_disk_info_t member{};
		member.number = plan.left_slot[k];
		member.raid_disk = plan.left_slot[k];
		member.major = static_cast<int>(major(plan.left_dev[k]));
		member.minor = static_cast<int>(minor(plan.left_dev[k]));
		member.state = ACTIVE_MEMBER;
		md_ioctl_info(fd, ADD_NEW_DISK, &member);
	}
	errno = saved_errno;
}

// Starts the inactive array on fd with the level and chunk size of the
// personality word and exactly the members in its slots. Whatever the start
// changed is put back when it fails.
static md_result start_array(int fd, dev_t array, const md_call &call)
{
	char state[32];
	if (md_read_attribute(array, "array_state", state, sizeof state) != 0)
		return MD_FAILED;
	// Nothing to set up, or running already: the driver answers the start,
	// but an array that runs with the table entry's members is started.
	if (strcmp(state, "inactive\n") != 0) {
		mdu_array_info_t running{};
		dev_t by_slot[SLOTS];
		uint32_t taken;
		if (call.members != nullptr && strcmp(state, "clear\n") != 0 &&
		    md_ioctl_info(fd, GET_ARRAY_INFO, &running) == 0 &&
		    scan_members(fd, running.nr_disks, by_slot, &taken) == 0 && members_match(by_slot, call.members))
			return geometry_as_listed(array, call.md, static_cast<int>(call.arg)) ? MD_DONE : MD_REFUSED;
		return driver_result(md_ioctl(fd, RUN_ARRAY, 0));
	}
	mdu_array_info_t info{};
	if (md_ioctl_info(fd, GET_ARRAY_INFO, &info) != 0)
		return MD_FAILED;
	if (info.nr_disks == 0)
		return driver_result(md_ioctl(fd, RUN_ARRAY, 0));

	const personality *p = personality_of_code(static_cast<int>(call.arg >> 16));
	int factor = static_cast<int>(call.arg & 0xff);
	if (p == nullptr) {
		fprintf(stderr, "%s: not started, no personality given\n", call.md);
		return MD_REFUSED;
	}
	if (factor > MAX_FACTOR) {
		errno = ERANGE;
		return MD_FAILED;
	}
	int members;
	dev_t by_slot[SLOTS];
	if (md_result refused = check_members(fd, call, *p, info.nr_disks, by_slot, &members))
		return refused;
	static redundant_start plan;
	if (redundant(*p)) {
		if (md_result refused = plan_redundant_start(array, call, *p, by_slot, members, &plan))
			return refused;
		members = plan.slots;
	}
	if (members < p->least_members) {
		fprintf(stderr, "%s: not started, %s needs at least %d members\n", call.md, p->level, p->least_members);
		return MD_REFUSED;
	}
	attribute_change changes[5] = {{"level", {}, {}},
				       {"chunk_size", {}, {}},
				       {"layout", {}, {}},
				       {"raid_disks", {}, {}},
				       {"resync_start", {}, {}}};
	snprintf(changes[0].value, sizeof changes[0].value, "%s", p->level);
	snprintf(changes[1].value, sizeof changes[1].value, "%llu", 4096ULL << factor);
	snprintf(changes[2].value, sizeof changes[2].value, "%d", p->layout);
	snprintf(changes[3].value, sizeof changes[3].value, "%d", members);
	int count = 4;
	// A degraded raid5 starts clean: the kernel cannot resynchronise it.
	const char *resync_start = redundant(*p) && plan.clean ? "none" : p->resync_start;
	if (resync_start != nullptr)
		snprintf(changes[count++].value, sizeof changes[4].value, "%s", resync_start);

	if (redundant(*p)) {
		if (md_result refused = note_redundant_start(array, call, plan))
			return refused;
		if (leave_out_stale(array, plan) != 0) {
			put_back(fd, plan);
			unnote_redundant_start(plan);
			return MD_FAILED;
		}
	}
	int done = 0;
	while (done < count &&
	       md_read_attribute(array, changes[done].name, changes[done].old, sizeof changes[done].old) == 0 &&
	       md_write_attribute(array, changes[done].name, changes[done].value) == 0)
		done++;
	if (done == count && md_ioctl(fd, RUN_ARRAY, 0) == 0)
		return redundant(*p) && finish_redundant_start(array, call, plan) != 0 ? MD_REFUSED : MD_DONE;
	restore(array, changes, done);
	if (redundant(*p)) {
		put_back(fd, plan);
		unnote_redundant_start(plan);
	}
	int saved_errno = errno;
	if (saved_errno == EINVAL && !md_kernel_has_level(p->level)) {
		fprintf(stderr, "%s: not started, the running kernel lacks the %s personality\n", call.md, p->level);
		return MD_REFUSED;
	}
	errno = saved_errno;
	return MD_FAILED;
}

bool md_uses_current(int fd)
{
	return switched_array_of(fd) != nullptr;
}

void md_undo_registers(int fd)
{
	switched_array *array = switched_array_of(fd);
	if (array == nullptr || array->added_count == 0)
		return;
	int saved_errno = errno;
	char state[32];
	if (md_read_attribute(array->dev, "array_state", state, sizeof state) == 0 &&
	    strcmp(state, "inactive\n") == 0) {
		if (array->set_up_in_run) {
			md_write_attribute(array->dev, "array_state", "clear");
		} else {
			md_member members[SLOTS + 8];
			int count = md_members(array->dev, members, SLOTS + 8);
			for (int i = 0; i < count; i++)
				for (int k = 0; k < array->added_count; k++)
					if (members[i].dev == array->added[k]) {
						char attribute[64];
						snprintf(attribute, sizeof attribute, "dev-%s/slot", members[i].name);
						md_write_attribute(array->dev, attribute, "none");
						snprintf(attribute, sizeof attribute, "dev-%s/state", members[i].name);
						md_write_attribute(array->dev, attribute, "remove");
					}
		}
	}
	array->added_count = 0;
	errno = saved_errno;
}

md_result md_request(int fd, const md_call &call)
{
	switched_array *array = switched_array_of(fd);
	if (call.request == TAKE_OUT) {
		dev_t dev = array != nullptr ? array->dev : md_block_device(fd);
		if (array == nullptr && !md_is_array(dev)) {
			fprintf(stderr, "%s: taking a member out needs the current md interface\n", call.md);
			return MD_REFUSED;
		}
		return take_out(dev, call);
	}
	if (array == nullptr) {
		// The request argument is an int: pass it zero-extended, never
		// with stray upper bits.
		if (md_ioctl(fd, call.request, call.arg) == 0)
			return MD_DONE;
		if (errno != ENOTTY || (array = switch_to_current(fd)) == nullptr)
			return MD_FAILED;
		// Registers and the start of one array are one step: a run that
		// comes at the same time waits, then finds what this one left.
		if (call.request == REGISTER_DEV)
			md_lock(fd);
	}
	switch (call.request) {
	case REGISTER_DEV:
		return add_member(fd, array, call);
	case START_MD:
		return start_array(fd, array->dev, call);
	case STOP_MD: {
		md_result result = stop_noted(fd, array->dev, call);
		if (result != -1)
			remove_made_node(call.md, array->dev);
		return result;
	}
	}
	errno = ENOTTY;
	return MD_FAILED;
}
