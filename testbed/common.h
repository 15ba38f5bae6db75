// SPDX-License-Identifier: GPL-2.0-or-later
// Small helpers the parts of the test bed share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testbed {

// An exception with what failed and errno's text: "what: No such file or directory".
std::runtime_error failure(const std::string &what);

// The environment variable's value, or the fallback when it is unset or empty.
std::string env_or(const char *name, const std::string &fallback);

// $TMPDIR or /tmp, resolved, since /proc/self/mountinfo shows resolved paths.
std::string temp_root();

// Makes a new directory temp_root()/PREFIX.XXXXXX and returns its path.
std::string make_temp_dir(const std::string &prefix);

// A directory of make_temp_dir(), removed with everything in it when the
// object goes; so never a mount point below it.
class TempDir {
      public:
	explicit TempDir(const std::string &prefix) : path_(make_temp_dir(prefix)) {}
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }

      private:
	std::string path_;
};

// Points $TMPDIR at a new directory while the object lives, so that a test
// sees what is left there; then puts $TMPDIR back and removes the directory
// if it is empty.
class TmpdirOverride {
      public:
	TmpdirOverride();
	~TmpdirOverride();
	TmpdirOverride(const TmpdirOverride &) = delete;
	TmpdirOverride &operator=(const TmpdirOverride &) = delete;
	const std::string &path() const { return path_; }

      private:
	std::optional<std::string> old_;
	std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Writes the whole file; returns whether it could.
bool write_file(const std::string &path, const std::string &text);

// A text of the record of out-of-date members with every time as T
// ("/dev/sdb1=failed@T"), for comparing a record written now.
std::string times_as_t(const std::string &text);

// The names in a directory, "." and ".." left out; none when it cannot be read.
std::vector<std::string> directory_entries(const std::string &dir);

// Whether this path is a mount point in this process's namespace.
bool mounted_at(const std::string &point);

// Whether the mount table of any process names something under this path.
bool mounted_anywhere_under(const std::string &path);

// The state letter of a process ('R', 'S', 'Z', ...) from /proc/PID/stat, and
// its parent's id; 0 when there is no such process.
char process_state(pid_t pid, pid_t *parent = nullptr);

// No such process, or one that has ended and waits to be reaped.
bool process_gone(pid_t pid);

// A request argument as the stand-in's record shows it: "0x%08x", or all 16
// digits when upper bits are set.
std::string hex(std::uint64_t value);

// Waits until the condition holds; false when it still does not after the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

} // namespace testbed
