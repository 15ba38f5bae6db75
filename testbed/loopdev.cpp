// SPDX-License-Identifier: GPL-2.0-or-later
#include "loopdev.h"
#include "common.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testbed {

// Backs a loop device with a temporary file and gives the tests its path and number.
// loop_unavailable() is to be asked first, since the constructor throws where the device cannot be
// attached. The constructor makes the file, finds a free device and attaches it; fd_ at 0 or above
// means attached.
std::string loop_unavailable()
{
	if (geteuid() != 0)
		return "not root: attaching loop devices needs root";
	if (access("/dev/loop-control", R_OK | W_OK) != 0)
		return "no loop-device support (/dev/loop-control)";
	return "";
}

LoopDevice::LoopDevice(uint64_t sectors) : sectors_(sectors)
{
	std::string image = temp_root() + "/voltest-image.XXXXXX";
	int file = mkstemp(image.data());
	if (file < 0)
		throw failure("mkstemp " + image);
	// The open descriptor, and later the loop device, keep the unlinked file's data alive.
	unlink(image.c_str());
	if (ftruncate(file, static_cast<off_t>(sectors * 512)) != 0) {
		close(file);
		throw failure("ftruncate " + image);
	}
	int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (control < 0) {
		close(file);
		throw failure("/dev/loop-control");
	}
	// Another process may take the free device between the two calls.
	for (int attempt = 0; attempt < 100 && fd_ < 0; attempt++) {
		int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0)
			break;
		path_ = "/dev/loop" + std::to_string(n);
		int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
		if (fd < 0)
			continue;
		loop_config config{};
		config.fd = static_cast<uint32_t>(file);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		if (ioctl(fd, LOOP_CONFIGURE, &config) == 0)
			fd_ = fd;
		else
			close(fd);
	}
	// Closing may change errno, so the reason attaching failed is kept across it.
	int saved = errno;
	close(control);
	close(file);
	errno = saved;
	if (fd_ < 0)
		throw failure("attaching a loop device");
	struct stat st;
	fstat(fd_, &st);
	devno_ = static_cast<uint32_t>(st.st_rdev);
}

LoopDevice::~LoopDevice()
{
	detach();
}

void LoopDevice::detach()
{
	if (fd_ < 0)
		return;
	ioctl(fd_, LOOP_CLR_FD);
	close(fd_);
	// A second call, such as the destructor's after an explicit detach(), then does nothing.
	fd_ = -1;
}

} // namespace testbed
