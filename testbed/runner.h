// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the tool the way an administrator would, but in a private mount
// namespace whose /etc is an overlay: each run sees its own /etc/mdtab and
// the host's /etc is never written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// What /etc/mdtab is during a run.
enum class TableKind {
	// A regular file holding Run::mdtab; with no text, no table at all (a
	// whiteout hides any host table). The only kind checked to be unchanged
	// after the run.
	file,
	// A directory.
	directory,
	// A symbolic link to /dev/stdin, the tool's standard input a pipe that
	// holds the text and whose writer has already closed it.
	stdin_pipe,
	// A FIFO the runner holds open for writing from before the tool starts,
	// with the text already in it, and closes once the tool has opened it, as
	// a writer that feeds the text and ends would.
	fifo,
	// A FIFO that nobody opens for writing.
	fifo_without_writer,
	// A symbolic link to a path that names nothing.
	dangling_link,
	// The runner's own /etc, as it is: the run gets no mount namespace of
	// its own, and needs no root for one.
	inherited,
};

// Each captured stream keeps at most this many bytes; the rest is read and
// dropped and CUT_NOTE follows what was kept.
inline constexpr std::size_t KEPT_OUTPUT = 1 << 20;
inline constexpr std::string_view CUT_NOTE = "\ntest bed: output cut at 1 MiB\n";

struct Run {
	// The text of /etc/mdtab; none at all when empty (for a file).
	std::optional<std::string> mdtab;
	TableKind mdtab_kind = TableKind::file;
	// Permission bits of a file or FIFO table.
	mode_t mdtab_mode = 0644;
	// When not zero, the open-file limit of the run.
	int max_files = 0;
	// When not zero, the user the tool runs as.
	uid_t uid = 0;
	// When not empty, the working directory of the run.
	std::string cwd;
	// When not empty, the table is made at this path instead of /etc/mdtab
	// (what was there goes first), and the run gets no mount namespace and
	// needs no root: for runs of the tool's code, which is given the path.
	// A file table without text is then no file at all.
	std::string table_at;
	// The executable to start instead of tool_path().
	std::string program;
	// Standard descriptors (0, 1, 2) the tool starts with closed. Otherwise 0
	// is /dev/null (or the table's pipe) and 1 and 2 are captured.
	std::vector<int> closed;
	// The tool gets the runner's own standard input, output and error;
	// nothing is captured.
	bool inherit_stdio = false;
	// Where standard output goes when it is captured.
	enum class Output {
		// Into Result::out.
		apart,
		// Into the pipe standard error goes to, as in a log shared by both,
		// so that Result::err holds every line in the order written.
		with_errors,
		// Into a pipe whose reader has gone: a write fails with EPIPE, or
		// raises SIGPIPE.
		reader_gone,
	} output = Output::apart;
	// Wall-clock limit of the whole run: after it the run's process group is
	// killed, status 128 + SIGKILL and a note on standard error.
	std::chrono::milliseconds limit = std::chrono::seconds(30);
	// When not -1, a descriptor that ends the run as the limit would, with
	// its own note, once it is readable: a signal handler can write to it.
	int cancel = -1;
	// When not -1, a descriptor of the test's that is standard output of the
	// run, uncaptured.
	int output_fd = -1;
	// Called with the child's process id once it runs (to feed it, say).
	std::function<void(pid_t)> started;
};

// Starts the tool with exactly these arguments, argv[0] included (an empty
// vector gives an empty argument vector), and returns what it printed and its
// status. The tool leads a process group of its own, which is killed when the
// tool ends or the limit passes, so nothing the run started outlives it; its
// temporary directory goes too.
Result run_tool(const std::vector<std::string> &argv, const Run &how = {});

// Runs body in a child process as run_tool runs the tool, where a test wants
// code of its own in the run rather than a program: the child closes every
// descriptor above 2, and exits with body's result once its output is
// flushed.
Result run_in_child(const std::function<int()> &body, const Run &how = {});

} // namespace testbed
