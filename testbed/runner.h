// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the tool the way an administrator would, but in a private mount
// namespace whose /etc is an overlay: each run sees its own /etc/mdtab and
// the host's /etc is never written.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testbed {

// Why the tool cannot be run in a private namespace here, or "" when it can.
std::string namespace_unavailable();

// The executables under test: $VOLBIND and $VOLTAB when set, else the ones
// just built.
std::string tool_path();
std::string voltab_path();

struct Result {
	std::string out;
	std::string err;
	int status; // exit status, or 128 + signal number
	bool operator==(const Result &) const = default;
};

inline void PrintTo(const Result &r, std::ostream *os)
{
	*os << "status " << r.status << ", stdout \"" << r.out << "\", stderr \"" << r.err << '"';
}

struct Run {
	// The text of /etc/mdtab; none at all when empty.
	std::optional<std::string> mdtab;
	// Make /etc/mdtab a directory instead.
	bool mdtab_directory = false;
	// Permission bits of the table file.
	mode_t mdtab_mode = 0644;
	// When not zero, the open-file limit of the run.
	int max_files = 0;
	// When not zero, the user the tool runs as.
	uid_t uid = 0;
	// When not empty, the working directory of the run.
	std::string cwd;
	// The executable to start instead of tool_path().
	std::string program;
};

// Starts the tool with exactly these arguments, argv[0] included (an empty
// vector gives an empty argument vector), and returns what it printed and its
// status. A run still going after 30 seconds is killed.
Result run_tool(const std::vector<std::string> &argv, const Run &how = {});

} // namespace testbed
