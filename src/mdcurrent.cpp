// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver's current interface, for arrays whose driver refuses the
// register, start and stop requests with ENOTTY. Arrays have no superblock,
// as the table describes them: a register adds the component as the array's
// next member, a start gives the array its level, chunk size, layout and
// member count in sysfs and runs it, a stop stops it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

// Member count of an array being assembled, before its start sets the real
// one: the most members an array without a superblock can be given in order.
constexpr int PLACEHOLDER_MEMBERS = MD_SB_DISKS;
// State bits of a member that belongs to the array and holds good data.
constexpr int ACTIVE_MEMBER = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
// raid0 over members of different sizes: the layout the register-then-start
// driver used, each chunk placed by its number in the whole array.
constexpr int RAID0_ORIGINAL_LAYOUT = 1;
// The driver computes with the chunk size in bytes in an int: 1 GiB at most.
constexpr int MAX_FACTOR = 18;

// Array devices that went over to the current interface in this run. A run
// over more arrays asks the first request of the others in the legacy way
// again, which costs one refused call each.
constexpr int MAX_SWITCHED = 64;
static dev_t switched[MAX_SWITCHED];
static int switched_count;

// Returns the block device fd is open on, or 0 when it is none.
static dev_t block_device(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
		return 0;
	return st.st_rdev;
}

dev_t current_md_array(int fd)
{
	if (switched_count == 0)
		return 0;
	dev_t dev = block_device(fd);
	for (int i = 0; i < switched_count; i++)
		if (switched[i] == dev)
			return dev;
	return 0;
}

// Writes the path of the sysfs attribute name of the array into path.
static void attribute_path(dev_t array, const char *name, char (&path)[64])
{
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/md/%s", major(array), minor(array), name);
}

dev_t current_md_switch(int fd)
{
	int saved_errno = errno;
	dev_t dev = block_device(fd);
	char path[64];
	attribute_path(dev, "", path);
	if (dev == 0 || access(path, F_OK) != 0)
		dev = 0;
	else if (switched_count < MAX_SWITCHED)
		switched[switched_count++] = dev;
	errno = saved_errno;
	return dev;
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

// Adds the component devno to the array on fd as its next member; an array
// that has nothing yet is first set up without a superblock. Where the
// member is refused, an array set up here is cleared again.
static int add_member(int fd, dev_t array, uint32_t devno)
{
	mdu_array_info_t info{};
	bool set_up_here = false;
	if (ioctl(fd, GET_ARRAY_INFO, &info) != 0) {
		if (errno != ENODEV)
			return -1;
		info.major_version = MD_MAJOR_VERSION;
		info.minor_version = MD_MINOR_VERSION;
		info.level = LEVEL_NONE;
		info.raid_disks = PLACEHOLDER_MEMBERS;
		info.not_persistent = 1;
		if (ioctl(fd, SET_ARRAY_INFO, &info) != 0)
			return -1;
		info.nr_disks = 0;
		set_up_here = true;
	}
	mdu_disk_info_t member{};
	member.number = info.nr_disks;
	member.raid_disk = info.nr_disks;
	member.major = static_cast<int>(major(devno));
	member.minor = static_cast<int>(minor(devno));
	member.state = ACTIVE_MEMBER;
	if (ioctl(fd, ADD_NEW_DISK, &member) == 0)
		return 0;
	if (set_up_here) {
		int saved_errno = errno;
		write_attribute(array, "array_state", "clear");
		errno = saved_errno;
	}
	return -1;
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

// Starts the inactive array on fd with the level and chunk size of pers and
// exactly the members added so far. raid1 members are trusted as they are;
// raid5 parity is recomputed in the background. Whatever the start changed
// is put back when it fails.
static int start_array(int fd, dev_t array, uint32_t pers)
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

	int code = static_cast<int>(pers >> 16);
	int factor = static_cast<int>(pers & 0xff);
	const char *level = level_name(code);
	if (level == nullptr) {
		errno = EINVAL;
		return -1;
	}
	// raid5 over one member would make the driver divide by zero.
	if (code == RAID5 >> 16 && info.nr_disks < 2) {
		errno = EINVAL;
		return -1;
	}
	if (factor > MAX_FACTOR) {
		errno = ERANGE;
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
	snprintf(changes[3].value, sizeof changes[3].value, "%d", info.nr_disks);
	snprintf(changes[4].value, sizeof changes[4].value, "%s", code == RAID1 >> 16 ? "none" : "0");
	int count = code == RAID1 >> 16 || code == RAID5 >> 16 ? 5 : 4;

	for (int i = 0; i < count; i++) {
		if (read_attribute(array, changes[i].name, changes[i].old, sizeof changes[i].old) != 0 ||
		    write_attribute(array, changes[i].name, changes[i].value) != 0) {
			restore(array, changes, i);
			return -1;
		}
	}
	if (ioctl(fd, RUN_ARRAY, 0) != 0) {
		restore(array, changes, count);
		return -1;
	}
	return 0;
}

int current_md_request(int fd, dev_t array, unsigned long request, uint32_t arg)
{
	switch (request) {
	case REGISTER_DEV:
		return add_member(fd, array, arg);
	case START_MD:
		return start_array(fd, array, arg);
	case STOP_MD:
		return ioctl(fd, STOP_ARRAY, 0);
	}
	errno = ENOTTY;
	return -1;
}
