// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of the package's boot pieces share: the package they
// install, table lines for their disks, markers a boot writes, the files an
// initramfs made with the package's hook holds, and what their guests need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace boot {

// The package's .deb in $VOLBIND_PACKAGE_DIR, or an empty path with *why
// set to what is missing.
std::filesystem::path package(std::string *why);

// A table line for the array over components of bytes each, its checksum
// field computed for them.
std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::string> &components, uint64_t bytes);

// A text no earlier boot wrote: what, then random digits.
std::string unique_marker(const std::string &what);

// What the test scripts list of an initramfs made with the package's hook:
// the settings where the system has them, the table, the record of members
// out of date where the system has one, the md modules, the boot scripts and
// the tools.
std::string hook_listing(bool settings, bool record);

// Why a guest that boots a system made with what the test made_by makes in
// tree (tree/ready, or tree/unavailable saying why not) cannot run here, or
// "".
std::string unavailable(const std::string &tree, const std::string &what, const std::string &made_by);

// What a test that boots a guest with the package needs: why it cannot run
// here, where it skips (unavailable() of the tree it boots), else the
// package, or what is missing of it, where it fails.
struct Needs {
	std::string skip;
	std::filesystem::path deb;
	std::string missing;
};
Needs needs(const std::string &tree, const std::string &what, const std::string &made_by);

// What a shell command prints, run by the test bed's runner.
std::string output_of(const std::string &command);

} // namespace boot
