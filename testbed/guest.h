// SPDX-License-Identifier: GPL-2.0-or-later
// A user-mode Linux guest with the real md driver, for tests: disk images
// over sparse files on the host, a shared directory that carries the static
// tools and a script in and the script's output and status out. Booted by
// guest/boot, made by guest/prepare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// Why the guest cannot run here, or "" when it can.
std::string guest_unavailable();

class Guest {
      public:
	Guest();
	~Guest();
	Guest(const Guest &) = delete;
	Guest &operator=(const Guest &) = delete;

	// Adds a disk image of that many bytes, sparse, filled with fill when it
	// is not empty (repeated). The guest sees the n-th disk added (from 0)
	// as /dev/ubd followed by the n-th letter. Returns the image's path.
	std::string add_disk(uint64_t bytes, const std::string &fill = "");
	// Writes a file into the shared directory, which the guest sees as /share.
	void put(const std::string &name, const std::string &content) const;
	// Boots with /share/run as the script, at most seconds long. Returns
	// false when the guest did not power off by itself; the console holds
	// what the guest printed.
	bool boot(const std::string &script, int seconds);
	// Boots another initramfs with further kernel arguments (where
	// name=value reaches init's environment), at most seconds long. Its
	// init finds the shared directory's path in $hostshare. Returns as boot()
	// does.
	bool boot_image(const std::string &initrd, const std::vector<std::string> &arguments, int seconds);
	// A file of the shared directory, or "" when there is none.
	std::string read(const std::string &name) const;
	const std::string &console() const { return console_; }
	const std::string &share() const { return share_; }
	// The seconds the last boot took, from start to power-off.
	double boot_seconds() const { return seconds_; }

      private:
	std::string dir_, share_, console_;
	std::vector<std::string> disks_;
	double seconds_ = 0;
};

} // namespace testbed
