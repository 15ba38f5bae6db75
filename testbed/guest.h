// SPDX-License-Identifier: GPL-2.0-or-later
// A guest with the real md driver, for tests: one of the machines of
// guest/prepare (Debian's user-mode Linux or its amd64 kernel under qemu),
// disk images over sparse files on the host, a shared directory that
// carries the static tools and a script in and the script's output and
// status out. Booted by guest/boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// The machine the guests of this run boot: $VOLBIND_GUEST, by default
// uml-6.1 (see guest/prepare).
std::string guest_machine();

// Why the guest cannot run here, or "" when it can.
std::string guest_unavailable();

class Guest {
      public:
	Guest();
	~Guest();
	Guest(const Guest &) = delete;
	Guest &operator=(const Guest &) = delete;

	// Adds a disk image of that many bytes, sparse, filled with fill when it
	// is not empty (repeated). Returns the image's path.
	std::string add_disk(uint64_t bytes, const std::string &fill = "");
	// The node in the guest of the n-th disk added, from 0: /dev/ubda,
	// /dev/ubdb, ... in user-mode Linux, /dev/vda, ... in qemu.
	std::string disk_node(int n) const;
	// Writes a file into the shared directory, which the guest sees as /share.
	void put(const std::string &name, const std::string &content) const;
	// Boots with /share/run as the script, at most seconds long, with
	// further kernel arguments. Returns false when the guest did not power
	// off by itself; the console holds what the guest printed.
	bool boot(const std::string &script, int seconds, const std::vector<std::string> &arguments = {});
	// Boots another initramfs with further kernel arguments (where
	// name=value reaches init's environment), at most seconds long. Returns
	// as boot() does.
	bool boot_image(const std::string &initrd, const std::vector<std::string> &arguments, int seconds);
	// A file of the shared directory, or "" when there is none.
	std::string read(const std::string &name) const;
	const std::string &console() const { return console_; }
	const std::string &share() const { return share_; }
	// The machine's own initramfs, which boot() boots.
	std::string initrd() const { return machine_dir_ + "/initrd"; }
	// The seconds the last boot took, from start to power-off.
	double boot_seconds() const { return seconds_; }
	// Whether the guest's kernel has the linear personality (6.8 to 6.13
	// have none).
	bool has_linear() const;

      private:
	std::string machine_dir_, kind_;
	std::string dir_, share_, console_;
	std::vector<std::string> disks_;
	double seconds_ = 0;
};

} // namespace testbed
