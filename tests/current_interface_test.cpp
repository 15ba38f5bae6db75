// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart and volhalt on the md driver's current interface, in
// process and without root, against the model of the driver (md_model.h):
// the slots of the members, the geometry a start writes and the undo of a
// failed start, every start and register the tool refuses itself, the
// record of out-of-date members, and array creation. Each run goes through
// the command front end in a child process, as each run of the tool is a
// process of its own, on array nodes of the model's /dev. A run is checked
// by its standard error and exit status, the state it leaves the arrays and
// the record of out-of-date members in, and the driver calls the behaviour
// turns on, looked up in the model's record of calls rather than compared
// whole, so that a call added or moved in passing changes nothing. The
// guests' suites prove the same on real kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "md_model.h"
#include "runner.h"
#include "tablesum.h"
#include "volbind.h"

namespace {

constexpr uint32_t RAID0_8K = 0x00020001, RAID1_8K = 0x00030001, RAID5_8K = 0x00040001, LINEAR_4K = 0x00010000;
const std::string HEADER = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";
// The sysfs writes of a start's geometry, which a refused start never makes.
const std::vector<std::string> GEOMETRY_WRITES = {"write level", "write chunk_size", "write layout", "write raid_disks",
						  "write resync_start"};

// The components of the tests, /dev/c0 ... /dev/c29, of 1 MiB each.
std::string component(int n)
{
	// SetUp gives component n the minor n + 1, so /dev/c0 is device 7:1. That is why a register of
	// it carries the number 0x00000701 in the record of calls.
	return "/dev/c" + std::to_string(n);
}

// The device number of component n.
dev_t dev(int n)
{
	return makedev(7, static_cast<unsigned>(n + 1));
}

std::string record()
{
	return model::driver().record;
}

std::vector<std::string> record_lines()
{
	std::vector<std::string> lines;
	std::istringstream in(record());
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Whether the model's record of calls holds these lines in this order,
// with any others between them.
bool in_order(const std::vector<std::string> &wanted)
{
	const std::vector<std::string> lines = record_lines();
	auto at = lines.begin();
	for (const std::string &line : wanted) {
		at = std::find(at, lines.end(), line);
		if (at == lines.end())
			return false;
		++at;
	}
	return true;
}

// How many lines of the record are this one.
long count(const std::string &line)
{
	const std::vector<std::string> lines = record_lines();
	return std::count(lines.begin(), lines.end(), line);
}

// The first line of the record that begins so, or "".
std::string line_beginning(const std::string &start)
{
	for (const std::string &line : record_lines())
		if (line.starts_with(start))
			return line;
	return "";
}

// The device at a node of the model's /dev, or 0.
dev_t node(const std::string &path)
{
	for (const model::Device &d : model::driver().devices)
		if (d.dev != 0 && path == d.path)
			return d.dev;
	return 0;
}

// The kernel's name of a component: the last part of its node's path.
std::string name_of(dev_t dev)
{
	for (const model::Device &d : model::driver().devices)
		if (d.dev == dev && major(dev) != model::ARRAY_MAJOR)
			return strrchr(d.path, '/') + 1;
	return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

model::Array *array(unsigned minor)
{
	for (model::Array &a : model::driver().arrays)
		if (a.dev != 0 && a.dev == makedev(model::ARRAY_MAJOR, minor))
			return &a;
	return nullptr;
}

// The state of md<minor> in one line: "none" where the driver has no such
// array, "clear" where nothing is set up; else "running" or "inactive", the
// level where there is one, [raid_disks], and the members in slot order as
// NAME@SLOT (@- for none), with their state after a colon where they are
// not in sync: "running raid1 [2] c0@0 c1@1:spare".
std::string state(unsigned minor = 0)
{
	const model::Array *a = array(minor);
	if (a == nullptr)
		return "none";
	if (!a->set_up)
		return "clear";
	std::string text = a->running ? "running" : "inactive";
	if (a->level[0] != '\0')
		text += std::string(" ") + a->level;
	text += " [" + std::to_string(a->raid_disks) + "]";
	std::vector<const model::Member *> members;
	for (const model::Member &m : a->members)
		if (m.dev != 0)
			members.push_back(&m);
	std::stable_sort(members.begin(), members.end(), [](const model::Member *x, const model::Member *y) {
		return static_cast<unsigned>(x->raid_disk) < static_cast<unsigned>(y->raid_disk);
	});
	for (const model::Member *m : members) {
		text += " " + name_of(m->dev) + "@" + (m->raid_disk >= 0 ? std::to_string(m->raid_disk) : "-");
		if (strcmp(m->state, "in_sync") != 0)
			text += std::string(":") + m->state;
	}
	return text;
}

// The attributes a start writes, as md0 has them.
std::string geometry()
{
	const model::Array &a = *array(0);
	return std::string("level=") + a.level + " chunk_size=" + a.chunk_size + " layout=" + a.layout +
	       " raid_disks=" + std::to_string(a.raid_disks) + " resync_start=" + a.resync_start;
}

// One call of the model fails with err, or none with "".
void fail(const std::string &call, int err = 0)
{
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "%s", call.c_str());
	model::driver().fail_errno = err;
}

// A run of a command and all it must give: this standard error and
// nothing on standard output, this exit status, the state it leaves
// md<array> in, lines of the model's record of calls in this order, the
// beginnings of lines the record must not hold, and, where given, the
// record of out-of-date members afterwards: with its times as T where the
// text holds "@T", else exactly as it is.
struct Step {
	std::vector<std::string> argv;
	std::string err = "";
	int status = 0;
	unsigned array = 0;
	std::string state = "";
	std::vector<std::string> calls = {};
	std::vector<std::string> never = {};
	std::optional<std::string> record = {};
};

class CurrentInterface : public testing::Test {
      protected:
	void SetUp() override { fresh(); }
	// A driver of the current interface with the array md0, nothing set
	// up, and its node /dev/md0; the components; no table and no record of
	// out-of-date members.
	void fresh()
	{
		record_path = record_file.c_str();
		unlink(record_file.c_str());
		unlink(table_file.c_str());
		model::reset();
		model::add_node("/dev/md0", model::add_array(0));
		for (int i = 0; i < 30; i++)
			model::add_device(component(i), static_cast<unsigned>(i + 1), 2048);
	}
	// A run of the command with this argument vector in a child process,
	// with the test's table; the model's record of calls starts empty.
	testbed::Result tool(std::vector<std::string> argv) const
	{
		model::driver().record[0] = '\0';
		testbed::Run how;
		how.mdtab_kind = testbed::TableKind::inherited;
		return testbed::run_in_child(
			[&] {
				std::vector<char *> vector;
				for (std::string &arg : argv)
					vector.push_back(arg.data());
				vector.push_back(nullptr);
				return volbind_command(static_cast<int>(argv.size()), vector.data(),
						       table_file.c_str());
			},
			how);
	}
	void check(const Step &s) const
	{
		std::string command;
		for (const std::string &arg : s.argv)
			command += (command.empty() ? "" : " ") + arg;
		SCOPED_TRACE(command);
		EXPECT_EQ(tool(s.argv), (testbed::Result{"", s.err, s.status}));
		EXPECT_EQ(state(s.array), s.state);
		EXPECT_TRUE(in_order(s.calls)) << record();
		for (const std::string &start : s.never)
			EXPECT_EQ(line_beginning(start), "") << record();
		if (s.record) {
			const std::string text = testbed::read_file(record_file);
			EXPECT_EQ(s.record->find("@T") != std::string::npos ? testbed::times_as_t(text) : text,
				  *s.record);
		}
	}
	// md0's table line with this options token and the personality word it
	// stands for, its checksum over the components with these sizes (2048
	// sectors each where none are given).
	static std::string line(const std::string &options, uint32_t word, const std::vector<std::string> &components,
				const std::vector<uint64_t> &sectors = {})
	{
		std::vector<std::pair<uint64_t, std::string>> sized;
		for (size_t i = 0; i < components.size(); i++)
			sized.emplace_back(i < sectors.size() ? sectors[i] : 2048, components[i]);
		return testbed::table_line("/dev/md0", options, word, sized);
	}
	void write_table(const std::vector<std::string> &lines) const
	{
		std::string text;
		for (const std::string &l : lines)
			text += l + "\n";
		ASSERT_TRUE(testbed::write_file(table_file, text));
	}
	void write_record(const std::string &lines) const { ASSERT_TRUE(testbed::write_file(record_file, lines)); }
	// Component n goes, with its node.
	static void remove_component(int n)
	{
		for (model::Device &d : model::driver().devices)
			if (d.dev == dev(n))
				d = {};
	}

	testbed::TempDir temp{"voltest-current"};
	const std::string record_file = temp.path() + "/state", table_file = temp.path() + "/mdtab";
};

TEST_F(CurrentInterface, ADriverThatAnswersGetsTheRequestsAsTheyAre)
{
	model::driver().answers_legacy = true;
	check({.argv = {"volbind", "-r", "-p1", "-c8k", "/dev/md0", component(0)}, .state = "running raid1 [1] c0@0"});
	// A driver that answers the requests sees them as they were, and
	// nothing else.
	EXPECT_EQ(record(), "md0 register 0x00000701 ok\nmd0 start 0x00030001 ok\n");
	check({.argv = {"volhalt", "/dev/md0"}, .state = "clear"});
	EXPECT_EQ(record(), "md0 stop 0x00000000 ok\n");
}

TEST_F(CurrentInterface, ABlockDeviceThatIsNoArrayKeepsItsRefusal)
{
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{"volhalt", component(5)}, {"volstart", "-p1", component(5)}}) {
		check({.argv = argv,
		       .err = "/dev/c5: Inappropriate ioctl for device\n",
		       .status = 1,
		       .state = "clear"});
		EXPECT_EQ(record(), "");
	}
}

TEST_F(CurrentInterface, RegistersSetTheArrayUpAndFillTheSlotsInOrder)
{
	check({.argv = {"volbind", "/dev/md0", component(0), component(1)},
	       .state = "inactive [27] c0@0 c1@1",
	       .calls = {"md0 register 0x00000701 ENOTTY", "lock md0",
			 "SET_ARRAY_INFO md0 raid_disks 27 not persistent", "ADD_NEW_DISK md0 7:1 number 0 slot 0",
			 "ADD_NEW_DISK md0 7:2 number 1 slot 1"}});
	// Refused once, the register is not sent again in the run, and the
	// array is set up once.
	EXPECT_EQ(line_beginning("md0 register 0x00000702"), "");
	EXPECT_EQ(count("SET_ARRAY_INFO md0 raid_disks 27 not persistent"), 1);
}

TEST_F(CurrentInterface, AComponentRefusedInTheMiddleLeavesItsSlotForALaterRun)
{
	fail("ADD_NEW_DISK md0 7:2 number 1 slot 1", EBUSY);
	check({.argv = {"volbind", "/dev/md0", component(0), component(1), component(2)},
	       .err = "/dev/c1: Device or resource busy\n",
	       .status = 1,
	       .state = "inactive [27] c0@0 c2@2",
	       .calls = {"ADD_NEW_DISK md0 7:3 number 2 slot 2"}});
	fail("");
	write_table({line("raid0,8k,0", RAID0_8K, {component(0), component(1), component(2)})});
	check({.argv = {"volstart", "/dev/md0"},
	       .err = "/dev/md0: not started, a member slot is empty\n",
	       .status = 1,
	       .state = "inactive [27] c0@0 c2@2",
	       .never = {"write"}});
	// The next run finds slot 1 free first.
	check({.argv = {"volbind", "/dev/md0", component(1)},
	       .state = "inactive [27] c0@0 c1@1 c2@2",
	       .calls = {"ADD_NEW_DISK md0 7:2 number 1 slot 1"}});
	check({.argv = {"volstart", "/dev/md0"},
	       .state = "running raid0 [3] c0@0 c1@1 c2@2",
	       .calls = {"write raid_disks 3", "RUN_ARRAY md0"}});
}

TEST_F(CurrentInterface, NoMoreMembersThanSlots)
{
	std::vector<std::string> argv = {"volbind", "/dev/md0"};
	std::string members = "inactive [27]";
	for (int i = 0; i < 28; i++) {
		argv.push_back(component(i));
		if (i < model::SLOTS)
			members += " c" + std::to_string(i) + "@" + std::to_string(i);
	}
	check({.argv = argv,
	       .err = "/dev/c27: not registered, /dev/md0 has no free member slot\n",
	       .status = 1,
	       .state = members,
	       .never = {"ADD_NEW_DISK md0 7:28"}});
}

TEST_F(CurrentInterface, AFreshArrayWhoseFirstMemberIsRefusedIsClearedAgain)
{
	fail("ADD_NEW_DISK md0 7:1 number 0 slot 0", ENXIO);
	check({.argv = {"volbind", "/dev/md0", component(0)},
	       .err = "/dev/c0: No such device or address\n",
	       .status = 1,
	       .state = "clear",
	       .calls = {"SET_ARRAY_INFO md0 raid_disks 27 not persistent", "ADD_NEW_DISK md0 7:1 number 0 slot 0",
			 "write array_state clear"}});
}

// The members registered in one run, as a start in another finds them.
std::vector<std::string> registered(int members)
{
	std::vector<std::string> argv = {"volbind", "/dev/md0"};
	for (int i = 0; i < members; i++)
		argv.push_back(component(i));
	return argv;
}

std::string inactive(int members)
{
	std::string text = "inactive [27]";
	for (int i = 0; i < members; i++)
		text += " c" + std::to_string(i) + "@" + std::to_string(i);
	return text;
}

TEST_F(CurrentInterface, AStartWritesEachLevelsGeometryAfterReadingItsOldText)
{
	// Each array starts marked in sync, as a mirror leaves it: only raid1
	// and raid5 write resync_start, and raid5 always recomputes its parity.
	// raid1 and raid5 note their start in the record of out-of-date members.
	const struct {
		std::vector<std::string> options;
		uint32_t word;
		int members;
		std::string state;
		std::string geometry;
		std::vector<std::string> writes;
		std::string record;
	} cases[] = {
		{{"-pl"},
		 LINEAR_4K,
		 2,
		 "running linear [2] c0@0 c1@1",
		 "level=linear chunk_size=4096 layout=0 raid_disks=2 resync_start=none",
		 {"level linear", "chunk_size 4096", "layout 0", "raid_disks 2"},
		 ""},
		{{"-p0", "-c8k"},
		 RAID0_8K,
		 3,
		 "running raid0 [3] c0@0 c1@1 c2@2",
		 "level=raid0 chunk_size=8192 layout=1 raid_disks=3 resync_start=none",
		 {"level raid0", "chunk_size 8192", "layout 1", "raid_disks 3"},
		 ""},
		{{"-p1", "-c8k"},
		 RAID1_8K,
		 2,
		 "running raid1 [2] c0@0 c1@1",
		 "level=raid1 chunk_size=8192 layout=0 raid_disks=2 resync_start=none",
		 {"level raid1", "chunk_size 8192", "layout 0", "raid_disks 2", "resync_start none"},
		 HEADER + "md0 dirty 2048,2048\n"},
		// The fault value is not sent.
		{{"-p5", "-c8k", "-f2"},
		 RAID5_8K | 0x0200,
		 3,
		 "running raid5 [3] c0@0 c1@1 c2@2",
		 "level=raid5 chunk_size=8192 layout=0 raid_disks=3 resync_start=0",
		 {"level raid5", "chunk_size 8192", "layout 0", "raid_disks 3", "resync_start 0"},
		 HEADER + "md0 dirty 2048,2048,2048\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state);
		fresh();
		check({.argv = registered(c.members), .state = inactive(c.members)});
		strcpy(array(0)->resync_start, "none");
		std::vector<std::string> argv = {"volstart"};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.push_back("/dev/md0");
		char legacy[48];
		snprintf(legacy, sizeof legacy, "md0 start 0x%08x ENOTTY", c.word);
		check({.argv = argv, .state = c.state, .calls = {legacy, "RUN_ARRAY md0"}, .record = c.record});
		EXPECT_EQ(geometry(), c.geometry);
		std::vector<std::string> writes, expected;
		for (const std::string &l : record_lines())
			if (l.starts_with("write "))
				writes.push_back(l);
		for (const std::string &w : c.writes) {
			expected.push_back("write " + w);
			EXPECT_TRUE(in_order({"read " + w.substr(0, w.find(' ')), "write " + w, "RUN_ARRAY md0"}))
				<< record();
		}
		std::sort(writes.begin(), writes.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(writes, expected);
	}
}

TEST_F(CurrentInterface, AFailedStartPutsBackWhatItChangedLastFirst)
{
	// Linear and raid0 leave the record of out-of-date members alone; how a
	// failed raid1 start puts its line back, Redundancy shows.
	const struct {
		const char *name;
		std::string call; // that fails, with err
		int err;
		std::vector<std::string> options;
		std::string message;
		std::vector<std::string> put_back; // the calls from the failure on
		std::optional<std::string> record;
	} cases[] = {
		{"a write refused",
		 "write layout 1",
		 EIO,
		 {"-p0", "-c8k"},
		 "/dev/md0: Input/output error\n",
		 {"write layout 1", "write chunk_size 0", "write level "},
		 ""},
		{"the start refused",
		 "RUN_ARRAY md0",
		 EINVAL,
		 {"-p1", "-c8k"},
		 "/dev/md0: Invalid argument\n",
		 {"RUN_ARRAY md0", "write resync_start 0", "write raid_disks 27", "write layout 0",
		  "write chunk_size 0", "write level "},
		 std::nullopt},
		// The kernel refuses the start and lists the personalities it has:
		// linear is not among them.
		{"a personality the kernel lacks",
		 "",
		 0,
		 {"-pl"},
		 "/dev/md0: not started, the running kernel lacks the linear personality\n",
		 {"RUN_ARRAY md0 EINVAL", "write raid_disks 27", "write layout 0", "write chunk_size 0",
		  "write level "},
		 ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		check({.argv = registered(2), .state = inactive(2)});
		fail(c.call, c.err);
		if (c.call.empty())
			model::driver().personalities &= ~(1u << 1);
		std::vector<std::string> argv = {"volstart"};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.push_back("/dev/md0");
		check({.argv = argv,
		       .err = c.message,
		       .status = 1,
		       .state = inactive(2),
		       .calls = c.put_back,
		       .never = c.put_back[0].starts_with("RUN_ARRAY") ? std::vector<std::string>{}
								       : std::vector<std::string>{"RUN_ARRAY"},
		       .record = c.record});
		EXPECT_EQ(geometry(), "level= chunk_size=0 layout=0 raid_disks=27 resync_start=0");
	}
}

TEST_F(CurrentInterface, StartsRefusedWithoutAChange)
{
	const std::string differ = "/dev/md0: not started, its members differ from the table\n",
			  erange = "/dev/md0: Numerical result out of range\n",
			  larger = "/dev/md0: not started, its chunk is larger than its smallest member\n";
	const std::string c0 = component(0), c1 = component(1), c2 = component(2);
	const std::string mirror = "running raid1 [2] c0@0 c1@1";
	// A run refused with this message, leaving the members as they were.
	auto refused = [](std::vector<std::string> argv, std::string err, int members = 2) {
		return Step{.argv = std::move(argv), .err = std::move(err), .status = 1, .state = inactive(members)};
	};
	// A refused start writes nothing of its geometry; a run that refuses
	// the start of what it registered takes it out again.
	const struct {
		const char *name;
		std::vector<std::string> listed; // md0's raid1 components in the table; none: no table
		int members;                     // registered before, from c0 on
		Step step;
	} cases[] = {
		{"members as listed", {c0, c1}, 2, {.argv = {"volstart", "/dev/md0"}, .state = mirror}},
		{"swapped", {c1, c0}, 2, refused({"volstart", "/dev/md0"}, differ)},
		{"one more in the table", {c0, c1, c2}, 2, refused({"volstart", "/dev/md0"}, differ)},
		{"one more in the array", {c0}, 2, refused({"volstart", "/dev/md0"}, differ)},
		// 2048 sectors of each member, 1 MiB: a chunk of 2 MiB is larger.
		{"chunk beyond the members", {}, 2, refused({"volstart", "-p0", "-c2048k", "/dev/md0"}, larger)},
		{"a mirror has no chunks",
		 {},
		 2,
		 {.argv = {"volstart", "-p1", "-c2048k", "/dev/md0"}, .state = mirror}},
		{"factor beyond 1 GiB", {}, 2, refused({"volstart", "-p0", "-c19", "/dev/md0"}, erange)},
		{"factor of 128", {}, 2, refused({"volstart", "-p0", "-c128", "/dev/md0"}, erange)},
		{"raid5 over one member",
		 {},
		 1,
		 refused({"volstart", "-p5", "-c8k", "/dev/md0"},
			 "/dev/md0: not started, raid5 needs at least 2 members\n", 1)},
		// The array the run set up is cleared again.
		{"no personality",
		 {},
		 0,
		 {.argv = {"volbind", "-r", "/dev/md0", c0, c1},
		  .err = "/dev/md0: not started, no personality given\n",
		  .status = 1,
		  .state = "clear",
		  .calls = {"write array_state clear"}}},
		// The member the run added leaves again; the one of before stays.
		{"a run that adds to what was there",
		 {},
		 1,
		 {.argv = {"volbind", "-r", "-p0", "-c2048k", "/dev/md0", c1},
		  .err = larger,
		  .status = 1,
		  .state = inactive(1),
		  .calls = {"ADD_NEW_DISK md0 7:2 number 1 slot 1", "write dev-c1/slot none",
			    "write dev-c1/state remove"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		if (!c.listed.empty())
			write_table({line("raid1,8k,0", RAID1_8K, c.listed)});
		if (c.members > 0)
			check({.argv = registered(c.members), .state = inactive(c.members)});
		Step step = c.step;
		if (step.status != 0)
			step.never = GEOMETRY_WRITES;
		check(step);
	}
}

TEST_F(CurrentInterface, AnArrayRunningWithTheTablesMembersIsLeftAsItIs)
{
	const std::string running = "running raid1 [2] c0@0 c1@1";
	write_table({line("raid1,8k,0", RAID1_8K, {component(0), component(1)})});
	check({.argv = {"volbind", "-r", "/dev/md0"}, .state = running});
	// Assembled again from the table, the array alone or all of them, it is
	// done: nothing is sent.
	for (const std::vector<std::string> &argv : {std::vector<std::string>{"volbind", "/dev/md0"},
						     {"volbind", "-r", "/dev/md0"},
						     {"volbind", "-a", "-r"},
						     {"volstart", "/dev/md0"}})
		check({.argv = argv, .state = running, .never = {"ADD_NEW_DISK", "RUN_ARRAY", "write"}});
	write_table({line("raid1,8k,0", RAID1_8K, {component(1), component(0)})});
	check({.argv = {"volbind", "/dev/md0"},
	       .err = "/dev/c1: not registered, it is a member of /dev/md0 in slot 1\n"
		      "/dev/c0: not registered, it is a member of /dev/md0 in slot 0\n",
	       .status = 2,
	       .state = running,
	       .never = {"ADD_NEW_DISK", "write"}});
}

TEST_F(CurrentInterface, AnArrayRunningOtherwiseThanTheTableSaysIsNamedAndCounted)
{
	const struct {
		const char *level;
		const char *chunk;
		const char *layout;
		const char *options;
		uint32_t word;
		std::string err;
	} cases[] = {
		{"raid1", "0", "0", "raid0,8k,0", RAID0_8K,
		 "/dev/md0: runs as raid1, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "4096", "1", "raid0,8k,0", RAID0_8K,
		 "/dev/md0: runs as raid0 with 4k chunks, layout 1, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "8192", "2", "raid0,8k,0", RAID0_8K,
		 "/dev/md0: runs as raid0 with 8k chunks, layout 2, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "8192", "1", "raid0,8k,0", RAID0_8K, ""},
		// A mirror's chunk size is no part of its geometry.
		{"raid1", "65536", "0", "raid1,8k,0", RAID1_8K, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		fresh();
		model::Array &a = model::running_array(0, c.level, {dev(0), dev(1)});
		strcpy(a.chunk_size, c.chunk);
		strcpy(a.layout, c.layout);
		write_table({line(c.options, c.word, {component(0), component(1)})});
		// The register and the start from the table say the same.
		for (const char *command : {"volbind", "volstart"})
			check({.argv = {command, "/dev/md0"},
			       .err = c.err,
			       .status = c.err.empty() ? 0 : 1,
			       .state = std::string("running ") + c.level + " [2] c0@0 c1@1",
			       .never = {"ADD_NEW_DISK", "RUN_ARRAY", "write"}});
	}
}

// A run over many arrays takes each to the current interface in turn, and
// a second entry of the first anew.
TEST_F(CurrentInterface, ARunOverManyArraysGoesOnToTheEnd)
{
	// md0 to md64, each gone over to the current interface, then md0 again.
	std::string table;
	for (unsigned n = 0; n <= 64; n++) {
		if (n > 0)
			model::add_node("/dev/md" + std::to_string(n), model::add_array(n));
		table += "/dev/md" + std::to_string(n) + " linear\n";
	}
	ASSERT_TRUE(testbed::write_file(table_file, table + "/dev/md0 linear\n"));
	check({.argv = {"volhalt", "-a"},
	       .state = "clear",
	       .calls = {"STOP_ARRAY md0", "STOP_ARRAY md64", "STOP_ARRAY md0"}});
	for (unsigned n = 1; n <= 64; n++)
		EXPECT_EQ(count("STOP_ARRAY md" + std::to_string(n)), 1) << n;
}

// A start from the table as the record of out-of-date members allows it:
// md0's table line, the record before ("" for none), a component that is
// not there (-1: none), the options of volbind -r besides, and all the run
// must give: its messages and status, md0's state, the record afterwards.
struct RecordedStart {
	const char *name;
	std::string table;
	std::string before;
	int gone;
	std::vector<std::string> options;
	std::string err;
	int status;
	std::string state;
	std::string after;
};

// The record of members out of date, and how every start, stop and
// register honours it.
class Redundancy : public CurrentInterface {
      protected:
	// A refused start leaves the array as the run found it and writes no
	// geometry; one that runs has nothing to resynchronise.
	void start(const RecordedStart &c)
	{
		SCOPED_TRACE(c.name);
		fresh();
		write_table({c.table});
		if (!c.before.empty())
			write_record(c.before);
		if (c.gone >= 0)
			remove_component(c.gone);
		std::vector<std::string> argv = {"volbind", "-r"};
		argv.insert(argv.end(), c.options.begin(), c.options.end());
		argv.push_back("/dev/md0");
		check({.argv = argv,
		       .err = c.err,
		       .status = c.status,
		       .state = c.state,
		       .never = c.status != 0 ? GEOMETRY_WRITES : std::vector<std::string>{},
		       .record = c.after});
		if (c.status == 0) {
			EXPECT_STREQ(array(0)->resync_start, "none");
		}
	}

	const std::string mirror = line("raid1,8k,0", RAID1_8K, {component(0), component(1)});
	const std::string parity = line("raid5,8k,0", RAID5_8K, {component(0), component(1), component(2)});
};

TEST_F(Redundancy, AFailedHalfIsNotedAtTheStopAndRebuiltAtTheNextStart)
{
	const std::string rebuild = "/dev/md0: /dev/c1 is out of date, rebuilding it\n";
	write_table({mirror});
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .state = "running raid1 [2] c0@0 c1@1",
	       .record = HEADER + "md0 dirty 2048,2048\n"});
	model::fail_member(*array(0), dev(1));
	check({.argv = {"volhalt", "-a"},
	       .state = "clear",
	       .record = HEADER + "md0 clean 2048,2048 /dev/c1=failed@T\n"});

	// Left out of the start, then back as a spare, then the rebuild.
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .err = rebuild,
	       .state = "running raid1 [2] c0@0 c1@1:spare",
	       .calls = {"write dev-c1/slot none", "write dev-c1/state remove", "write raid_disks 2",
			 "write resync_start none", "RUN_ARRAY md0", "write new_dev 7:2", "write sync_action recover"},
	       .record = HEADER + "md0 dirty 2048,2048 /dev/c1=rebuilding@T\n"});

	// Stopped in the middle of the rebuild, it is rebuilt again.
	check({.argv = {"volhalt", "-a"},
	       .state = "clear",
	       .record = HEADER + "md0 clean 2048,2048 /dev/c1=rebuilding@T\n"});
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .err = rebuild,
	       .state = "running raid1 [2] c0@0 c1@1:spare",
	       .calls = {"write dev-c1/state remove", "RUN_ARRAY md0", "write new_dev 7:2"}});

	// Rebuilt, it loses its mark.
	model::finish_sync(*array(0));
	check({.argv = {"volhalt", "-a"}, .state = "clear", .record = HEADER + "md0 clean 2048,2048\n"});
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .state = "running raid1 [2] c0@0 c1@1",
	       .never = {"write dev-", "write new_dev"}});
}

TEST_F(Redundancy, StartsTheRecordRefuses)
{
	const std::string every = "md0 clean 2048,2048 /dev/c0=failed@1 /dev/c1=missing@2\n",
			  two = "md0 clean 2048,2048,2048 /dev/c0=failed@1 /dev/c2=rebuilding@2\n",
			  unreadable = "md0 clean 2048,x\n";
	for (const RecordedStart &c : {
		     RecordedStart{"every half out of date",
				   mirror,
				   every,
				   -1,
				   {},
				   "/dev/md0: not started, every member it has is out of date\n",
				   1,
				   "clear",
				   every},
		     RecordedStart{"two parity members out of date",
				   parity,
				   two,
				   -1,
				   {},
				   "/dev/md0: not started, more than one member is missing or out of date\n",
				   1,
				   "clear",
				   two},
		     RecordedStart{"a line that is not the record's",
				   mirror,
				   unreadable,
				   -1,
				   {},
				   "/dev/md0: not started, line 1 of " + record_file + " cannot be read\n",
				   1,
				   "clear",
				   unreadable},
	     })
		start(c);
}

TEST_F(Redundancy, ADegradedStartNeedsTheAskAndTheRedundancy)
{
	// The entries' last component, /dev/c9, is not there. Without -d the
	// entry's checksum cannot be computed, and nothing is sent.
	const std::string c0 = component(0), c1 = component(1), c9 = component(9);
	const std::string mirror9 = line("raid1,8k,0", RAID1_8K, {c0, c9}),
			  parity9 = line("raid5,8k,0", RAID5_8K, {c0, c1, c9}),
			  // The checksum holds the size of c9 the record has.
		parity9_larger = line("raid5,8k,0", RAID5_8K, {c0, c1, c9}, {2048, 2048, 4096}),
			  stripes9 = line("raid0,8k,0", RAID0_8K, {c0, c9});
	const std::string degraded = "/dev/md0: started degraded, /dev/c9 is missing\n";
	for (const RecordedStart &c : {
		     RecordedStart{"mirror not asked",
				   mirror9,
				   "",
				   9,
				   {},
				   "/dev/c9: No such file or directory\n",
				   1,
				   "clear",
				   ""},
		     RecordedStart{"mirror",
				   mirror9,
				   "",
				   9,
				   {"-d"},
				   degraded,
				   0,
				   "running raid1 [2] c0@0",
				   HEADER + "md0 dirty 2048,0 /dev/c9=missing@T\n"},
		     RecordedStart{"parity stopped clean",
				   parity9_larger,
				   "md0 clean 2048,2048,4096\n",
				   9,
				   {"-d"},
				   degraded,
				   0,
				   "running raid5 [3] c0@0 c1@1",
				   "md0 dirty 2048,2048,4096 /dev/c9=missing@T\n"},
		     RecordedStart{"parity not stopped clean",
				   parity9,
				   "md0 dirty 2048,2048,2048\n",
				   9,
				   {"-d"},
				   "/dev/md0: not started degraded, it was not stopped clean (-D starts it all the "
				   "same)\n",
				   1,
				   "clear",
				   "md0 dirty 2048,2048,2048\n"},
		     RecordedStart{"parity forced",
				   parity9,
				   "",
				   9,
				   {"-D"},
				   degraded,
				   0,
				   "running raid5 [3] c0@0 c1@1",
				   HEADER + "md0 dirty 2048,2048,0 /dev/c9=missing@T\n"},
		     RecordedStart{"stripes",
				   stripes9,
				   "",
				   9,
				   {"-d"},
				   "/dev/md0: not started, raid0 does not start with a member missing\n",
				   1,
				   "clear",
				   ""},
	     })
		start(c);
}

TEST_F(Redundancy, TheRecordIsWrittenBeforeTheStartAndPutBackWhenItFails)
{
	const std::string marked = "md0 clean 2048,2048 /dev/c1=failed@5\n";
	write_table({mirror});
	write_record(marked);
	check({.argv = {"volbind", "/dev/md0"}, .state = inactive(2)});
	fail("RUN_ARRAY md0", EIO);
	// The half left out is back in its slot, and the record as it was.
	check({.argv = {"volstart", "/dev/md0"},
	       .err = "/dev/md0: Input/output error\n",
	       .status = 1,
	       .state = inactive(2),
	       .calls = {"write dev-c1/state remove", "RUN_ARRAY md0", "ADD_NEW_DISK md0 7:2 number 1 slot 1"},
	       .record = marked});
}

TEST_F(Redundancy, ARecordThatCannotBeWrittenStopsOnlyStartsThatNeedIt)
{
	// A record that reads as empty where nothing can be written, as on a
	// file system not mounted yet.
	const std::string path = temp.path() + "/not/mounted/state";
	const std::string why = "/dev/md0: " + path + ": No such file or directory\n";
	record_path = path.c_str();
	write_table({mirror});
	check({.argv = {"volbind", "-r", "/dev/md0"}, .err = why, .state = "running raid1 [2] c0@0 c1@1"});

	fresh();
	record_path = path.c_str();
	write_table({mirror});
	remove_component(1);
	check({.argv = {"volbind", "-r", "-d", "/dev/md0"},
	       .err = why,
	       .status = 1,
	       .state = "clear",
	       .never = GEOMETRY_WRITES});
}

TEST_F(Redundancy, TheWordForAnEmptySlotAsksForIt)
{
	check({.argv = {"volbind", "-r", "-D", "-p5", "-c8k", "/dev/md0", component(0), "missing", component(2)},
	       .err = "/dev/md0: started degraded, the member of slot 1 is missing\n",
	       .state = "running raid5 [3] c0@0 c2@2",
	       .calls = {"write raid_disks 3", "RUN_ARRAY md0"}});

	fresh();
	check({.argv = {"volbind", "-r", "-p0", "-c8k", "/dev/md0", component(0), component(1), "missing"},
	       .err = "/dev/md0: not started, a member slot is empty\n",
	       .status = 1,
	       .state = "clear",
	       .never = GEOMETRY_WRITES});
}

TEST_F(Redundancy, ADeadDiskIsReplacedOnline)
{
	model::running_array(0, "raid1", {dev(0), dev(1)});
	model::fail_member(*array(0), dev(1));
	const std::string rebuilding = "running raid1 [2] c0@0 c2@1:spare";
	check({.argv = {"volbind", "/dev/md0", component(2)},
	       .err = "/dev/md0: rebuilding /dev/c2 in slot 1\n",
	       .state = rebuilding,
	       .calls = {"write dev-c1/state remove", "write new_dev 7:3", "write sync_action recover"},
	       .record = HEADER + "md0 dirty - /dev/c1=failed@T /dev/c2=rebuilding@T\n"});

	// A member already there is registered without a request.
	check({.argv = {"volbind", "/dev/md0", component(0)}, .state = rebuilding, .never = {"ADD_NEW_DISK", "write"}});

	// No slot left: refused, nothing written.
	check({.argv = {"volbind", "/dev/md0", component(3)},
	       .err = "/dev/c3: not registered, /dev/md0 has no failed or empty slot\n",
	       .status = 1,
	       .state = rebuilding,
	       .never = {"ADD_NEW_DISK", "write"}});

	// Rebuilt: a stop takes the mark away; the failed half stays marked.
	model::finish_sync(*array(0));
	check({.argv = {"volhalt", "/dev/md0"}, .state = "clear", .record = HEADER + "md0 clean - /dev/c1=failed@T\n"});
}

TEST_F(Redundancy, ADegradedMirrorTakesItsHalfBackFromTheTable)
{
	write_table({mirror});
	model::running_array(0, "raid1", {dev(0), 0});
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .err = "/dev/md0: rebuilding /dev/c1 in slot 1\n",
	       .state = "running raid1 [2] c0@0 c1@1:spare",
	       .calls = {"write new_dev 7:2", "write sync_action recover"},
	       .never = {"RUN_ARRAY"}});
	// Started from the table again, it runs as listed: nothing is sent.
	check({.argv = {"volbind", "-r", "/dev/md0"},
	       .state = "running raid1 [2] c0@0 c1@1:spare",
	       .never = {"ADD_NEW_DISK", "RUN_ARRAY", "write"}});
}

TEST_F(Redundancy, AWorkingMemberIsTakenOutByHand)
{
	const std::string marked = HEADER + "md0 dirty - /dev/c1=failed@T\n";
	model::running_array(0, "raid1", {dev(0), dev(1)});
	check({.argv = {"volhalt", "/dev/md0", component(1)},
	       .err = "/dev/md0: /dev/c1 taken out, marked out of date\n",
	       .state = "running raid1 [2] c0@0",
	       .calls = {"write dev-c1/state faulty", "write dev-c1/state remove"},
	       .record = marked});

	// The last half in sync stays, and so does the record.
	check({.argv = {"volhalt", "/dev/md0", component(0)},
	       .err = "/dev/c0: Device or resource busy\n",
	       .status = 1,
	       .state = "running raid1 [2] c0@0",
	       .record = marked});
	check({.argv = {"volhalt", "/dev/md0", component(3)},
	       .err = "/dev/c3: not taken out, it is no member of /dev/md0\n",
	       .status = 1,
	       .state = "running raid1 [2] c0@0",
	       .never = {"write"},
	       .record = marked});
}

TEST_F(Redundancy, AStopIsCleanWhenNothingIsLeftToResynchronise)
{
	const std::string running = "running raid5 [3] c0@0 c1@1 c2@2";
	write_table({parity});
	check({.argv = {"volbind", "-r", "/dev/md0"}, .state = running});
	check({.argv = {"volhalt", "-a"}, .state = "clear", .record = HEADER + "md0 dirty 2048,2048,2048\n"});

	check({.argv = {"volbind", "-r", "/dev/md0"}, .state = running});
	strcpy(array(0)->resync_start, "none");
	check({.argv = {"volhalt", "-a"}, .state = "clear", .record = HEADER + "md0 clean 2048,2048,2048\n"});
}

// volhalt MD stops a running mirror whatever the table holds: it looks the
// array up only to name its members in the record, and says nothing of a
// table it cannot use; without an entry it can use the members are named
// by the kernel's names.
TEST_F(Redundancy, AStopNamesMembersFromTheTableWhateverItHolds)
{
	const std::string listed = "/dev/md0 raid1,8k,0 /dev/disk/c0 /dev/disk/c1\n";
	const std::string by_table = HEADER + "md0 clean - /dev/disk/c1=failed@T\n";
	const std::string by_kernel = HEADER + "md0 clean - /dev/c1=failed@T\n";
	const struct {
		const char *what;
		std::string table; // none at all where empty
		std::string record;
	} tables[] = {
		{"the entry names the members", listed, by_table},
		{"another array's bad line before it", "/dev/md9 RAID0 /dev/disk/c0\n" + listed, by_table},
		{"an unknown personality", "/dev/md0 raid6,8k,0 /dev/disk/c0 /dev/disk/c1\n", by_kernel},
		{"no table", "", by_kernel},
		{"a table longer than the reader takes", listed + std::string(TABLE_LIMIT, '#'), by_kernel},
	};
	for (const auto &t : tables) {
		SCOPED_TRACE(t.what);
		fresh();
		model::add_block_node("/dev/disk/c0", dev(0));
		model::add_block_node("/dev/disk/c1", dev(1));
		model::fail_member(model::running_array(0, "raid1", {dev(0), dev(1)}), dev(1));
		if (!t.table.empty()) {
			ASSERT_TRUE(testbed::write_file(table_file, t.table));
		}
		check({.argv = {"volhalt", "/dev/md0"},
		       .state = "clear",
		       .calls = {"STOP_ARRAY md0"},
		       .record = t.record});
	}
}

TEST_F(Redundancy, TheRecordKeepsOtherArraysLines)
{
	write_record("# kept\nmd3 clean 10,10\nmd0 clean 2048,2048 /dev/c1=failed@5\nmd12 dirty -\n");
	model::running_array(0, "raid1", {dev(0), 0});
	// A member marked failed keeps the time it fell out.
	check({.argv = {"volbind", "/dev/md0", component(1)},
	       .err = "/dev/md0: rebuilding /dev/c1 in slot 1\n",
	       .state = "running raid1 [2] c0@0 c1@1:spare",
	       .record = "# kept\nmd3 clean 10,10\nmd0 clean 2048,2048 /dev/c1=rebuilding@5\nmd12 dirty -\n"});
}

// Registers with an array device /dev/mdN the driver has no array for yet:
// the tool loads the driver, asks it for the array and sees that its node
// is there, in the model's own /dev.
class Creation : public CurrentInterface {
      protected:
	void SetUp() override
	{
		CurrentInterface::SetUp();
		model::driver().sysfs = true;
		model::driver().loadable = true;
		model::driver().node_appears = true;
	}
};

TEST_F(Creation, ARegisterCreatesTheArrayAndItsNodeFirst)
{
	check({.argv = {"volbind", "/dev/md5", component(0), component(1)},
	       .array = 5,
	       .state = "inactive [27] c0@0 c1@1",
	       .calls = {"load md_mod", "new_array md5", "md5 register 0x00000701 ENOTTY",
			 "ADD_NEW_DISK md5 7:1 number 0 slot 0", "ADD_NEW_DISK md5 7:2 number 1 slot 1"}});
	EXPECT_EQ(node("/dev/md5"), makedev(9, 5));

	// A loaded driver with the array: nothing is created again. The stop
	// takes the array and the node the driver made for it away.
	check({.argv = {"volbind", "-r", "-p0", "/dev/md5", component(2)},
	       .array = 5,
	       .state = "running raid0 [3] c0@0 c1@1 c2@2",
	       .never = {"load", "new_array", "mknod"}});
	check({.argv = {"volhalt", "/dev/md5"}, .array = 5, .state = "none", .calls = {"STOP_ARRAY md5"}});
	EXPECT_EQ(node("/dev/md5"), 0u);
}

// A path the kernel does not name so (md05 for md5) gets a node of the
// tool's own, which goes again with the array when no member was
// registered.
TEST_F(Creation, ANodeOfItsOwnGoesWithAnArrayThatGotNoMember)
{
	check({.argv = {"volbind", "/dev/md05", "/dev/missing"},
	       .err = "/dev/missing: No such file or directory\n",
	       .status = 1,
	       .array = 5,
	       .state = "none",
	       .calls = {"load md_mod", "new_array md5", "mknod /dev/md05 9:5", "clear md5", "unlink /dev/md05"},
	       .never = {"md5 register", "SET_ARRAY_INFO", "ADD_NEW_DISK"}});
	EXPECT_EQ(node("/dev/md05"), 0u);
	EXPECT_EQ(node("/dev/md5"), 0u);
}

// An array stopped just before may still be going when a register asks
// for it again: the driver has it yet, but its node is gone. Once it has
// gone too, the register creates it anew.
TEST_F(Creation, AnArrayStillGoingIsCreatedAgainOnceGone)
{
	model::driver().loaded = true;
	model::add_array(6);
	std::thread going([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		array(6)->dev = 0;
	});
	check({.argv = {"volbind", "/dev/md6", component(0)},
	       .array = 6,
	       .state = "inactive [27] c0@0",
	       .calls = {"new_array md6", "ADD_NEW_DISK md6 7:1 number 0 slot 0"}});
	going.join();
	EXPECT_EQ(node("/dev/md6"), makedev(9, 6));
}

// What stops a creation is reported, and nothing is registered.
TEST_F(Creation, ACreationThatFailsRegistersNothing)
{
	const std::vector<std::string> registers = {"md5 register", "SET_ARRAY_INFO", "ADD_NEW_DISK"};
	model::driver().loadable = false;
	std::vector<std::string> never = registers;
	never.push_back("new_array");
	check({.argv = {"volbind", "/dev/md5", component(0)},
	       .err = "/dev/md5: the md driver cannot be loaded\n",
	       .status = 1,
	       .array = 5,
	       .state = "none",
	       .calls = {"load md_mod"},
	       .never = never});

	model::driver().loadable = true;
	fail("new_array md5", EACCES);
	check({.argv = {"volbind", "/dev/md5", component(0)},
	       .err = "/dev/md5: cannot create the array: Permission denied\n",
	       .status = 1,
	       .array = 5,
	       .state = "none",
	       .calls = {"load md_mod", "new_array md5"},
	       .never = registers});
}

} // namespace
