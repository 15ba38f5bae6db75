/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The least one invocation can cost: the same driver requests as volbind,
 * volstart and volhalt, with no table, no option parsing and no other
 * system call. bench/run measures the tool against it.
 *
 *   floor stop MD
 *   floor add MD COMPONENT...
 *   floor add-run MD COMPONENT... WORD
 *   floor start MD WORD
 *
 * WORD is the personality word (strtoul base 0). The exit status counts the
 * failed requests, as the tool's does; 64 for a usage error. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#define REGISTER_DEV 0x0901UL
#define START_MD 0x0902UL
#define STOP_MD 0x0903UL

/* A refused request is reported like the tool reports it, so that a run
 * the driver refuses costs both of them the same. */
static int request(int fd, unsigned long req, unsigned int arg, const char *name)
{
	if (ioctl(fd, req, (unsigned long)arg) == 0)
		return 0;
	perror(name);
	return 1;
}

static int add(int fd, char **comp, int n)
{
	int failed = 0;
	for (int i = 0; i < n; i++) {
		struct stat st;
		if (stat(comp[i], &st) != 0) {
			perror(comp[i]);
			failed++;
			continue;
		}
		failed += request(fd, REGISTER_DEV, (unsigned int)st.st_rdev, comp[i]);
	}
	return failed;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 64;
	const char *cmd = argv[1], *md = argv[2];
	int stop = strcmp(cmd, "stop") == 0 && argc == 3;
	int start = strcmp(cmd, "start") == 0 && argc == 4;
	int reg = strcmp(cmd, "add") == 0 && argc >= 4;
	int run = strcmp(cmd, "add-run") == 0 && argc >= 5;
	if (!stop && !start && !reg && !run)
		return 64;

	int fd = open(md, O_RDONLY);
	if (fd < 0) {
		perror(md);
		return 1;
	}
	if (stop)
		return request(fd, STOP_MD, 0, md);
	if (reg)
		return add(fd, argv + 3, argc - 3);
	unsigned int word = (unsigned int)strtoul(argv[argc - 1], NULL, 0);
	if (start)
		return request(fd, START_MD, word, md);
	int failed = add(fd, argv + 3, argc - 4);
	return failed + request(fd, START_MD, word, md);
}
