// SPDX-License-Identifier: GPL-2.0-or-later
// The event monitor's pass, in process against the model of the md driver
// (md_model.h): which arrays it looks at, the lines it prints,
// the console line, what it leaves in the record, the program it runs for
// each change, the table it names things by, and a record it cannot write.
// Each pass is a child process, as each wake-up of the monitor is a pass
// of a process that lives on. The guest's Monitor suite proves the wait
// on the real driver's events.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "md_model.h"
#include "runner.h"
#include "volbind.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *HEADER = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";

class MonitorPass : public testing::Test {
      protected:
	void SetUp() override
	{
		record_file = temp.path() + "/state";
		table_file = temp.path() + "/mdtab";
		console_file = temp.path() + "/console";
		record_path = record_file.c_str();
		monitor_table_path = table_file.c_str();
		monitor_console_path = console_file.c_str();
		write_file(console_file, "");
		model::reset();
		for (int i = 0; i < 8; i++)
			dev.push_back(
				model::add_device("/dev/c" + std::to_string(i), static_cast<unsigned>(i + 1), 2048));
		// A device the table names by another path than its kernel name.
		dev.push_back(model::add_device("/dev/disk/half-b", 20, 2048));
	}
	static void write_file(const std::string &path, const std::string &text)
	{
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr) << path;
		fputs(text.c_str(), f);
		fclose(f);
	}
	// Makes passes in a child, as the monitor does; returns what it printed
	// and the last pass's status.
	testbed::Result pass(const monitor_settings &settings = {}, int passes = 1)
	{
		testbed::Run how;
		how.mdtab_kind = testbed::TableKind::inherited;
		return testbed::run_in_child(
			[&] {
				int status = 0;
				for (int i = 0; i < passes; i++)
					status = monitor_pass(settings);
				return status;
			},
			how);
	}
	// The record's text with every time as T.
	std::string record_text() const { return testbed::times_as_t(testbed::read_file(record_file)); }
	// md0, a raid1 of the table, loses its second half; md1, a raid5 the
	// table does not list, ends the rebuild of its third member.
	void failed_and_rebuilt()
	{
		write_file(table_file, "/dev/md0 raid1 /dev/c0 /dev/disk/half-b\n");
		model::fail_member(model::running_array(0, "raid1", {dev[0], dev[8]}), dev[8]);
		model::running_array(1, "raid5", {dev[2], dev[3], dev[4]});
		write_file(record_file, std::string(HEADER) + "md1 dirty 2048,2048,2048 /dev/c4=rebuilding@5\n");
	}

	testbed::TempDir temp{"voltest-monitor"};
	std::string record_file, table_file, console_file;
	std::vector<dev_t> dev;
};

TEST_F(MonitorPass, AFailedAndARebuiltMemberAreNotedAndReportedOnce)
{
	failed_and_rebuilt();
	const std::string failed = "/dev/md0: /dev/disk/half-b failed, marked out of date\n";
	EXPECT_EQ(pass(), (testbed::Result{"", failed + "/dev/md1: /dev/c4 is rebuilt\n", 0}));
	EXPECT_EQ(testbed::read_file(console_file), failed);
	const std::string noted =
		std::string(HEADER) + "md1 dirty 2048,2048,2048\nmd0 dirty - /dev/disk/half-b=failed@T\n";
	EXPECT_EQ(record_text(), noted);

	// The next event changes nothing: nothing more is said or written.
	struct stat before, after;
	ASSERT_EQ(stat(record_file.c_str(), &before), 0);
	EXPECT_EQ(pass(), (testbed::Result{"", "", 0}));
	ASSERT_EQ(stat(record_file.c_str(), &after), 0);
	EXPECT_EQ(before.st_ino, after.st_ino);
	EXPECT_EQ(testbed::read_file(console_file), failed);
}

TEST_F(MonitorPass, OnlyRunningArraysWithRedundancyAreLookedAt)
{
	// A raid1 being assembled, its second member not registered yet, and
	// a raid0 and a linear array, which have nothing to rebuild.
	write_file(table_file, "/dev/md0 raid1 /dev/c0 /dev/c1\n/dev/md1 raid0 /dev/c2 /dev/c3\n");
	model::Array &assembling = model::add_array(0);
	assembling.set_up = true;
	assembling.raid_disks = 2;
	assembling.members[0] = {0, 0, dev[0], "in_sync"};
	model::fail_member(model::running_array(1, "raid0", {dev[2], dev[3]}), dev[3]);
	model::fail_member(model::running_array(2, "linear", {dev[4], dev[5]}), dev[5]);
	EXPECT_EQ(pass(), (testbed::Result{"", "", 0}));
	EXPECT_FALSE(fs::exists(record_file));
}

// The journal takes a line's priority from its "<N>" prefix: the monitor
// writes one only where standard error is the journal's stream.
TEST_F(MonitorPass, LinesCarryPrioritiesOnlyOnTheJournalsStream)
{
	for (bool journal : {true, false}) {
		SCOPED_TRACE(journal ? "the journal's stream" : "another stream");
		failed_and_rebuilt();
		testbed::Run how;
		how.mdtab_kind = testbed::TableKind::inherited;
		testbed::Result r = testbed::run_in_child(
			[&] {
				struct stat st;
				fstat(STDERR_FILENO, &st);
				std::string stream = std::to_string(st.st_dev) + ":" +
						     std::to_string(journal ? st.st_ino : st.st_ino + 1);
				setenv("JOURNAL_STREAM", stream.c_str(), 1);
				return monitor_pass({.alert = nullptr});
			},
			how);
		const std::string warning = journal ? "<4>" : "", notice = journal ? "<5>" : "";
		EXPECT_EQ(r, (testbed::Result{"",
					      warning + "/dev/md0: /dev/disk/half-b failed, marked out of date\n" +
						      notice + "/dev/md1: /dev/c4 is rebuilt\n",
					      0}));
	}
}

TEST_F(MonitorPass, TheProgramGetsEachChangeInTurnWithAFixedPath)
{
	failed_and_rebuilt();
	const std::string program = temp.path() + "/alert", log = temp.path() + "/alerts";
	// Slow, so that a program not waited for would write after the pass;
	// SIGPIPE, which the monitor ignores, is back at its default.
	write_file(program, "#!/bin/sh\nsleep 0.2\nignored=0x$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)\n"
			    "echo \"$# [$0] [$1] [$2] [$3] $(env | sort | tr '\\n' ' ')SIGPIPE ignored: $((ignored >> "
			    "12 & 1))\" >>" +
				    log + "\n");
	fs::permissions(program, fs::perms::owner_all);
	setenv("VOLTEST_NOT_PASSED", "1", 1);
	testbed::Run how;
	how.mdtab_kind = testbed::TableKind::inherited;
	testbed::Result r = testbed::run_in_child(
		[&] {
			signal(SIGPIPE, SIG_IGN);
			return monitor_pass({.alert = program.c_str()});
		},
		how);
	unsetenv("VOLTEST_NOT_PASSED");
	EXPECT_EQ(r.status, 0) << r.err;
	// sh itself adds PWD (and, as dash, nothing else) to what it was given.
	const std::string environment =
		" PATH=/usr/sbin:/usr/bin:/sbin:/bin PWD=" + fs::current_path().string() + " SIGPIPE ignored: 0\n";
	EXPECT_EQ(testbed::read_file(log), "3 [" + program + "] [failed] [/dev/md0] [/dev/disk/half-b]" + environment +
						   "3 [" + program + "] [rebuilt] [/dev/md1] [/dev/c4]" + environment);
}

TEST_F(MonitorPass, AProgramThatFailsIsReportedAndTheMonitorGoesOn)
{
	struct Case {
		std::string name, script, err;
	};
	const std::string program = temp.path() + "/alert";
	const std::vector<Case> cases = {
		{"exit status", "#!/bin/sh\nexit 3\n", program + ": exit status 3\n"},
		{"killed", "#!/bin/sh\nkill -9 $$\n", program + ": killed by signal 9\n"},
		{"missing", "", program + ": No such file or directory\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		model::reset();
		dev = {model::add_device("/dev/c0", 1, 2048), model::add_device("/dev/c1", 2, 2048)};
		unlink(record_file.c_str());
		unlink(table_file.c_str());
		unlink(program.c_str());
		if (!c.script.empty()) {
			write_file(program, c.script);
			fs::permissions(program, fs::perms::owner_all);
		}
		model::fail_member(model::running_array(0, "raid1", {dev[0], dev[1]}), dev[1]);
		model::fail_member(model::running_array(1, "raid1", {dev[1], dev[0]}), dev[0]);
		EXPECT_EQ(pass({.alert = program.c_str()}),
			  (testbed::Result{"",
					   "/dev/md0: /dev/c1 failed, marked out of date\n" + c.err +
						   "/dev/md1: /dev/c0 failed, marked out of date\n" + c.err,
					   0}));
	}
}

// The table names the array and its members where it lists the array; a
// table the monitor cannot use, or an entry the tool's reader would end the
// program on, names nothing and ends nothing.
TEST_F(MonitorPass, TheTableNamesWhatItCan)
{
	struct Case {
		std::string name, table, err;
		testbed::TableKind kind = testbed::TableKind::file;
	};
	const std::string by_table = "/dev/md0: /dev/disk/half-b failed, marked out of date\n";
	const std::string by_kernel = "/dev/md0: /dev/half-b failed, marked out of date\n";
	const std::vector<Case> cases = {
		{"listed", "/dev/md0 raid1 /dev/c0 /dev/disk/half-b\n", by_table},
		{"after comments and an unknown personality",
		 "# mirrors\n/dev/md1 mirror /dev/c2 /dev/c3\n  \t/dev/md0 raid1,4k,0,0x1234 /dev/c0 /dev/disk/half-b "
		 "# "
		 "b\n",
		 by_table},
		{"zero-padded", "/dev/md00 raid1 /dev/c0 /dev/disk/half-b",
		 "/dev/md00: /dev/disk/half-b failed, "
		 "marked out of date\n"},
		{"first entry only", "/dev/md0 raid1 /dev/c0 /dev/disk/half-b\n/dev/md0 raid1 /dev/c1 /dev/c2\n",
		 by_table},
		{"another array", "/dev/md10 raid1 /dev/c0 /dev/disk/half-b\n", by_kernel},
		{"a comment", "# /dev/md0 raid1 /dev/c0 /dev/disk/half-b\n", by_kernel},
		{"after data", "/dev/md9 raid1 /dev/c5 # /dev/md0 raid1 /dev/c0 /dev/disk/half-b\n", by_kernel},
		// The tool's reader keeps 255 characters of a line: the rest is a
		// line of its own.
		{"cut into a line", "/dev/md9" + std::string(247, ' ') + "/dev/md0 raid1 /dev/c0 /dev/disk/half-b\n",
		 by_table},
		{"missing", "", by_kernel},
		{"a directory", "", by_kernel, testbed::TableKind::directory},
		{"a FIFO nobody writes", "", by_kernel, testbed::TableKind::fifo_without_writer},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(record_file.c_str());
		fs::remove_all(table_file);
		if (c.kind == testbed::TableKind::directory)
			fs::create_directory(table_file);
		else if (c.kind == testbed::TableKind::fifo_without_writer)
			ASSERT_EQ(mkfifo(table_file.c_str(), 0644), 0);
		else if (c.name != "missing")
			write_file(table_file, c.table);
		model::fail_member(model::running_array(0, "raid1", {dev[0], dev[8]}), dev[8]);
		EXPECT_EQ(pass(), (testbed::Result{"", c.err, 0}));
	}
}

TEST_F(MonitorPass, ARecordThatCannotBeWrittenIsReportedOnceAndTriedAgain)
{
	model::fail_member(model::running_array(0, "raid1", {dev[0], dev[1]}), dev[1]);
	model::fail_member(model::running_array(1, "raid1", {dev[2], dev[3]}), dev[3]);
	write_file(temp.path() + "/file", "");
	const std::string unwritable = temp.path() + "/file/state";
	record_path = unwritable.c_str();
	// Two passes in one process: the second says nothing new and fails too.
	EXPECT_EQ(pass({}, 2), (testbed::Result{"",
						"/dev/md0: " + unwritable + ": Not a directory\n/dev/md1: " +
							unwritable + ": Not a directory\n",
						1}));
	EXPECT_EQ(testbed::read_file(console_file), "");
	// Once the record can be written, the next pass notes both.
	record_path = record_file.c_str();
	EXPECT_EQ(pass(), (testbed::Result{"",
					   "/dev/md0: /dev/c1 failed, marked out of date\n"
					   "/dev/md1: /dev/c3 failed, marked out of date\n",
					   0}));
}

// Status 2, which is neither of the answers of -c.
TEST(MonitorProgram, UsageErrorsEndItWithStatus2)
{
	const std::string usage =
		"usage: volbind-monitor [-1] [-x program] | -m initramfs-record hook-copy | -c hook-copy\n";
	const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
		{{"volbind-monitor", "-q"}, "volbind-monitor: invalid option -- 'q'\n" + usage},
		{{"volbind-monitor", "-x"}, "volbind-monitor: option requires an argument -- 'x'\n" + usage},
		{{"volbind-monitor", "-1", "md0"}, usage},
		{{"volbind-monitor", "-m", "left"}, usage},
		{{"volbind-monitor", "-m", "left", "copy", "more"}, usage},
		{{"volbind-monitor", "-c"}, usage},
		{{"volbind-monitor", "-c", "-m", "left", "copy"}, usage},
		{{"volbind-monitor", "-1", "-c", "copy"}, usage},
		{{"volbind-monitor", "-x", "", "-c", "copy"}, usage},
	};
	for (const auto &[argv, err] : cases) {
		SCOPED_TRACE(argv.back());
		testbed::Run how;
		how.program = VOLBIND_MONITOR;
		how.mdtab_kind = testbed::TableKind::inherited;
		EXPECT_EQ(testbed::run_tool(argv, how), (testbed::Result{"", err, 2}));
	}
}

} // namespace
