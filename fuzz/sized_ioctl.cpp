// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into the "sized" fuzz build of volbind with -Wl,--wrap=ioctl: a
// regular file answers BLKGETSIZE with its size in sectors, as a component
// would, so that table entries over the fixture's plain files get past the
// checksum into registration and start. Every other request goes to the
// kernel as usual, where a regular file refuses it with ENOTTY; any request
// on anything but a regular file fails with ENOTTY without reaching the
// kernel at all.
#include <cerrno>
#include <cstdarg>
#include <linux/fs.h>
#include <sys/stat.h>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);

	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode)) {
		errno = ENOTTY;
		return -1;
	}
	if (request == BLKGETSIZE) {
		*static_cast<unsigned long *>(arg) = static_cast<unsigned long>(st.st_size) / 512;
		return 0;
	}
	return __real_ioctl(fd, request, arg);
}
