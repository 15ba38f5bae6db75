// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver as the current interface meets it: its requests on an array
// device, its sysfs attributes, and what the kernel says of block devices
// and personalities. Nothing else in the tool calls the driver, so that
// tests link a model of it in place of this file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

int md_ioctl(int fd, unsigned long request, unsigned long arg)
{
	return ioctl(fd, request, arg);
}

int md_ioctl_info(int fd, unsigned long request, void *info)
{
	return ioctl(fd, request, info);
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
static void sysfs_path(dev_t dev, const char *name, char (&path)[96])
{
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(dev), minor(dev), name);
}

bool md_is_array(dev_t dev)
{
	char path[96];
	sysfs_path(dev, "md", path);
	return dev != 0 && access(path, F_OK) == 0;
}

int md_read_attribute(dev_t array, const char *name, char *text, size_t size)
{
	char path[96], file[48];
	snprintf(file, sizeof file, "md/%s", name);
	sysfs_path(array, file, path);
	return read_text(path, text, size);
}

int md_write_attribute(dev_t array, const char *name, const char *text)
{
	char path[96], file[48];
	snprintf(file, sizeof file, "md/%s", name);
	sysfs_path(array, file, path);
	return write_text(path, text);
}

unsigned long long md_device_sectors(dev_t dev)
{
	char path[96], text[32];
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
