// SPDX-License-Identifier: GPL-2.0-or-later
// Loop devices over sparse files: real block devices for components.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace testbed {

// Why loop devices cannot be attached here, or "" when they can.
std::string loop_unavailable();

// A loop device over an unlinked sparse file of the given number of 512-byte
// sectors. It is attached with auto-clear and held open, so the kernel
// detaches it when this object goes, and also when the test process dies.
class LoopDevice {
      public:
	explicit LoopDevice(uint64_t sectors);
	~LoopDevice();
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;

	const std::string &path() const { return path_; }
	// The device number as the tool sends it: the low 32 bits of st_rdev.
	uint32_t devno() const { return devno_; }
	uint64_t sectors() const { return sectors_; }
	// Detaches the device now; path() then names no attached device.
	void detach();

      private:
	std::string path_;
	uint32_t devno_ = 0;
	uint64_t sectors_;
	int fd_ = -1;
};

} // namespace testbed
