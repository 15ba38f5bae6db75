// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver as the current interface meets it: its requests on an array
// device, its sysfs attributes, and what the kernel says of block devices
// and personalities. Nothing else in the tool calls the driver, so that
// tests link a model of it in place of this file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

// The block major of md arrays of a number (md0, md1, ...).
constexpr unsigned MD_ARRAY_DEVICES = 9;

int md_ioctl(int fd, unsigned long request, unsigned long arg)
{
	return ioctl(fd, request, arg);
}

int md_ioctl_info(int fd, unsigned long request, void *info)
{
	return ioctl(fd, request, info);
}

void md_lock(int fd)
{
	while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
	}
}

dev_t md_block_device(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
		return 0;
	return st.st_rdev;
}

dev_t md_device_of(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? st.st_rdev : 0;
}

// Writes the path of a sysfs file of the block device dev into path.
static void sysfs_path(dev_t dev, const char *name, char (&path)[160])
{
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(dev), minor(dev), name);
}

bool md_is_array(dev_t dev)
{
	// Block major 9 is the md driver's: a new array's node opens before
	// its md directory shows in sysfs.
	if (major(dev) == MD_ARRAY_DEVICES)
		return true;
	char path[160];
	sysfs_path(dev, "md", path);
	return dev != 0 && access(path, F_OK) == 0;
}

int md_read_attribute(dev_t array, const char *name, char *text, size_t size)
{
	char path[160], file[112];
	snprintf(file, sizeof file, "md/%s", name);
	sysfs_path(array, file, path);
	return read_text(path, text, size);
}

int md_write_attribute(dev_t array, const char *name, const char *text)
{
	char path[160], file[112];
	snprintf(file, sizeof file, "md/%s", name);
	sysfs_path(array, file, path);
	return write_text(path, text);
}

unsigned long long md_device_sectors(dev_t dev)
{
	char path[160], text[32];
	sysfs_path(dev, "size", path);
	if (read_text(path, text, sizeof text) != 0)
		return 0;
	return strtoull(text, nullptr, 10);
}

bool md_kernel_has_level(const char *level)
{
	// The first line: "Personalities : [raid0] [raid1] ..."
	char text[512];
	if (read_text("/proc/mdstat", text, sizeof text) != 0)
		return true;
	char *end = strchr(text, '\n');
	if (end == nullptr)
		return true;
	*end = '\0';
	char listed[40];
	snprintf(listed, sizeof listed, "[%s]", level);
	return strstr(text, listed) != nullptr;
}

// Reads a sysfs file of an array's member directory md/dev-NAME.
static int read_member_file(dev_t array, const char *name, const char *file, char *text, size_t size)
{
	char attribute[96];
	snprintf(attribute, sizeof attribute, "dev-%s/%s", name, file);
	return md_read_attribute(array, attribute, text, size);
}

int md_members(dev_t array, md_member *members, int max)
{
	char path[160];
	sysfs_path(array, "md", path);
	DIR *dir = opendir(path);
	if (dir == nullptr)
		return -1;
	int count = 0;
	while (struct dirent *entry = readdir(dir)) {
		if (strncmp(entry->d_name, "dev-", 4) != 0 || strlen(entry->d_name + 4) >= sizeof members->name ||
		    count == max)
			continue;
		md_member &m = members[count];
		m = md_member{};
		snprintf(m.name, sizeof m.name, "%s", entry->d_name + 4);
		char text[32];
		unsigned major_number, minor_number;
		if (read_member_file(array, m.name, "block/dev", text, sizeof text) != 0 ||
		    sscanf(text, "%u:%u", &major_number, &minor_number) != 2)
			continue;
		m.dev = makedev(major_number, minor_number);
		if (read_member_file(array, m.name, "slot", text, sizeof text) != 0 || sscanf(text, "%d", &m.slot) != 1)
			m.slot = -1;
		if (read_member_file(array, m.name, "state", m.state, sizeof m.state) == 0)
			m.state[strcspn(m.state, "\n")] = '\0';
		count++;
	}
	closedir(dir);
	return count;
}

int md_arrays(dev_t *arrays, int max)
{
	DIR *dir = opendir("/sys/block");
	if (dir == nullptr)
		return -1;
	int count = 0;
	while (struct dirent *entry = readdir(dir)) {
		char path[96], text[32];
		unsigned major_number, minor_number;
		if (strncmp(entry->d_name, "md", 2) != 0 || count == max)
			continue;
		snprintf(path, sizeof path, "/sys/block/%.32s/dev", entry->d_name);
		if (read_text(path, text, sizeof text) != 0 || sscanf(text, "%u:%u", &major_number, &minor_number) != 2)
			continue;
		dev_t dev = makedev(major_number, minor_number);
		int at = count++;
		while (at > 0 && minor(arrays[at - 1]) > minor_number) {
			arrays[at] = arrays[at - 1];
			at--;
		}
		arrays[at] = dev;
	}
	closedir(dir);
	return count;
}
