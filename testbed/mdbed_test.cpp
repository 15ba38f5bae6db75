// SPDX-License-Identifier: GPL-2.0-or-later
// mdbed, run as a script would run it: what the program finds, and that
// nothing is left however the run ends.
#include "common.h"
#include "driver.h"
#include "loopdev.h"
#include "runner.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testbed {
namespace {

// Whether a loop device is attached to a file under this path.
bool loop_backed_under(const std::string &path)
{
	const auto entries = directory_entries("/sys/block");
	return std::any_of(entries.begin(), entries.end(), [&](const std::string &name) {
		// This is a substring match, so a file at any depth below path counts, and so does one
		// already unlinked, whose name the kernel shows with " (deleted)" appended.
		return name.starts_with("loop") &&
		       read_file("/sys/block/" + name + "/loop/backing_file").find(path) != std::string::npos;
	});
}

class MdbedTest : public testing::Test {
      protected:
	void SetUp() override
	{
		// Each probe returns an empty string when its facility is usable, or the reason why not.
		// GTEST_SKIP returns from SetUp, so tmpdir_ stays empty.
		for (const std::string &why : {driver_unavailable(), loop_unavailable(), namespace_unavailable()})
			if (!why.empty())
				GTEST_SKIP() << why;
		// Everything mdbed makes goes here, so that what is left shows.
		tmpdir_.emplace();
	}

	void TearDown() override
	{
		// GoogleTest runs TearDown even after a skip in SetUp. Without this return the checks
		// below would dereference an empty optional.
		if (!tmpdir_)
			return;
		// A loop device another process (udev) still holds goes at its last close.
		EXPECT_TRUE(eventually([&] { return !loop_backed_under(tmpdir_->path()); }));
		EXPECT_FALSE(mounted_anywhere_under(tmpdir_->path()));
		EXPECT_TRUE(std::filesystem::is_empty(tmpdir_->path())) << tmpdir_->path();
	}

	static Result mdbed(const std::vector<std::string> &args)
	{
		testbed::Run how;
		how.program = MDBED_PATH;
		std::vector<std::string> argv = {"mdbed"};
		argv.insert(argv.end(), args.begin(), args.end());
		return run_tool(argv, how);
	}

	// Set only when SetUp did not skip. It is destroyed after TearDown, so the directory is still
	// there to be checked.
	std::optional<TmpdirOverride> tmpdir_;
};

TEST_F(MdbedTest, ProgramFindsTheBedAndTheTools)
{
	// MDBED_COMPONENTS is left unquoted so that it splits into $1 and $2. Under set -e a failed
	// bracket test ends the script early, so reaching exit 3 shows that each check held.
	const std::string script = "set -eu; set -- $MDBED_COMPONENTS; echo $#; "
				   "for c; do [ -b $c ]; blockdev --getsize64 $c; done; "
				   "[ ! -e /etc/mdtab ]; echo \"$MDBED_MNT/md0 linear $1\" >/etc/mdtab; "
				   "command -v volhalt; volhalt -a 2>/dev/null || true; cat \"$MDBED_REQUESTS\"; "
				   "[ -e \"$MDBED_MNT/state\" ]; echo \"$MDBED_MNT\" >&2; exit 3";
	Result r = mdbed({"-c", "1M", "-c", "2K", "sh", "-c", script});
	const std::string tools = std::filesystem::path(tool_path()).parent_path().string();
	// 1M is 1048576 bytes and 2K is 2048. The last line is the request log: volhalt tried to stop
	// md0, which had no components, and got ENXIO.
	EXPECT_EQ(r.out, "2\n1048576\n2048\n" + tools + "/volhalt\nmd0 stop 0x00000000 ENXIO\n");
	// The only newline must be the last character, so any further message on standard error fails
	// the test.
	EXPECT_TRUE(r.err.starts_with(tmpdir_->path() + "/mdstand.") && r.err.ends_with("/mnt\n") &&
		    r.err.find('\n') == r.err.size() - 1)
		<< r.err;
	EXPECT_EQ(r.status, 3);
}

TEST_F(MdbedTest, LimitOrSignalEndsTheRunAndLeavesNothing)
{
	struct Case {
		const char *name;
		std::vector<std::string> options;
		std::string ends; // in the shell, after it started a process that would outlive it
		Result expected;
	};
	// One second is reported as 1000 ms. The statuses are 128 + 9 = 137 and 128 + 15 = 143.
	const std::vector<Case> cases = {
		{"limit", {"-t", "1"}, "wait", {"", "test bed: killed at the run's limit of 1000 ms\n", 128 + SIGKILL}},
		{"signal", {}, "kill -TERM $PPID; wait", {"", "test bed: run cancelled\n", 128 + SIGTERM}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args = c.options;
		for (const char *arg : {"-c", "1M", "sh", "-c"})
			args.push_back(arg);
		// Both pids are printed before the end comes. The sleep is far longer than the test, so it
		// is gone in time only if it was killed.
		args.push_back("echo $$; sleep 600 & echo $!; " + c.ends);
		Result r = mdbed(args);
		std::istringstream pids(r.out);
		pid_t shell = 0, sleeper = 0;
		pids >> shell >> sleeper;
		// With fewer than two numbers in the output sleeper stays 0, and there is no process to
		// look for below.
		ASSERT_GT(sleeper, 0) << r.out;
		EXPECT_EQ(r, (Result{std::to_string(shell) + "\n" + std::to_string(sleeper) + "\n", c.expected.err,
				     c.expected.status}));
		// The sleeper is orphaned when the shell dies and is reaped by another process, so its pid
		// may linger briefly.
		EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(sleeper); }));
	}
}

TEST_F(MdbedTest, BadUsage)
{
	const std::string usage = "usage: mdbed [-c SIZE]... [-t SECONDS] PROGRAM [ARG...]\nTry mdbed -h for more.\n";
	// 1000 is not a multiple of 512, and X is no known size suffix.
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
		{{}, usage},
		{{"-c", "1000", "true"}, "mdbed: 1000: not a size in whole sectors\n" + usage},
		{{"-c", "8X", "true"}, "mdbed: 8X: not a size in whole sectors\n" + usage},
		{{"-t", "0", "true"}, "mdbed: 0: not a number of seconds\n" + usage},
	};
	for (const auto &[args, err] : cases)
		EXPECT_EQ(mdbed(args), (Result{"", err, 2})) << testing::PrintToString(args);
}

} // namespace
} // namespace testbed
