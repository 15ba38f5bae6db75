// SPDX-License-Identifier: GPL-2.0-or-later
// Array devices for registers: where the md driver has no array /dev/mdN
// yet, the tool asks it for one by name (loading the driver first where it
// is not loaded) instead of relying on an open of the node to create it,
// and sees that the path it was given is that array's node.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "volbind.h"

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
