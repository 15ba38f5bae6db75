// SPDX-License-Identifier: GPL-2.0-or-later
// The runner: its limit, the output it keeps, the descriptors a run starts
// with and the kinds of table it can have. A shell stands in for the tool.
#include "common.h"
#include "runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testbed {
namespace {

using namespace std::chrono_literals;

Result sh(const std::string &script, testbed::Run how = {})
{
	how.program = "/bin/sh";
	return run_tool({"sh", "-c", script}, how);
}

class RunnerTest : public testing::Test {
      protected:
	void SetUp() override
	{
		if (const std::string why = namespace_unavailable(); !why.empty())
			GTEST_SKIP() << why;
	}
};

// A temporary root of the test's own, so that what a run leaves there shows.
class RunnerCleanupTest : public RunnerTest {
      protected:
	void SetUp() override
	{
		RunnerTest::SetUp();
		if (!IsSkipped())
			tmpdir_.emplace();
	}
	void TearDown() override
	{
		if (tmpdir_) {
			EXPECT_TRUE(std::filesystem::is_empty(tmpdir_->path())) << tmpdir_->path();
		}
	}

	std::optional<TmpdirOverride> tmpdir_;
};

TEST_F(RunnerCleanupTest, ProgramPrintingForEverIsKilledAtTheLimitAndLeavesNothing)
{
	testbed::Run how;
	how.limit = 500ms;
	const auto started = std::chrono::steady_clock::now();
	// A background process that would outlive the shell, and both streams
	// written as fast as the pipes take it.
	Result r = sh("sleep 600 & echo $!; yes >&2 & exec yes", how);
	const auto took = std::chrono::steady_clock::now() - started;

	EXPECT_EQ(r.status, 128 + SIGKILL);
	EXPECT_GE(took, 500ms);
	EXPECT_LT(took, 20s) << "the run's own limit, not the default";
	std::string ys;
	while (ys.size() < KEPT_OUTPUT)
		ys += "y\n";
	const std::string sleeper = r.out.substr(0, r.out.find('\n'));
	EXPECT_EQ(r.out, (sleeper + "\n" + ys).substr(0, KEPT_OUTPUT) + std::string(CUT_NOTE));
	EXPECT_EQ(r.err, ys + std::string(CUT_NOTE) + "test bed: killed at the run's limit of 500 ms\n");

	// The whole process group went, and with it the private namespace.
	ASSERT_FALSE(sleeper.empty());
	const pid_t pid = std::stoi(sleeper);
	EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "sleep " << pid << " outlived the run";
	EXPECT_FALSE(mounted_anywhere_under(tmpdir_->path()));
}

// The test process dies without running destructors, as under the kernel's
// out-of-memory killer.
TEST_F(RunnerTest, KilledRunnerTakesTheRunWithIt)
{
	TempDir dir("runner-killed");
	const std::string pid_file = dir.path() + "/pid";
	const pid_t runner = fork();
	ASSERT_GE(runner, 0) << std::strerror(errno);
	if (runner == 0) {
		// The run's own directory goes into dir, which the test removes.
		setenv("TMPDIR", dir.path().c_str(), 1);
		sh("echo $$ >" + pid_file + ".new; mv " + pid_file + ".new " + pid_file + "; exec sleep 600");
		_exit(0);
	}
	pid_t run = 0;
	EXPECT_TRUE(eventually([&] {
		std::istringstream(read_file(pid_file)) >> run;
		return run > 0;
	}));
	kill(runner, SIGKILL);
	waitpid(runner, nullptr, 0);
	ASSERT_GT(run, 0);
	EXPECT_TRUE(eventually([&] { return process_gone(run); })) << "sleep " << run << " outlived its runner";
}

TEST_F(RunnerTest, OutputIsKeptUpToTheCap)
{
	for (size_t bytes : {KEPT_OUTPUT, KEPT_OUTPUT + 1, 3 * KEPT_OUTPUT}) {
		SCOPED_TRACE(bytes);
		const std::string n = std::to_string(bytes);
		const std::string kept = std::string(std::min(bytes, KEPT_OUTPUT), '\0') +
					 std::string(bytes > KEPT_OUTPUT ? CUT_NOTE : "");
		EXPECT_EQ(sh("head -c " + n + " /dev/zero; head -c " + n + " /dev/zero >&2"), (Result{kept, kept, 0}));
	}
}

TEST_F(RunnerTest, StandardDescriptorsStartClosedOnRequest)
{
	char dir[] = "/tmp/runner-fds.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
	const std::string report = std::string(dir) + "/fds";
	// What the shell holds at start, as a subshell sees it ($$ is still the
	// shell's), written where no standard descriptor is needed; then one
	// line on each stream.
	const std::string script = "(for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then readlink /proc/$$/fd/$fd; "
				   "else echo closed; fi; done) 9>" +
				   report + " >&9; echo out 2>/dev/null; echo err >&2; exit 0";
	for (const std::vector<int> &closed : std::vector<std::vector<int>>{{}, {0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
		bool is_closed[3] = {};
		std::string trace;
		for (int fd : closed) {
			is_closed[fd] = true;
			trace += std::to_string(fd) + " ";
		}
		SCOPED_TRACE("closed: " + trace);
		testbed::Run how;
		how.closed = closed;
		EXPECT_EQ(sh(script, how), (Result{is_closed[1] ? "" : "out\n", is_closed[2] ? "" : "err\n", 0}));
		std::istringstream lines(read_file(report));
		std::string seen[3];
		for (std::string &line : seen)
			std::getline(lines, line);
		EXPECT_EQ(seen[0], is_closed[0] ? "closed" : "/dev/null");
		for (int fd : {1, 2})
			if (is_closed[fd])
				EXPECT_EQ(seen[fd], "closed") << fd;
			else
				EXPECT_TRUE(seen[fd].starts_with("pipe:")) << fd << ": " << seen[fd];
	}
	unlink(report.c_str());
	rmdir(dir);

	testbed::Run bad;
	bad.closed = {3};
	EXPECT_THROW(sh("exit 0", bad), std::invalid_argument);
	bad.closed = {0};
	bad.mdtab_kind = TableKind::stdin_pipe;
	EXPECT_THROW(sh("exit 0", bad), std::invalid_argument);
}

// Standard output apart, in the same pipe as standard error, or into a
// pipe nobody reads any more.
TEST_F(RunnerTest, WhereStandardOutputGoes)
{
	const std::string script = "echo one; echo two >&2; echo three";
	EXPECT_EQ(sh(script), (Result{"one\nthree\n", "two\n", 0}));
	testbed::Run how;
	how.output = testbed::Run::Output::with_errors;
	EXPECT_EQ(sh(script, how), (Result{"", "one\ntwo\nthree\n", 0}));
	how.output = testbed::Run::Output::reader_gone;
	EXPECT_EQ(sh("trap '' PIPE; echo lost || echo refused >&2", how),
		  (Result{"", "sh: 1: echo: echo: I/O error\nrefused\n", 0}));
	EXPECT_EQ(sh("echo lost; echo not reached >&2", how), (Result{"", "", 128 + SIGPIPE}));
	how.closed = {1};
	EXPECT_THROW(sh(script, how), std::invalid_argument);
}

TEST_F(RunnerTest, TablesThatAreNotRegularFiles)
{
	const std::string small = "md0 linear /dev/loop0\n";
	// More than a pipe holds by default.
	std::string big;
	while (big.size() < 200000)
		big += "# a comment line of the table, long enough to fill it quickly\n";
	const std::string big_size = std::to_string(big.size()) + "\n";
	struct Case {
		const char *name;
		TableKind kind;
		std::string text;
		std::string script;
		Result expected;
		std::chrono::milliseconds limit = 30s;
		mode_t mode = 0644;
	};
	const std::vector<Case> cases = {
		{"a link to a pipe on standard input",
		 TableKind::stdin_pipe,
		 small,
		 "readlink /etc/mdtab; [ -p /dev/stdin ] && cat /etc/mdtab",
		 {"/dev/stdin\n" + small, "", 0}},
		{"a pipe holding more than its default size",
		 TableKind::stdin_pipe,
		 big,
		 "wc -c </etc/mdtab",
		 {big_size, "", 0}},
		{"a pipe read in part", TableKind::stdin_pipe, big, "head -c 5 /etc/mdtab", {big.substr(0, 5), "", 0}},
		{"a pipe never read", TableKind::stdin_pipe, big, "exit 3", {"", "", 3}},
		{"a FIFO with a writer", TableKind::fifo, small, "[ -p /etc/mdtab ] && cat /etc/mdtab", {small, "", 0}},
		{"a FIFO with a writer, holding more than a pipe's default size",
		 TableKind::fifo,
		 big,
		 "wc -c </etc/mdtab",
		 {big_size, "", 0}},
		{"a FIFO with a writer, never opened", TableKind::fifo, big, "exit 3", {"", "", 3}},
		{"a FIFO without a writer, its mode",
		 TableKind::fifo_without_writer,
		 "",
		 "stat -c '%F %a' /etc/mdtab",
		 {"fifo 640\n", "", 0},
		 30s,
		 0640},
		{"a FIFO without a writer, opened without waiting",
		 TableKind::fifo_without_writer,
		 "",
		 "dd if=/etc/mdtab iflag=nonblock status=none && echo end",
		 {"end\n", "", 0}},
		{"a FIFO without a writer, opened waiting for one",
		 TableKind::fifo_without_writer,
		 "",
		 "cat /etc/mdtab",
		 {"", "test bed: killed at the run's limit of 300 ms\n", 128 + SIGKILL},
		 300ms},
		{"a directory",
		 TableKind::directory,
		 "",
		 "[ -d /etc/mdtab ] && echo directory",
		 {"directory\n", "", 0}},
		{"a regular file the run changes",
		 TableKind::file,
		 small,
		 "echo >>/etc/mdtab",
		 {"", "test bed: the run changed /etc/mdtab\n", 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		testbed::Run how;
		how.mdtab = c.text;
		how.mdtab_kind = c.kind;
		how.mdtab_mode = c.mode;
		how.limit = c.limit;
		EXPECT_EQ(sh(c.script, how), c.expected);
	}
}

} // namespace
} // namespace testbed
