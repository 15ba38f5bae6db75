// SPDX-License-Identifier: GPL-2.0-or-later
// Opening devices and the table: never blocking on a FIFO, never in the
// slot of a closed standard input, output or error; and naming devices.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "volbind.h"

// Without blocking, so that a FIFO cannot hang the tool. Started with
// standard input, output or error closed, the tool would get one of them
// here and write its messages to a device or the table: the descriptor
// moves above them and /dev/null takes their place.
int open_nonblocking(const char *path)
{
	int fd = device_open(path);
	if (fd < 0 || fd > STDERR_FILENO)
		return fd;
	int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
	if (moved < 0)
		return fd;
	close(fd);
	int null;
	while ((null = open("/dev/null", O_RDWR)) >= 0 && null <= STDERR_FILENO)
		;
	if (null >= 0)
		close(null);
	return moved;
}

dev_t md_device_of(const char *path)
{
	struct stat st;
	return device_stat(path, &st) == 0 ? st.st_rdev : 0;
}
