// SPDX-License-Identifier: GPL-2.0-or-later
// A running md driver stand-in (mdstand) for one test: a FUSE mount with
// md0..md7 in a fresh temporary directory, gone again when the handle is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testbed {

// Why the stand-in cannot run here ("not root", "no /dev/fuse", ...), or ""
// when it can.  Tests skip with this text.
std::string driver_unavailable();

class Driver {
      public:
	// Makes a temporary directory, starts mdstand in the foreground as a child
	// on <tmp>/mnt with --log <tmp>/requests.log and waits (5 s at most) until
	// the mount answers.  Throws std::runtime_error on failure.
	//
	// The daemon gets SIGTERM when the thread that made the Driver ends, so make
	// it on a thread that outlives it (the test's own).
	Driver();
	// Unmounts (lazily, so open files do not hold it), ends the daemon by its
	// pid and waits for it and its unmount helper, removes the directory.
	~Driver();
	Driver(const Driver &) = delete;
	Driver &operator=(const Driver &) = delete;

	std::string array(int n) const; // "<tmp>/mnt/md<n>"
	std::string mount_point() const;
	std::string directory() const; // <tmp>, removed by the destructor

	// The record, read from the log file, so it is there after the daemon died.
	std::string requests() const;
	// That log file: "<tmp>/requests.log".
	std::string record_file() const;
	// The state file's text; throws when the daemon is gone.
	std::string state() const;

	// Arms "the next <request> (register, start, stop) on md<array> fails with
	// err".  Throws when the daemon refuses the line.
	void fail_next(int array, std::string_view request, int err);
	// The daemon answers `answered` more ioctls on md0..md7, then ends at the
	// next one without answering it.
	void vanish_after(unsigned long answered);
	// Waits until the daemon has ended and its mount is gone, as after vanish;
	// a path under mount_point() then no longer exists.  False on timeout.
	bool wait_vanished(std::chrono::milliseconds limit = std::chrono::seconds(5));

	pid_t pid() const { return pid_; }

      private:
	void control(const std::string &line);
	bool reap(std::chrono::milliseconds limit);
	void teardown() noexcept;

	std::string dir_;
	std::string mnt_;
	pid_t pid_ = -1;
	bool reaped_ = false;
	std::vector<pid_t> helpers_; // fusermount3 kept by auto_unmount
};

} // namespace testbed
