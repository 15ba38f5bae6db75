// SPDX-License-Identifier: GPL-2.0-or-later
// voltab -s and -c in process, against the model of the md driver
// (md_model.h) and a record in a temporary directory: the line
// of each state an array and its members can be in, the arrays the table
// does not list, the exit status, and the check's driver calls, waits and
// reports. Each view or check is a child process, as each run of voltab is.
// The table is given to the view entry by entry, or is a file of the
// test's: no root is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "md_model.h"
#include "runner.h"
#include "volbind.h"

namespace {

constexpr uint32_t RAID0 = 0x00020000, RAID1 = 0x00030000, RAID5 = 0x00040000;

// An entry of the table.
struct TableEntry {
	std::string array;
	uint32_t personality;
	std::vector<std::string> components;
};

// The components of the tests: /dev/sdb1 ... /dev/sdg1, of 1 MiB each.
std::string disk(char letter)
{
	return std::string("/dev/sd") + letter + "1";
}

std::string record()
{
	return model::driver().record;
}

// Replaces every {tmp} in text by dir.
std::string with_dir(std::string text, const std::string &dir)
{
	for (size_t at; (at = text.find("{tmp}")) != std::string::npos;)
		text.replace(at, 5, dir);
	return text;
}

class Status : public testing::Test {
      protected:
	void SetUp() override
	{
		record_file = temp.path() + "/state";
		record_path = record_file.c_str();
		// The record's times are shown in local time: UTC here.
		setenv("TZ", "UTC", 1);
		tzset();
		// Each wait reads sync_action a few times at most.
		check_wait_ms = 20;
		model::reset();
		for (char letter = 'b'; letter <= 'g'; letter++)
			model::add_device(disk(letter), static_cast<unsigned>(letter - 'a'), 2048);
	}
	// An array running with the members in slots 0, 1, ..., with its node
	// /dev/mdN.
	model::Array &running(unsigned minor, const char *level, const std::string &members)
	{
		std::vector<dev_t> devs;
		for (char letter : members)
			devs.push_back(letter == '-' ? 0 : of(letter));
		model::Array &a = model::running_array(minor, level, {});
		a.raid_disks = static_cast<int>(devs.size());
		for (size_t slot = 0; slot < devs.size(); slot++)
			if (devs[slot] != 0)
				a.members[slot] = {static_cast<int>(slot), static_cast<int>(slot), devs[slot],
						   "in_sync"};
		model::add_node("/dev/md" + std::to_string(minor), a);
		return a;
	}
	// The device number of the component /dev/sdX1.
	static dev_t of(char letter) { return md_device_of(disk(letter).c_str()); }
	// What add_node needs of an array for a node of the device dev.
	static model::Array node_of(dev_t dev)
	{
		model::Array a{};
		a.dev = dev;
		return a;
	}
	void write_record(const std::string &lines) const { ASSERT_TRUE(testbed::write_file(record_file, lines)); }
	// voltab with the arguments, in a child process, on the table at path;
	// the table's path in what it prints reads as /etc/mdtab.
	testbed::Result voltab(std::vector<std::string> words, const std::string &path, testbed::Run how = inherited())
	{
		model::driver().record[0] = '\0';
		words.insert(words.begin(), "voltab");
		testbed::Result r = testbed::run_in_child(
			[&] {
				std::vector<char *> argv;
				for (std::string &word : words)
					argv.push_back(word.data());
				argv.push_back(nullptr);
				return voltab_command(static_cast<int>(words.size()), argv.data(), path.c_str());
			},
			how);
		for (std::string *text : {&r.out, &r.err})
			for (size_t at; (at = text->find(path)) != std::string::npos;)
				text->replace(at, path.size(), "/etc/mdtab");
		return r;
	}
	// The status view of a table.
	testbed::Result view(const std::vector<TableEntry> &table)
	{
		std::string text;
		for (const TableEntry &e : table) {
			text += e.array + (e.personality == RAID0   ? " raid0"
					   : e.personality == RAID1 ? " raid1"
								    : " raid5");
			for (const std::string &component : e.components)
				text += " " + component;
			text += "\n";
		}
		const std::string path = temp.path() + "/view-mdtab";
		EXPECT_TRUE(testbed::write_file(path, text));
		return voltab({"-s"}, path);
	}
	// voltab -c of the arrays at paths.
	testbed::Result check(std::vector<std::string> paths, const testbed::Run &how = inherited())
	{
		paths.insert(paths.begin(), "-c");
		return voltab(paths, how.table_at.empty() ? temp.path() + "/no-mdtab" : how.table_at, how);
	}
	static testbed::Run inherited()
	{
		testbed::Run how;
		how.mdtab_kind = testbed::TableKind::inherited;
		return how;
	}

	testbed::TempDir temp{"voltest-status"};
	std::string record_file;
};

// Each state of an array and its members, as the only array of the table.
TEST_F(Status, ALineForEachState)
{
	const std::string header = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";
	const struct {
		const char *name;
		std::function<void()> setup;
		TableEntry entry;
		std::string out;
		int status;
	} cases[] = {
		{"healthy raid1",
		 [&] { running(0, "raid1", "bc"); },
		 {"/dev/md0", RAID1, {disk('b'), disk('c')}},
		 "/dev/md0: runs\n",
		 0},
		{"healthy raid5",
		 [&] { running(0, "raid5", "bcd"); },
		 {"/dev/md0", RAID5, {disk('b'), disk('c'), disk('d')}},
		 "/dev/md0: runs\n",
		 0},
		{"healthy raid0",
		 [&] { running(0, "raid0", "bc"); },
		 {"/dev/md0", RAID0, {disk('b'), disk('c')}},
		 "/dev/md0: runs\n",
		 0},
		{"a failed half",
		 [&] { model::fail_member(running(1, "raid1", "bc"), of('c')); },
		 {"/dev/md1", RAID1, {disk('b'), disk('c')}},
		 "/dev/md1: runs degraded, /dev/sdc1 failed\n",
		 1},
		{"a raid5 started without a member",
		 [&] { running(1, "raid5", "b-d"); },
		 {"/dev/md1", RAID5, {disk('b'), disk('c'), disk('d')}},
		 "/dev/md1: runs degraded, /dev/sdc1 missing\n",
		 1},
		{"a half being rebuilt",
		 [&] {
			 model::Array &a = running(2, "raid1", "b-");
			 a.members[1] = {1, 1, of('d'), "spare"};
			 strcpy(a.sync_action, "recover");
		 },
		 {"/dev/md2", RAID1, {disk('b'), disk('d')}},
		 "/dev/md2: rebuilds (25%), /dev/sdd1 rebuilding\n",
		 1},
		{"a spare waiting for a recovery",
		 [&] {
			 running(2, "raid1", "b-").members[1] = {1, -1, of('d'), "spare"};
		 },
		 {"/dev/md2", RAID1, {disk('b'), disk('d')}},
		 "/dev/md2: runs degraded, /dev/sdd1 spare\n",
		 1},
		{"a check running",
		 [&] { strcpy(running(0, "raid1", "bc").sync_action, "check"); },
		 {"/dev/md0", RAID1, {disk('b'), disk('c')}},
		 "/dev/md0: checks (25%)\n",
		 0},
		{"no such array", [] {}, {"{tmp}/md3", RAID1, {disk('b'), disk('c')}}, "{tmp}/md3: stopped\n", 1},
		{"a node of no array",
		 [&] { model::add_node("/dev/md3", node_of(makedev(9, 3))); },
		 {"/dev/md3", RAID1, {disk('b'), disk('c')}},
		 "/dev/md3: stopped\n",
		 1},
		{"inactive with members",
		 [&] {
			 model::Array &a = running(3, "raid1", "bc");
			 a.running = false;
		 },
		 {"/dev/md3", RAID1, {disk('b'), disk('c')}},
		 "/dev/md3: stopped\n",
		 1},
		{"in sync but out of date by the record",
		 [&] {
			 running(4, "raid1", "be");
			 write_record(header + "md4 dirty 2048,2048 /dev/sde1=failed@1798185600\n");
		 },
		 {"/dev/md4", RAID1, {disk('b'), disk('e')}},
		 "/dev/md4: runs, /dev/sde1 out of date since 2026-12-25 08:00\n",
		 1},
		{"marked by its kernel name",
		 [&] {
			 running(4, "raid1", "be");
			 model::add_node("/dev/disk/by-id/e", node_of(of('e')));
			 write_record(header + "md4 dirty 2048,2048 /dev/sde1=missing@1798185600\n");
		 },
		 {"/dev/md4", RAID1, {disk('b'), "/dev/disk/by-id/e"}},
		 "/dev/md4: runs, /dev/disk/by-id/e out of date since 2026-12-25 08:00\n",
		 1},
		{"rebuilt, its mark not yet taken away",
		 [&] {
			 running(4, "raid1", "be");
			 write_record(header + "md4 dirty 2048,2048 /dev/sde1=rebuilding@1798185600\n");
		 },
		 {"/dev/md4", RAID1, {disk('b'), disk('e')}},
		 "/dev/md4: runs\n",
		 0},
		{"the members in other slots",
		 [&] { running(5, "raid1", "cb"); },
		 {"/dev/md5", RAID1, {disk('b'), disk('c')}},
		 "/dev/md5: runs, /dev/sdb1 in slot 1, /dev/sdc1 in slot 0\n",
		 1},
		{"a member the table does not list",
		 [&] { running(5, "raid1", "bf"); },
		 {"/dev/md5", RAID1, {disk('b'), disk('c')}},
		 "/dev/md5: runs, /dev/sdc1 missing, /dev/sdf1 not in /etc/mdtab\n",
		 1},
		{"another level and more slots",
		 [&] { running(5, "raid0", "bcd"); },
		 {"/dev/md5", RAID1, {disk('b'), disk('c')}},
		 "/dev/md5: runs, raid0 in place of raid1, 3 slots in place of 2, /dev/sdd1 not in /etc/mdtab\n",
		 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		model::reset();
		for (char letter = 'b'; letter <= 'g'; letter++)
			model::add_device(disk(letter), static_cast<unsigned>(letter - 'a'), 2048);
		unlink(record_file.c_str());
		c.setup();
		const std::string before = testbed::read_file(record_file);
		TableEntry entry = c.entry;
		entry.array = with_dir(entry.array, temp.path());
		EXPECT_EQ(view({entry}), (testbed::Result{with_dir(c.out, temp.path()), "", c.status}));
		// The view writes nothing: not the driver, not the record.
		EXPECT_EQ(record().find("write"), std::string::npos) << record();
		EXPECT_EQ(testbed::read_file(record_file), before);
	}
}

// The table's arrays in its order, then the running arrays it does not
// list; the status counts the table's arrays that are not healthy only.
TEST_F(Status, TheTableThenTheArraysItDoesNotList)
{
	running(0, "raid1", "bc");
	model::fail_member(running(1, "raid1", "de"), of('e'));
	running(9, "raid1", "f-");
	running(12, "raid0", "g");
	model::add_array(13); // nothing set up: no array that runs
	EXPECT_EQ(view({{"/dev/md1", RAID1, {disk('d'), disk('e')}},
			{"/dev/md0", RAID1, {disk('b'), disk('c')}},
			{"/dev/md2", RAID1, {disk('b'), disk('c')}}}),
		  (testbed::Result{"/dev/md1: runs degraded, /dev/sde1 failed\n/dev/md0: runs\n/dev/md2: stopped\n"
				   "md9: runs degraded, not in /etc/mdtab\nmd12: runs, not in /etc/mdtab\n",
				   "", 2}));
	EXPECT_EQ(view({}), (testbed::Result{"md0: runs, not in /etc/mdtab\nmd1: runs degraded, not in /etc/mdtab\n"
					     "md9: runs degraded, not in /etc/mdtab\nmd12: runs, not in /etc/mdtab\n",
					     "", 0}));
}

// More arrays of the table not healthy than an exit status holds.
TEST_F(Status, TheStatusStopsAt255)
{
	std::vector<TableEntry> table;
	std::string out;
	for (int i = 0; i < 300; i++) {
		table.push_back({temp.path() + "/md" + std::to_string(i), RAID1, {disk('b')}});
		out += temp.path() + "/md" + std::to_string(i) + ": stopped\n";
	}
	EXPECT_EQ(view(table), (testbed::Result{out, "", 255}));
}

// An array of the legacy driver, which sysfs does not show, a regular file,
// a record that cannot be read.
TEST_F(Status, WhatTheViewCannotShow)
{
	running(0, "raid1", "bc");
	const std::string legacy = temp.path() + "/md1", file = temp.path() + "/file";
	model::add_legacy_array(legacy, 20);
	ASSERT_TRUE(testbed::write_file(file, ""));
	EXPECT_EQ(view({{file, RAID1, {disk('d')}}}),
		  (testbed::Result{"", file + ": the status view needs the current md interface\n", 1}));
	EXPECT_EQ(view({{legacy, RAID1, {disk('d')}}, {"/dev/md0", RAID1, {disk('b'), disk('c')}}}),
		  (testbed::Result{"", legacy + ": the status view needs the current md interface\n", 1}));
	EXPECT_EQ(view({{"/dev/md0", RAID1, {disk('b'), disk('c')}}, {legacy, RAID1, {disk('d')}}}),
		  (testbed::Result{"/dev/md0: runs\n", legacy + ": the status view needs the current md interface\n",
				   1}));

	write_record("md0 clean 2048,2048 /dev/sdc1=lost@1\n");
	EXPECT_EQ(view({{"/dev/md0", RAID1, {disk('b'), disk('c')}}}),
		  (testbed::Result{"/dev/md0: runs\n", record_file + ": line 1 is not a line of the record\n", 1}));
	ASSERT_EQ(unlink(record_file.c_str()), 0);
	ASSERT_EQ(mkdir(record_file.c_str(), 0755), 0);
	running(1, "raid1", "de");
	EXPECT_EQ(view({{"/dev/md0", RAID1, {disk('b'), disk('c')}}, {"/dev/md1", RAID1, {disk('d'), disk('e')}}}),
		  (testbed::Result{"/dev/md0: runs\n/dev/md1: runs\n", record_file + ": Is a directory\n", 2}));
	ASSERT_EQ(rmdir(record_file.c_str()), 0);
}

// Ends the checks of the model's arrays as the kernel would, each once its
// check has begun, with mismatches[minor] mismatched sectors, while a run
// waits for them.
class Finisher {
      public:
	explicit Finisher(std::vector<std::pair<unsigned, int>> mismatches)
	    : thread_([this, mismatches] {
		      for (const auto &[minor, count] : mismatches) {
			      model::Array *a = nullptr;
			      ok_ &= testbed::eventually(
				      [&] {
					      for (model::Array &array : model::driver().arrays)
						      if (array.dev == makedev(9, minor) &&
							  strcmp(array.sync_action, "check") == 0)
							      a = &array;
					      return a != nullptr;
				      },
				      std::chrono::seconds(60));
			      if (a != nullptr)
				      model::finish_sync(*a, count);
		      }
	      })
	{}
	~Finisher()
	{
		if (thread_.joinable())
			thread_.join();
	}
	// Whether every check ended.
	bool join()
	{
		thread_.join();
		return ok_;
	}

      private:
	bool ok_ = true;
	std::thread thread_;
};

// The record of calls with each run of reads of sync_action as one read:
// how often a wait reads it depends on when the check ends.
std::string calls()
{
	std::string text = record(), out;
	const std::string read = "read sync_action\n";
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at) + 1;
		std::string line = text.substr(at, end - at);
		if (line != read || !out.ends_with(read))
			out += line;
		at = end;
	}
	return out;
}

// Every check begins before the first is waited for; each array's
// mismatches are reported once its check is over, a mismatch as a warning.
TEST_F(Status, TheChecksBeginThenEachIsWaitedFor)
{
	running(0, "raid1", "bc");
	running(1, "raid5", "def");
	Finisher finisher({{1, 128}, {0, 0}});
	EXPECT_EQ(check({"/dev/md0", "/dev/md1"}),
		  (testbed::Result{"/dev/md0: 0 mismatched sectors\n", "/dev/md1: 128 mismatched sectors\n", 1}));
	EXPECT_TRUE(finisher.join());
	// Both checks begin before the first is waited for.
	const std::string both = calls();
	EXPECT_LT(both.rfind("write sync_action check\n"), both.find("read mismatch_cnt\n")) << both;
	for (const model::Array &a : model::driver().arrays)
		EXPECT_STREQ(a.dev != 0 ? a.sync_action : "idle", "idle");

	Finisher one({{0, 1}});
	EXPECT_EQ(check({"/dev/md0"}), (testbed::Result{"", "/dev/md0: 1 mismatched sector\n", 1}));
	EXPECT_TRUE(one.join());
}

// Arrays that cannot be checked are reported and counted, and the others
// checked all the same.
TEST_F(Status, WhatCannotBeChecked)
{
	running(0, "raid1", "bc");
	running(1, "raid0", "de");
	running(2, "raid1", "f-");
	strcpy(running(3, "raid5", "bcd").sync_action, "resync");
	strcpy(running(4, "raid1", "bc").sync_action, "frozen");
	running(5, "raid1", "bc");
	running(6, "raid1", "bc").running = false;
	const std::string missing = temp.path() + "/md7";
	EXPECT_EQ(check({"/dev/md1", "/dev/md2", "/dev/md3", "/dev/md4", "/dev/md6", missing}),
		  (testbed::Result{"",
				   "/dev/md1: not checked, it is raid0, not raid1 or raid5\n"
				   "/dev/md2: not checked, it runs degraded\n"
				   "/dev/md3: not checked, it resyncs\n"
				   "/dev/md4: not checked, its sync_action is frozen\n"
				   "/dev/md6: not checked, it does not run\n" +
					   missing + ": not checked, it does not run\n",
				   6}));
	EXPECT_EQ(record().find("write"), std::string::npos) << record();

	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "write sync_action check");
	model::driver().fail_errno = EBUSY;
	EXPECT_EQ(check({"/dev/md5"}),
		  (testbed::Result{"", "/dev/md5: not checked, sync_action: Device or resource busy\n", 1}));
	model::driver().fail_call[0] = '\0';

	// A check that something else ends another way.
	std::thread interrupt([] {
		testbed::eventually([] { return strcmp(model::driver().arrays[0].sync_action, "check") == 0; },
				    std::chrono::seconds(60));
		strcpy(model::driver().arrays[0].sync_action, "recover");
	});
	EXPECT_EQ(check({"/dev/md0"}),
		  (testbed::Result{"", "/dev/md0: check interrupted, its sync_action is recover\n", 1}));
	interrupt.join();

	const std::string legacy = temp.path() + "/md8";
	model::add_legacy_array(legacy, 21);
	EXPECT_EQ(check({legacy}),
		  (testbed::Result{"", legacy + ": not checked, a check needs the current md interface\n", 1}));
}

// Without arrays given, every raid1 and raid5 array of the table that runs
// is checked; the status view goes through the table the same way. The
// table is a file of the test's.
TEST_F(Status, FromTheTable)
{
	const std::string table = temp.path() + "/mdtab";
	running(0, "raid1", "bc");
	running(1, "raid0", "de");
	running(3, "raid5", "def");
	testbed::Run how;
	how.table_at = table;
	how.mdtab = "# arrays\n/dev/md0 raid1 /dev/sdb1 /dev/sdc1\n/dev/md1 raid0 /dev/sdd1 /dev/sde1\n" + temp.path() +
		    "/md2 raid1 /dev/sdf1 /dev/sdg1\n/dev/md3 raid5,4k,0,0badf00d /dev/sdd1 /dev/sde1 /dev/sdf1\n";
	Finisher finisher({{0, 0}, {3, 0}});
	EXPECT_EQ(check({}, how),
		  (testbed::Result{"/dev/md0: 0 mismatched sectors\n/dev/md3: 0 mismatched sectors\n", "", 0}));
	EXPECT_TRUE(finisher.join());
	// Both checks begin before the first is waited for.
	const std::string both = calls();
	EXPECT_LT(both.rfind("write sync_action check\n"), both.find("read mismatch_cnt\n")) << both;

	EXPECT_EQ(voltab({"-s"}, table, how),
		  (testbed::Result{"/dev/md0: runs\n/dev/md1: runs\n" + temp.path() + "/md2: stopped\n/dev/md3: runs\n",
				   "", 1}));

	// An entry that cannot be used is named with its line and passed over,
	// and counts; its array is then one the table does not list.
	how.mdtab = "/dev/md0 raid1 /dev/sdb1 /dev/sdc1\n/dev/md1 RAID0 /dev/sdd1\n/dev/md3 raid5 /dev/sdd1 /dev/sde1 "
		    "/dev/sdf1\n";
	EXPECT_EQ(voltab({"-s"}, table, how),
		  (testbed::Result{"/dev/md0: runs\n/dev/md3: runs\nmd1: runs, not in /etc/mdtab\n",
				   "/etc/mdtab:2: /dev/md1: RAID0: unknown personality\n", 1}));
	Finisher again({{0, 0}, {3, 0}});
	EXPECT_EQ(check({}, how), (testbed::Result{"/dev/md0: 0 mismatched sectors\n/dev/md3: 0 mismatched sectors\n",
						   "/etc/mdtab:2: /dev/md1: RAID0: unknown personality\n", 1}));
	EXPECT_TRUE(again.join());
	// A table that cannot be read ends them as it ends voltab -t.
	how.mdtab.reset();
	EXPECT_EQ(voltab({"-s"}, table, how), (testbed::Result{"", "/etc/mdtab: No such file or directory\n", 1}));
	EXPECT_EQ(check({}, how), (testbed::Result{"", "/etc/mdtab: No such file or directory\n", 1}));
}

} // namespace
