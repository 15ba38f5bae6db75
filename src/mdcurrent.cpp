// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver's current interface, for arrays whose driver refuses the
// register, start and stop requests with ENOTTY. Arrays have no superblock,
// as the table describes them: a register adds the component as the array's
// next member, a start gives the array its level, chunk size, layout and
// member count in sysfs and runs it, a stop stops it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

// State bits of a member that belongs to the array and holds good data.
constexpr int ACTIVE_MEMBER = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
// raid0 over members of different sizes: the layout the register-then-start
// driver used, each chunk placed by its number in the whole array.
constexpr int RAID0_ORIGINAL_LAYOUT = 1;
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
};
// The arrays of a run over more than MAX_SWITCHED take the places of the
// oldest, whose requests are done: an -a run assembles one array at a time.
constexpr int MAX_SWITCHED = 64;
static switched_array switched[MAX_SWITCHED];
static int switched_used; // places in use
static int switched_next; // the place the next array takes

// Returns the block device fd is open on, or 0 when it is none.
static dev_t block_device(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
		return 0;
	return st.st_rdev;
}

// The array on fd when it went over to the current interface in this run,
// else null. Makes no system call before the first went over.
static switched_array *switched_array_of(int fd)
{
	if (switched_used == 0)
		return nullptr;
	dev_t dev = block_device(fd);
	for (int i = 0; i < switched_used; i++)
		if (switched[i].dev == dev)
			return &switched[i];
	return nullptr;
}

// Writes the path of the sysfs attribute name of the array into path.
static void attribute_path(dev_t array, const char *name, char (&path)[64])
{
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/md/%s", major(array), minor(array), name);
}

// After a request was refused with ENOTTY: the array on fd when it is an
// md array, which from now on uses the current interface, else null.
// Leaves errno as it was.
static switched_array *switch_to_current(int fd)
{
	int saved_errno = errno;
	dev_t dev = block_device(fd);
	char path[64];
	attribute_path(dev, "", path);
	switched_array *array = nullptr;
	if (dev != 0 && access(path, F_OK) == 0) {
		array = &switched[switched_next];
		*array = {dev, -1, {}};
		switched_next = (switched_next + 1) % MAX_SWITCHED;
		if (switched_used < MAX_SWITCHED)
			switched_used++;
	}
	errno = saved_errno;
	return array;
}

// Reads the text of an attribute of the array, at most size - 1 bytes.
// Returns 0 or -1 with errno set.
static int read_attribute(dev_t array, const char *name, char *text, size_t size)
{
	char path[64];
	attribute_path(array, name, path);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, size - 1);
	int saved_errno = errno;
	close(fd);
	errno = saved_errno;
	if (n < 0)
		return -1;
	text[n] = '\0';
	return 0;
}

// Writes text into an attribute of the array. Returns 0 or -1 with errno set.
static int write_attribute(dev_t array, const char *name, const char *text)
{
	char path[64];
	attribute_path(array, name, path);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	size_t length = strlen(text);
	ssize_t n = write(fd, text, length);
	int saved_errno = errno;
	close(fd);
	errno = saved_errno;
	if (n < 0)
		return -1;
	return 0;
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
		if (ioctl(fd, GET_DISK_INFO, &disk) != 0)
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

// Notes the slots of the array on fd that are free at the first register
// of the run.
static int note_free_slots(int fd, switched_array *array, int nr_disks)
{
	dev_t by_slot[SLOTS];
	uint32_t taken = 0;
	if (nr_disks > 0 && scan_members(fd, nr_disks, by_slot, &taken) != 0)
		return -1;
	array->free_count = 0;
	for (int slot = 0; slot < SLOTS; slot++)
		if (!(taken & 1u << slot))
			array->free_slot[array->free_count++] = static_cast<int8_t>(slot);
	return 0;
}

// Whether the members in their slots are the components of a table entry,
// in the entry's order.
static bool members_match(const dev_t *by_slot, int slots, char *const *components)
{
	int i = 0;
	for (; components[i] != nullptr; i++) {
		struct stat st;
		if (i >= slots || stat(components[i], &st) != 0 || st.st_rdev != by_slot[i])
			return false;
	}
	return i == slots;
}

// Whether the array on fd runs already, with the components of a table
// entry in its slots and nothing else.
static bool runs_as_listed(int fd, dev_t array, const mdu_array_info_t &info, char *const *components)
{
	char state[32];
	if (read_attribute(array, "array_state", state, sizeof state) != 0 || strcmp(state, "inactive\n") == 0 ||
	    strcmp(state, "clear\n") == 0)
		return false;
	dev_t by_slot[SLOTS];
	uint32_t taken;
	return scan_members(fd, info.nr_disks, by_slot, &taken) == 0 && info.nr_disks == info.raid_disks &&
	       members_match(by_slot, info.raid_disks, components);
}

// Adds the component to the array on fd in the slot its position gives; an
// array that has nothing yet is first set up without a superblock. Where
// the member is refused, an array set up here is cleared again.
static int add_member(int fd, switched_array *array, const md_call &call)
{
	mdu_array_info_t info{};
	bool set_up_here = false;
	if (ioctl(fd, GET_ARRAY_INFO, &info) != 0) {
		if (errno != ENODEV)
			return -1;
		info.major_version = MD_MAJOR_VERSION;
		info.minor_version = MD_MINOR_VERSION;
		info.level = LEVEL_NONE;
		info.raid_disks = SLOTS;
		info.not_persistent = 1;
		if (ioctl(fd, SET_ARRAY_INFO, &info) != 0)
			return -1;
		info.nr_disks = 0;
		set_up_here = true;
	}
	if (!set_up_here && call.position == 0 && call.members != nullptr &&
	    runs_as_listed(fd, array->dev, info, call.members))
		return RUNNING_AS_LISTED;
	if (array->free_count < 0 && note_free_slots(fd, array, info.nr_disks) != 0)
		return -1;
	int result = REFUSED_REPORTED;
	if (call.position >= array->free_count) {
		fprintf(stderr, "%s: not registered, %s has no free member slot\n", call.component, call.md);
	} else {
		mdu_disk_info_t member{};
		member.number = array->free_slot[call.position];
		member.raid_disk = member.number;
		member.major = static_cast<int>(major(call.arg));
		member.minor = static_cast<int>(minor(call.arg));
		member.state = ACTIVE_MEMBER;
		if (ioctl(fd, ADD_NEW_DISK, &member) == 0)
			return 0;
		result = -1;
	}
	if (set_up_here) {
		int saved_errno = errno;
		write_attribute(array->dev, "array_state", "clear");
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
		write_attribute(array, changes[count].name, changes[count].old[0] ? changes[count].old : "\n");
	errno = saved_errno;
}

// Returns the sysfs level name of a personality code, or nullptr.
static const char *level_name(int code)
{
	switch (code) {
	case LINEAR >> 16:
		return "linear";
	case STRIPED >> 16:
		return "raid0";
	case RAID1 >> 16:
		return "raid1";
	case RAID5 >> 16:
		return "raid5";
	}
	return nullptr;
}

// Whether the running kernel has the personality of a level. A start that
// the driver refused has had the kernel try to load its module already, so
// the personalities /proc/mdstat lists are all it has.
static bool kernel_has_level(const char *level)
{
	char text[512];
	int fd = open("/proc/mdstat", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return true;
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return true;
	text[n] = '\0';
	char *end = strchr(text, '\n');
	if (end == nullptr)
		return true;
	*end = '\0';
	char listed[40];
	snprintf(listed, sizeof listed, "[%s]", level);
	return strstr(text, listed) != nullptr;
}

// The size of a block device in 512-byte sectors, or 0 when it is unknown.
static unsigned long long device_sectors(dev_t dev)
{
	char path[64], text[32];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/size", major(dev), minor(dev));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	return strtoull(text, nullptr, 10);
}

// Why the members of the inactive array on fd must not be started with the
// level and chunk of pers: a report of its own and REFUSED_REPORTED, -1 with
// errno set, or 0 with *members set to the slots up to the highest member.
static int check_members(int fd, const md_call &call, int nr_disks, int *members)
{
	dev_t by_slot[SLOTS];
	uint32_t taken;
	if (scan_members(fd, nr_disks, by_slot, &taken) != 0)
		return -1;
	int slots = 0;
	for (int slot = 0; slot < SLOTS; slot++)
		if (by_slot[slot] != 0)
			slots = slot + 1;
	for (int slot = 0; slot < slots; slot++)
		if (by_slot[slot] == 0) {
			fprintf(stderr, "%s: not started, a member slot is empty\n", call.md);
			return REFUSED_REPORTED;
		}
	if (call.members != nullptr && !members_match(by_slot, slots, call.members)) {
		fprintf(stderr, "%s: not started, its members differ from the table\n", call.md);
		return REFUSED_REPORTED;
	}
	// raid1 does not divide its members into chunks.
	int code = static_cast<int>(call.arg >> 16);
	unsigned long long chunk_sectors = 8ULL << (call.arg & 0xff);
	for (int slot = 0; code != RAID1 >> 16 && slot < slots; slot++)
		if (device_sectors(by_slot[slot]) < chunk_sectors) {
			fprintf(stderr, "%s: not started, its chunk is larger than its smallest member\n", call.md);
			return REFUSED_REPORTED;
		}
	*members = slots;
	return 0;
}

// Starts the inactive array on fd with the level and chunk size of the
// personality word and exactly the members in its slots. raid1 members are
// trusted as they are; raid5 parity is recomputed in the background.
// Whatever the start changed is put back when it fails.
static int start_array(int fd, dev_t array, const md_call &call)
{
	char state[32];
	if (read_attribute(array, "array_state", state, sizeof state) != 0)
		return -1;
	// Nothing to set up, or running already: the driver answers the start.
	if (strcmp(state, "inactive\n") != 0)
		return ioctl(fd, RUN_ARRAY, 0);
	mdu_array_info_t info{};
	if (ioctl(fd, GET_ARRAY_INFO, &info) != 0)
		return -1;
	if (info.nr_disks == 0)
		return ioctl(fd, RUN_ARRAY, 0);

	int code = static_cast<int>(call.arg >> 16);
	int factor = static_cast<int>(call.arg & 0xff);
	const char *level = level_name(code);
	if (level == nullptr) {
		errno = EINVAL;
		return -1;
	}
	if (factor > MAX_FACTOR) {
		errno = ERANGE;
		return -1;
	}
	int members;
	if (int refused = check_members(fd, call, info.nr_disks, &members))
		return refused;
	// raid5 over one member would make the driver divide by zero.
	if (code == RAID5 >> 16 && members < 2) {
		errno = EINVAL;
		return -1;
	}
	attribute_change changes[5] = {{"level", {}, {}},
				       {"chunk_size", {}, {}},
				       {"layout", {}, {}},
				       {"raid_disks", {}, {}},
				       {"resync_start", {}, {}}};
	snprintf(changes[0].value, sizeof changes[0].value, "%s", level);
	snprintf(changes[1].value, sizeof changes[1].value, "%llu", 4096ULL << factor);
	snprintf(changes[2].value, sizeof changes[2].value, "%d", code == STRIPED >> 16 ? RAID0_ORIGINAL_LAYOUT : 0);
	snprintf(changes[3].value, sizeof changes[3].value, "%d", members);
	snprintf(changes[4].value, sizeof changes[4].value, "%s", code == RAID1 >> 16 ? "none" : "0");
	int count = code == RAID1 >> 16 || code == RAID5 >> 16 ? 5 : 4;

	int done = 0;
	while (done < count &&
	       read_attribute(array, changes[done].name, changes[done].old, sizeof changes[done].old) == 0 &&
	       write_attribute(array, changes[done].name, changes[done].value) == 0)
		done++;
	if (done == count && ioctl(fd, RUN_ARRAY, 0) == 0)
		return 0;
	restore(array, changes, done);
	int saved_errno = errno;
	if (saved_errno == EINVAL && !kernel_has_level(level)) {
		fprintf(stderr, "%s: not started, the running kernel lacks the %s personality\n", call.md, level);
		return REFUSED_REPORTED;
	}
	errno = saved_errno;
	return -1;
}

int md_request(int fd, const md_call &call)
{
	switched_array *array = switched_array_of(fd);
	if (array == nullptr) {
		// The request argument is an int: pass it zero-extended, never
		// with stray upper bits.
		if (ioctl(fd, call.request, static_cast<unsigned long>(call.arg)) == 0)
			return 0;
		if (errno != ENOTTY || (array = switch_to_current(fd)) == nullptr)
			return -1;
	}
	switch (call.request) {
	case REGISTER_DEV:
		return add_member(fd, array, call);
	case START_MD:
		return start_array(fd, array->dev, call);
	case STOP_MD:
		return ioctl(fd, STOP_ARRAY, 0);
	}
	errno = ENOTTY;
	return -1;
}
