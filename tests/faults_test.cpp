// SPDX-License-Identifier: GPL-2.0-or-later
// Faults around the tool: devices and tables that change between runs,
// permissions, huge arguments, paths at the platform's limit and tables
// with bytes no editor should have left. In every case the
// tool reports clearly, exits with the right status and sends nothing for an
// entry it could not verify; the runner fails any run that changed the table.
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "e2e.h"

namespace {

TEST_F(E2E, ComponentDetachedBetweenRuns)
{
	// A size no other test uses, so that a device attached meanwhile by a
	// parallel test under the same name cannot pass for this one.
	auto odd = bed->component(3001);
	std::string path = odd->path();
	std::string table = bed->table_line(bed->expand("{md0}"), "raid1,8k,1", 0x30101, {bed->c1.path(), path}) + "\n";
	ASSERT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, table), (testbed::Result{"", "", 0}));
	ASSERT_EQ(bed->run({"volhalt", "{md0}"}).status, 0);
	std::string record = bed->driver.requests();

	odd->detach();
	EXPECT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, table),
		  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}));
	EXPECT_EQ(bed->run_with_table({"volbind", "-a", "-r"}, table),
		  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}));
	EXPECT_EQ(bed->driver.requests(), record);
}

// Each run reads the table afresh: a line rewritten for a new layout is
// used, an old line left over after the layout changed is refused.
TEST_F(E2E, TableChangesBetweenRuns)
{
	std::string md0 = bed->expand("{md0}");
	std::string before = bed->table_line(md0, "raid1,4k,0", 0x30000, {bed->c1.path(), bed->c2.path()}) + "\n";
	std::string after = bed->table_line(md0, "raid1,4k,0", 0x30000, {bed->c1.path(), bed->c3.path()}) + "\n";
	ASSERT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, before), (testbed::Result{"", "", 0}));
	ASSERT_EQ(bed->run_with_table({"volhalt", "-a"}, after), (testbed::Result{"", "", 0}));
	ASSERT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, after), (testbed::Result{"", "", 0}));
	std::string edited = after;
	edited.replace(edited.find(bed->c3.path()), bed->c3.path().size(), bed->c2.path());
	EXPECT_EQ(bed->run_with_table({"volstart", "{md0}"}, edited),
		  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}));
	EXPECT_EQ(bed->driver.requests(),
		  bed->expand("md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030000 ok\n"
			      "md0 stop 0x00000000 ok\n"
			      "md0 register {c1.dev} ok\nmd0 register {c3.dev} ok\nmd0 start 0x00030000 ok\n"));
}

TEST_F(E2E, HugeArguments)
{
	const std::string huge(100000, 'x'), digits(100000, '9');
	const std::pair<std::vector<std::string>, testbed::Result> cases[] = {
		{{"volstart", "-p", huge, "{md0}"}, {"", "Unknown personality " + huge + "\n", 1}},
		{{"volstart", "-p", "1" + huge}, {"", usage("volstart"), 1}},
		{{"volstart", "-p1", "-c", digits + "k"},
		 {"", "Cannot handle 2147483647k chunks. Defaulting to 4k\n" + usage("volstart"), 1}},
		{{"volstart", "-p1", "-c", huge, "-f", "-" + digits}, {"", usage("volstart"), 1}},
		{{"volhalt", huge}, {"", huge + ": File name too long\n", 1}},
		{{"volbind", "{md0}", huge, "{c1}"}, {"", huge + ": File name too long\n", 1}},
		{{huge}, {"", "Unknown command " + huge + "\n" + usage(huge), 1}},
	};
	for (const auto &[argv, result] : cases)
		EXPECT_EQ(bed->run(argv), result) << argv[0] << " " << argv[1].substr(0, 20);
	EXPECT_EQ(bed->driver.requests(), bed->expand("md0 register {c1.dev} ok\n"));

	// The largest -c and -f still make a word, and the stand-in sees it.
	EXPECT_EQ(bed->run({"volstart", "-p1", "-c", digits, "-f", digits, "{md0}"}), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->driver.requests(), bed->expand("md0 register {c1.dev} ok\nmd0 start 0x0003ffff ok\n"));
}

// Makes a path of exactly `length` characters that names `target`, through
// directories of long names under dir.
std::string path_of_length(const std::string &dir, size_t length, const std::string &target)
{
	std::string path = dir;
	int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	while (length - path.size() > 255) {
		std::string name(200, 'd');
		mkdirat(at, name.c_str(), 0755);
		int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
		close(at);
		at = next;
		path += "/" + name;
	}
	std::string name(length - path.size() - 1, 'l');
	EXPECT_EQ(symlinkat(target.c_str(), at, name.c_str()), 0) << name;
	close(at);
	return path + "/" + name;
}

TEST_F(E2E, DevicePathsAtThePathLimit)
{
	mkdir((bed->dir + "/a").c_str(), 0755);
	mkdir((bed->dir + "/b").c_str(), 0755);
	std::string longest = path_of_length(bed->dir + "/a", PATH_MAX - 1, bed->expand("{md0}"));
	std::string too_long = path_of_length(bed->dir + "/b", PATH_MAX, bed->expand("{md0}"));
	ASSERT_EQ(longest.size(), PATH_MAX - 1u);
	EXPECT_EQ(bed->run({"volbind", "-r", "-pl", longest, "{c1}"}), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->run({"volhalt", too_long}), (testbed::Result{"", too_long + ": File name too long\n", 1}));
	EXPECT_EQ(bed->run({"volhalt", longest}), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->driver.requests(),
		  bed->expand("md0 register {c1.dev} ok\nmd0 start 0x00010000 ok\nmd0 stop 0x00000000 ok\n"));
}

TEST_F(E2E, TablesWithOddBytes)
{
	std::string good = bed->expand("{md1} linear,4k,0,{sum 00010000 c3} {c3}\n");
	const std::pair<std::string, testbed::Result> cases[] = {
		// A NUL ends the line's data like a comment: the checksum still has
		// to match what is left.
		{bed->expand("{md0} linear,4k,0,{sum 00010000 c1} {c1}") + std::string("\0 ", 2) +
			 bed->expand("{c2}\n"),
		 {"", "", 0}},
		{bed->expand("{md0} raid1,4k,0,{sum 00030000 c1 c2} {c1}") + std::string("\0 ", 2) +
			 bed->expand("{c2}\n"),
		 {"", bed->expand("Invalid checksum for {md0}\n"), 1}},
		{std::string("\0", 1) + bed->expand("{md0} linear {c1}\n"), {"", "Unknown option \n", 1}},
		{bed->expand("{md0} raid1\xff,4k,0,1 {c1}\n"), {"", "Unknown option raid1\xff,4k,0,1\n", 1}},
		{bed->expand("{md0} linear {c1} \xc3\x28\xfe\n"), {"", "\xc3\x28\xfe: No such file or directory\n", 1}},
		{bed->expand("{md0} linear,4k,0,{sum 00010000 c1} {c1}"), {"", "", 0}},
	};
	for (const auto &[head, result] : cases) {
		std::string before = bed->driver.requests();
		testbed::Result r = bed->run_with_table({"volbind", "-a", "-r"}, head);
		EXPECT_EQ(r, result) << testing::PrintToString(head);
		std::string sent = bed->driver.requests().substr(before.size());
		if (result.status == 0) {
			EXPECT_EQ(sent, bed->expand("md0 register {c1.dev} ok\nmd0 start 0x00010000 ok\n"));
			ASSERT_EQ(bed->run({"volhalt", "{md0}"}).status, 0);
		} else {
			EXPECT_EQ(sent, "");
		}
	}
	// Lookups stop at the first matching line and never see the odd ones after it.
	EXPECT_EQ(bed->run_with_table({"volbind", "{md1}"}, good + std::string("\0\xff\n", 3)),
		  (testbed::Result{"", "", 0}));
}

// A table that cannot seek is read once, in order, by every command that
// walks it; a FIFO nobody writes is an empty table, not a hang.
TEST_F(E2E, TableBehindAPipeOrFifo)
{
	const std::string table = bed->expand("# arrays\n{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n"
					      "{md1} linear,4k,0,{sum 00010000 c3} {c3}\n{md2} linear\n");
	const std::string assembled = bed->expand("md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n"
						  "md1 register {c3.dev} ok\n");
	const std::string started = bed->expand("md0 start 0x00030101 ok\nmd1 start 0x00010000 ok\n"
						"md2 start 0x00010000 EINVAL\n");
	const std::string stopped = "md0 stop 0x00000000 ok\nmd1 stop 0x00000000 ok\nmd2 stop 0x00000000 ENXIO\n";
	const std::string warning = bed->expand("Warning : no checksum field for {md2}\n");
	for (testbed::TableKind kind : {testbed::TableKind::stdin_pipe, testbed::TableKind::fifo}) {
		SCOPED_TRACE(kind == testbed::TableKind::fifo ? "fifo" : "pipe");
		testbed::Run how;
		how.mdtab = table;
		how.mdtab_kind = kind;
		std::string before = bed->driver.requests();
		EXPECT_EQ(bed->run({"volbind", "-a"}, how), (testbed::Result{"", warning, 0}));
		EXPECT_EQ(bed->run({"volstart", "-a"}, how),
			  (testbed::Result{"", warning + bed->expand("{md2}: Invalid argument\n"), 1}));
		EXPECT_EQ(bed->run({"volhalt", "-a"}, how),
			  (testbed::Result{"", bed->expand("{md2}: No such device or address\n"), 1}));
		EXPECT_EQ(bed->run({"volbind", "-a", "-r"}, how),
			  (testbed::Result{"", warning + bed->expand("{md2}: Invalid argument\n"), 1}));
		EXPECT_EQ(bed->run({"volhalt", "-a"}, how).status, 1);
		EXPECT_EQ(bed->run({"voltab", "-t"}, how),
			  (testbed::Result{bed->expand("{md0} ok\n{md1} ok\n{md2} no checksum field\n"), "", 1}));
		EXPECT_EQ(
			bed->driver.requests().substr(before.size()),
			assembled + started + stopped +
				bed->expand(
					"md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n"
					"md1 register {c3.dev} ok\nmd1 start 0x00010000 ok\nmd2 start 0x00010000 "
					"EINVAL\n") +
				stopped);
	}

	testbed::Run nobody;
	nobody.mdtab = table;
	nobody.mdtab_kind = testbed::TableKind::fifo_without_writer;
	EXPECT_EQ(bed->run({"volbind", "-a", "-r"}, nobody), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->run({"volstart", "{md0}"}, nobody),
		  (testbed::Result{"", bed->expand("Unknown device {md0}\n"), 1}));
}

// A FIFO where a device belongs gets the error any other node that is not
// a block device gets; nothing blocks on it.
TEST_F(E2E, FifoInsteadOfADevice)
{
	const std::string not_a_device = bed->expand("{fifo}: Inappropriate ioctl for device\n");
	EXPECT_EQ(bed->run_with_table({"volbind", "{md0}"}, bed->expand("{md0} linear {fifo}\n")),
		  (testbed::Result{"", not_a_device, 1}));
	EXPECT_EQ(bed->run({"volhalt", "{fifo}"}), (testbed::Result{"", not_a_device, 1}));
	EXPECT_EQ(bed->run({"voltab", "{md0}", "linear", "{fifo}"}), (testbed::Result{"", not_a_device, 1}));
	EXPECT_EQ(bed->driver.requests(), "");
}

// Started with standard descriptors closed, the tool moves what it opens
// above them and puts /dev/null in their place: the components named
// /proc/self/fd/N are then /dev/null (1:3), never the array device, and
// what it prints on a closed standard output is not a failed write.
TEST_F(E2E, StandardDescriptorsClosedAtStart)
{
	testbed::Run how;
	how.closed = {0, 1, 2};
	EXPECT_EQ(bed->run({"volbind", "{md0}", "/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}, how),
		  (testbed::Result{"", "", 3}));
	EXPECT_EQ(bed->driver.requests(), "md0 register 0x00000103 ENXIO\nmd0 register 0x00000103 ENXIO\n"
					  "md0 register 0x00000103 ENXIO\n");

	// Only standard error open: the table lands on 0 and moves too, so
	// the component on 1 is /dev/null, which cannot be sized.
	how.closed = {0, 1};
	how.mdtab = bed->expand("{md0} linear /proc/self/fd/1\n");
	EXPECT_EQ(bed->run({"volbind", "-a"}, how),
		  (testbed::Result{"", "/proc/self/fd/1: Inappropriate ioctl for device\n", 1}));

	// Only standard output closed: the notices about an entry of 17
	// components go to the /dev/null in its place, and are no failure.
	ASSERT_EQ(bed->run({"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}"}).status, 0);
	std::string table = "{md0} linear";
	for (int i = 0; i < 17; i++)
		table += " {c1}";
	how.closed = {1};
	how.mdtab = table + "\n";
	EXPECT_EQ(bed->run({"volhalt", "-a"}, how), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->driver.requests(), bed->expand("md0 register 0x00000103 ENXIO\nmd0 register 0x00000103 ENXIO\n"
						      "md0 register 0x00000103 ENXIO\n"
						      "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n"
						      "md0 start 0x00030000 ok\nmd0 stop 0x00000000 ok\n"));
}

// Notices on standard output, from a table whose first entry has too many
// components. To a reader that went away the failed write is reported once
// and counted, and every array is still handled; in a log shared with
// standard error the notices keep their place.
TEST_F(E2E, NoticesWhereStandardOutputGoes)
{
	std::string table = "{md0} linear";
	for (int i = 0; i < 18; i++)
		table += " {c1}";
	testbed::Run how;
	how.mdtab = table + "\n{md1} linear\n";
	const std::string refused = "{md0}: No such device or address\n{md1}: No such device or address\n";
	const std::tuple<testbed::Run::Output, std::string, int> outputs[] = {
		{testbed::Run::Output::reader_gone, "standard output: Broken pipe\n" + refused, 3},
		{testbed::Run::Output::with_errors,
		 "Too many elements, ignoring {c1}\nToo many elements, ignoring {c1}\n" + refused, 2},
	};
	for (const auto &[output, err, status] : outputs) {
		how.output = output;
		EXPECT_EQ(bed->run({"volhalt", "-a"}, how), (testbed::Result{"", bed->expand(err), status}));
	}
	how.output = testbed::Run::Output::reader_gone;
	EXPECT_EQ(bed->run({"volhalt", "-V", "{md2}"}, how),
		  (testbed::Result{"", bed->expand("standard output: Broken pipe\n{md2}: No such device or address\n"),
				   2}));
	EXPECT_EQ(bed->driver.requests(), "md0 stop 0x00000000 ENXIO\nmd1 stop 0x00000000 ENXIO\n"
					  "md0 stop 0x00000000 ENXIO\nmd1 stop 0x00000000 ENXIO\n"
					  "md2 stop 0x00000000 ENXIO\n");
}

// The table and the components are only ever read: another user who may
// read them but not write them checks the table as root would.
TEST_F(E2E, ReadOnlyTableAndComponents)
{
	ASSERT_EQ(chmod(bed->dir.c_str(), 0755), 0);
	std::vector<std::string> nodes;
	for (const Component *c : {&bed->c1, &bed->c2}) {
		nodes.push_back(bed->dir + "/ro" + std::to_string(nodes.size()));
		bed->make_node(nodes.back(), c->devno(), 0444);
	}
	testbed::Run how;
	how.mdtab = bed->table_line(bed->expand("{md0}"), "raid1,8k,1", 0x30101, nodes) + "\n";
	how.mdtab_mode = 0444;
	how.uid = 65534;
	EXPECT_EQ(bed->run({"voltab", "-t"}, how), (testbed::Result{bed->expand("{md0} ok\n"), "", 0}));
}

} // namespace
