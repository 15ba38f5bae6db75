// SPDX-License-Identifier: GPL-2.0-or-later
// Array devices for registers: where the md driver has no array /dev/mdN
// yet, the tool asks it for one by name (loading the driver first where it
// is not loaded) instead of relying on an open of the node to create it,
// and sees that the path it was given is that array's node.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "volbind.h"

// Block major of the md driver's arrays; their minor is the array number.
constexpr unsigned MD_ARRAY_MAJOR = 9;
// The largest minor the kernel gives an array.
constexpr long MAX_ARRAY_NUMBER = (1L << 20) - 1;
// How long the kernel's device file system may take to show a new node.
constexpr long NODE_WAIT_MS = 3000;
constexpr long NODE_POLL_MS = 10;

constexpr char ARRAY_PREFIX[] = "/dev/md";
constexpr char NEW_ARRAY[] = "/sys/module/md_mod/parameters/new_array";

long named_array(const char *path)
{
	// Compared by hand: every run of the tool goes through here, and a
	// library call it makes nowhere else would cost it a symbol binding.
	for (size_t i = 0; i < sizeof ARRAY_PREFIX - 1; i++)
		if (path[i] != ARRAY_PREFIX[i])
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

// Whether the md driver has array number n.
static bool array_exists(long n)
{
	char path[48];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%ld", MD_ARRAY_MAJOR, n);
	return access(path, F_OK) == 0;
}

long array_to_create(const char *path)
{
	long n = named_array(path);
	if (n < 0 || access("/sys/dev/block", F_OK) != 0)
		return -1;
	struct stat st;
	if (stat(path, &st) == 0) {
		// The node there says which array the path opens.
		if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != MD_ARRAY_MAJOR)
			return -1;
		n = minor(st.st_rdev);
		return array_exists(n) ? -1 : n;
	}
	return errno == ENOENT ? n : -1;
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
	if (read_text("/sys/module/md_mod/initstate", state, sizeof state) != 0)
		return true;
	for (int waited = 0; strcmp(state, "live\n") != 0 && waited < NODE_WAIT_MS; waited += NODE_POLL_MS) {
		struct timespec pause = {0, NODE_POLL_MS * 1000000};
		nanosleep(&pause, nullptr);
		if (read_text("/sys/module/md_mod/initstate", state, sizeof state) != 0)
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

// The array the last create_array of the run created, and the node it made
// for it; -1 and empty when it created none.
static long created_array = -1;
static char created_node[TOKEN_SIZE];

// Clears array n, so that the md driver drops it and the node it made once
// the run closes it.
static void clear_array(long n)
{
	char path[64];
	snprintf(path, sizeof path, "/sys/dev/block/%u:%ld/md/array_state", MD_ARRAY_MAJOR, n);
	write_text(path, "clear");
}

void remove_created_array(long n)
{
	if (n < 0 || n != created_array)
		return;
	int saved_errno = errno;
	clear_array(n);
	if (created_node[0] != '\0')
		unlink(created_node);
	created_array = -1;
	errno = saved_errno;
}

// Whether path is the node of array n.
static bool is_node_of(const char *path, long n)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(MD_ARRAY_MAJOR, n);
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
	unlink(path);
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
	if (mknod(path, S_IFBLK | 0600, makedev(MD_ARRAY_MAJOR, n)) == 0) {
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
	if (!array_exists(n)) {
		if (!load_md_driver()) {
			fprintf(stderr, "%s: the md driver cannot be loaded\n", path);
			return -1;
		}
		char name[32];
		snprintf(name, sizeof name, "md%ld", n);
		if (write_text(NEW_ARRAY, name) == 0)
			created = true;
		else if (errno != EEXIST) { // EEXIST: another process made it meanwhile
			fprintf(stderr, "%s: cannot create the array: %s\n", path, strerror(errno));
			return -1;
		}
	}
	if (!make_node(path, n, &made_node)) {
		if (created)
			clear_array(n);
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
