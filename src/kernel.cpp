// SPDX-License-Identifier: GPL-2.0-or-later
// Everything the tool asks of the kernel about devices: opening, examining
// and sizing them, the md driver's requests, its sysfs attributes and
// /proc/mdstat's list of personalities, array creation with mknod and the
// module loader. Nothing else in the tool calls the kernel about devices,
// so that tests link a model of the kernel in place of this file; the
// monitor's wait for the driver's events (volmon.cpp) and its lines on the
// console (mdmonitor.cpp) are its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "volbind.h"

// The block major of md arrays of a number (md0, md1, ...).
constexpr unsigned MD_ARRAY_DEVICES = 9;

constexpr char NEW_ARRAY[] = "/sys/module/md_mod/parameters/new_array";
constexpr char MD_INITSTATE[] = "/sys/module/md_mod/initstate";
// How long a driver another process loads may take to finish its start.
constexpr long READY_WAIT_MS = 3000;
constexpr long READY_POLL_MS = 10;

// Reads a file of at most size - 1 bytes, or writes a text into one, as
// sysfs and /proc files are read and written. Return 0, or -1 with errno set.
static int read_text(const char *path, char *text, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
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

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int saved_errno = errno;
	close(fd);
	errno = saved_errno;
	return n < 0 ? -1 : 0;
}

int device_open(const char *path)
{
	return open(path, O_RDONLY | O_NONBLOCK);
}

int device_stat(const char *path, struct stat *st)
{
	return stat(path, st);
}

int device_sectors(int fd, unsigned long *sectors)
{
	*sectors = 0;
	return ioctl(fd, BLKGETSIZE, sectors);
}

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

bool md_has_arrays()
{
	return access("/sys/dev/block", F_OK) == 0;
}

bool md_has_array(long n)
{
	char path[48];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%ld", MD_ARRAY_DEVICES, n);
	return access(path, F_OK) == 0;
}

// Whether the md driver is there and done with its start: its parameters
// show while another process's loader still runs the module's start, and
// an array asked for then would crash the kernel (6.1).
static bool md_driver_ready()
{
	if (access(NEW_ARRAY, F_OK) != 0)
		return false;
	char state[16];
	// A driver built into the kernel has no such file.
	if (read_text(MD_INITSTATE, state, sizeof state) != 0)
		return true;
	for (int waited = 0; strcmp(state, "live\n") != 0 && waited < READY_WAIT_MS; waited += READY_POLL_MS) {
		struct timespec pause = {0, READY_POLL_MS * 1000000};
		nanosleep(&pause, nullptr);
		if (read_text(MD_INITSTATE, state, sizeof state) != 0)
			return false;
	}
	return strcmp(state, "live\n") == 0;
}

bool load_md_driver()
{
	if (md_driver_ready())
		return true;
	char loader[256];
	if (read_text("/proc/sys/kernel/modprobe", loader, sizeof loader) != 0)
		return false;
	loader[strcspn(loader, "\n")] = '\0';
	if (loader[0] != '/')
		return false;
	char module[] = "md_mod";
	char *argv[] = {loader, module, nullptr};
	char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
	char *envp[] = {path_variable, nullptr};
	pid_t pid;
	if (posix_spawn(&pid, loader, nullptr, nullptr, argv, envp) != 0)
		return false;
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return md_driver_ready();
}

int md_new_array(long n)
{
	char name[32];
	snprintf(name, sizeof name, "md%ld", n);
	return write_text(NEW_ARRAY, name);
}

void md_clear_array(long n)
{
	char path[64];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%ld/md/array_state", MD_ARRAY_DEVICES, n);
	write_text(path, "clear");
}

int md_make_node(const char *path, long n)
{
	return mknod(path, S_IFBLK | 0600, makedev(MD_ARRAY_DEVICES, static_cast<unsigned>(n)));
}

int md_remove_node(const char *path)
{
	return unlink(path);
}

// Writes the path of a sysfs file of the block device dev into path.
static void sysfs_path(dev_t dev, const char *name, char (&path)[160])
{
	snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(dev), minor(dev), name);
}

bool md_is_array(dev_t dev)
{
	// The current interface shows its arrays in sysfs. Block major 9 is the
	// md driver's: a new array's node opens before its md directory shows.
	if (dev == 0 || !md_has_arrays())
		return false;
	if (major(dev) == MD_ARRAY_DEVICES)
		return true;
	char path[160];
	sysfs_path(dev, "md", path);
	return access(path, F_OK) == 0;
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
