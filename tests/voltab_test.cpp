// SPDX-License-Identifier: GPL-2.0-or-later
// voltab end to end: the lines it prints are the lines the tool accepts, and
// a line no longer matching the devices is rejected.
#include <unistd.h>

#include "e2e.h"

namespace {

const testbed::Result accepted{"", "", 0};

TEST_F(E2E, VoltabLineIsAcceptedByEveryTableForm)
{
	testbed::Result line = bed->run({"voltab", "{md0}", "raid1,8k,1", "{c1}", "{c2}"});
	EXPECT_EQ(line, (testbed::Result{bed->table_line(bed->expand("{md0}"), "raid1,8k,1", 0x30101,
							 {bed->c1.path(), bed->c2.path()}) +
						 "\n",
					 "", 0}));
	std::string table = "# written by voltab\n" + line.out;

	EXPECT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, table), accepted);
	EXPECT_EQ(bed->run_with_table({"volhalt", "-a"}, table), accepted);
	EXPECT_EQ(bed->run_with_table({"volbind", "{md0}"}, table), accepted);
	EXPECT_EQ(bed->run_with_table({"volstart", "{md0}"}, table), accepted);
	EXPECT_EQ(bed->run_with_table({"volhalt", "{md0}"}, table), accepted);
	EXPECT_EQ(bed->run_with_table({"volbind", "-a", "-r"}, table), accepted);
	std::string run = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n";
	std::string stop = "md0 stop 0x00000000 ok\n";
	EXPECT_EQ(bed->driver.requests(), bed->expand(run + stop +
						      "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n"
						      "md0 start 0x00030101 ok\n" +
						      stop + run));
}

TEST_F(E2E, VoltabWritesOmittedFields)
{
	const std::pair<std::vector<std::string>, std::string> cases[] = {
		{{"voltab", "{md1}", "linear", "{c3}"}, "{md1} linear,4k,0,{sum 00010000 c3} {c3}\n"},
		{{"voltab", "{md1}", "raid5,32k", "{c3}", "{c1}"},
		 "{md1} raid5,32k,0,{sum 00040003 c3 c1} {c3} {c1}\n"},
		{{"voltab", "{md1}", "raid0", "{c2}"}, "{md1} raid0,4k,0,{sum 00020000 c2} {c2}\n"},
		{{"voltab", "{md1}", "stripped,3,7", "{c2}"}, "{md1} stripped,3,7,{sum 00020003 c2} {c2}\n"},
		{{"voltab", "{md1}", "raid1,16k,300", "{c2}"}, "{md1} raid1,16k,300,{sum 00032c02 c2} {c2}\n"},
	};
	for (const auto &[argv, line] : cases) {
		const std::string &array = argv[1], &options = argv[2];
		testbed::Result r = bed->run(argv);
		EXPECT_EQ(r, (testbed::Result{bed->expand(line), "", 0})) << options;
		EXPECT_EQ(bed->run_with_table({"volbind", array}, r.out).err, "") << options;
		// Frees the components for the next case.
		ASSERT_EQ(bed->run({"volhalt", array}).status, 0) << options;
	}
}

// Every change the checksum covers makes the tool reject the line: a
// component resized, the components reordered or named by another path, and
// another personality, chunk size or fault value.
TEST_F(E2E, ChangedLayoutIsRejected)
{
	std::string a = bed->dir + "/a";
	ASSERT_EQ(symlink(bed->c1.path().c_str(), a.c_str()), 0);
	std::string line = bed->run({"voltab", "{md0}", "raid1,8k,1", a, "{c2}"}).out;
	ASSERT_EQ(bed->run_with_table({"volbind", "{md0}"}, line), accepted);
	ASSERT_EQ(bed->run({"volhalt", "{md0}"}).status, 0);
	std::string record = bed->driver.requests();

	auto edited = [&](const std::string &from, const std::string &to) {
		std::string text = line;
		return text.replace(text.find(from), from.size(), to);
	};
	const std::pair<const char *, std::string> changes[] = {
		{"order", edited(a + " " + bed->c2.path(), bed->c2.path() + " " + a)},
		{"path", edited(a, bed->c1.path())},
		{"personality", edited("raid1,", "raid5,")},
		{"chunk", edited(",8k,", ",16k,")},
		{"fault", edited(",8k,1,", ",8k,2,")},
		{"component added", edited("\n", " " + bed->c3.path() + "\n")},
		{"component dropped", edited(" " + bed->c2.path(), "")},
	};
	for (const auto &[what, table] : changes) {
		EXPECT_EQ(bed->run_with_table({"volbind", "-r", "{md0}"}, table),
			  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}))
			<< what;
		EXPECT_EQ(bed->run_with_table({"volstart", "-a"}, table),
			  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}))
			<< what;
	}

	// The same path, now a component of another size.
	ASSERT_EQ(unlink(a.c_str()), 0);
	ASSERT_EQ(symlink(bed->c3.path().c_str(), a.c_str()), 0);
	EXPECT_EQ(bed->run_with_table({"volbind", "-a", "-r"}, line),
		  (testbed::Result{"", bed->expand("Invalid checksum for {md0}\n"), 1}));
	EXPECT_EQ(bed->driver.requests(), record);
}

// voltab -t reports each entry on its own line, whatever else the table
// holds, and counts the entries that are not ok.
TEST_F(E2E, VoltabChecksTheTable)
{
	const std::string good = bed->run({"voltab", "{md0}", "raid1,8k,1", "{c1}", "{c2}"}).out;
	std::string many = "{md0} linear";
	for (int i = 0; i < 18; i++)
		many += " {c1}";
	const std::pair<std::string, testbed::Result> tables[] = {
		{"# three entries\n" + good + "{md1} linear {c3}\n{md2} raid0,8k,0,1f {c3}\n",
		 {"{md0} ok\n{md1} no checksum field\n{md2} invalid checksum\n", "", 2}},
		{good + good,
		 {"{md0} ok\n{mdtab}:2: {md0}: a second entry for the array, the first is on line 1\n", "", 1}},
		{"# nothing\n", {"", "", 0}},
		// What it cannot use, with the line, and every entry after it.
		{"{md1} RAID0 {c3}\n\n" + good, {"{mdtab}:1: {md1}: RAID0: unknown personality\n{md0} ok\n", "", 1}},
		{"{md1} linear {c3}\r\n" + good,
		 {"{mdtab}:1: {md1}: {c3}\\x0d: a carriage return in the line (CRLF line ends?)\n{md0} ok\n", "", 1}},
		{"# a comment\n{md1} linear {missing} {c3}\n" + good,
		 {"{mdtab}:2: {md1}: {missing}: No such file or directory\n{md0} ok\n", "", 1}},
		// Notices go to standard error.
		{many + "\n",
		 {"{md0} no checksum field\n", "Too many elements, ignoring {c1}\nToo many elements, ignoring {c1}\n",
		  1}},
	};
	for (const auto &[table, result] : tables) {
		testbed::Run how;
		how.mdtab = table;
		EXPECT_EQ(bed->run({"voltab", "-t"}, how),
			  (testbed::Result{bed->expand(result.out), bed->expand(result.err), result.status}))
			<< table;
	}
	EXPECT_EQ(bed->driver.requests(), "");
}

// voltab -l lists the arrays and components of the table as the reader
// returns them, without opening a component or verifying a checksum.
TEST_F(E2E, VoltabListsTheTable)
{
	std::string many = "{md3} linear";
	for (int i = 0; i < 17; i++)
		many += " {c" + std::to_string(i % 3 + 1) + "}";
	std::string sixteen = "{md3}";
	for (int i = 0; i < 16; i++)
		sixteen += " {c" + std::to_string(i % 3 + 1) + "}";
	const std::pair<std::string, testbed::Result> tables[] = {
		{"# arrays\n{md0} raid1,8k,1,0badf00d {c1} {c2}\n\t {md1}\tlinear\t{missing}  {fifo} # gone\n"
		 "/dev/md010 raid5,64k {file}\n{md2} raid0",
		 {"{md0} {c1} {c2}\n{md1} {missing} {fifo}\n/dev/md010 {file}\n{md2}\n", "", 0}},
		{"# nothing\n\n", {"", "", 0}},
		{many + "\n", {sixteen + "\n", "Too many elements, ignoring {c2}\n", 0}},
		// An entry the tools cannot use is reported and left out.
		{"{md0} linear {c1}\n{md1} RAID0 {c3}\n{md2} linear {c2}\n{md0} linear {c3}\n",
		 {"{md0} {c1}\n{md2} {c2}\n",
		  "{mdtab}:2: {md1}: RAID0: unknown personality\n{mdtab}:4: {md0}: a second entry for the array, "
		  "the first is on line 1\n",
		  1}},
		{"{md0} {c1}\n", {"", "{mdtab}:1: {md0}: {c1}: unknown personality\n", 1}},
	};
	for (const auto &[table, result] : tables) {
		testbed::Run how;
		how.mdtab = table;
		EXPECT_EQ(bed->run({"voltab", "-l"}, how),
			  (testbed::Result{bed->expand(result.out), bed->expand(result.err), result.status}))
			<< table;
	}

	// Read once, in order, from a pipe or a FIFO; a FIFO without a writer, a
	// directory or a table the user may not read ends the run at once.
	const std::string table = "{md0} linear {c1}\n{md1} raid1 {c2} {c3}\n";
	const std::string listed = bed->expand("{md0} {c1}\n{md1} {c2} {c3}\n");
	const std::pair<testbed::TableKind, testbed::Result> kinds[] = {
		{testbed::TableKind::stdin_pipe, {listed, "", 0}},
		{testbed::TableKind::fifo, {listed, "", 0}},
		{testbed::TableKind::fifo_without_writer, {"", "", 0}},
		{testbed::TableKind::directory, {"", "{mdtab}: Is a directory\n", 1}},
	};
	for (const auto &[kind, result] : kinds) {
		testbed::Run how;
		how.mdtab = table;
		how.mdtab_kind = kind;
		how.limit = std::chrono::seconds(10);
		EXPECT_EQ(bed->run({"voltab", "-l"}, how),
			  (testbed::Result{result.out, bed->expand(result.err), result.status}))
			<< static_cast<int>(kind);
	}
	testbed::Run unreadable;
	unreadable.mdtab = table;
	unreadable.mdtab_mode = 0;
	unreadable.uid = 65534;
	unreadable.limit = std::chrono::seconds(10);
	EXPECT_EQ(bed->run({"voltab", "-l"}, unreadable),
		  (testbed::Result{"", bed->expand("{mdtab}: Permission denied\n"), 1}));
	EXPECT_EQ(bed->run({"voltab", "-l"}),
		  (testbed::Result{"", bed->expand("{mdtab}: No such file or directory\n"), 1}));
	testbed::Run closed;
	closed.mdtab = table;
	closed.closed = {1};
	EXPECT_EQ(bed->run({"voltab", "-l"}, closed),
		  (testbed::Result{"", "standard output: Bad file descriptor\n", 1}));
	EXPECT_EQ(bed->driver.requests(), "");
}

// The status view and the check read the md driver's current interface:
// on the stand-in of the legacy one they say so once and send nothing. A
// table they cannot read ends them as it ends voltab -t.
TEST_F(E2E, VoltabStatusAndCheckNeedTheCurrentInterface)
{
	const std::string table = "{md0} raid1,8k,1 {c1} {c2}\n{md1} linear {c3}\n";
	const std::pair<std::vector<std::string>, testbed::Result> runs[] = {
		{{"voltab", "-s"}, {"", "{md0}: the status view needs the current md interface\n", 1}},
		{{"voltab", "-c"}, {"", "{md0}: not checked, a check needs the current md interface\n", 1}},
		{{"voltab", "-c", "{md1}", "{md0}"},
		 {"", "{md1}: not checked, a check needs the current md interface\n", 1}},
		{{"voltab", "-c", "{missing}"}, {"", "{missing}: not checked, it does not run\n", 1}},
	};
	for (const auto &[argv, result] : runs) {
		testbed::Run how;
		how.mdtab = table;
		EXPECT_EQ(bed->run(argv, how), (testbed::Result{"", bed->expand(result.err), result.status}))
			<< argv.back();
	}
	EXPECT_EQ(bed->run({"voltab", "-s"}),
		  (testbed::Result{"", bed->expand("{mdtab}: No such file or directory\n"), 1}));
	EXPECT_EQ(bed->run({"voltab", "-c"}),
		  (testbed::Result{"", bed->expand("{mdtab}: No such file or directory\n"), 1}));
	EXPECT_EQ(bed->driver.requests(), "");
}

TEST_F(E2E, VoltabRefusesWhatTheTableCannotHold)
{
	const std::string usage = "usage: voltab md-device name[,chunk[,fault]] component ...\n       voltab -l\n"
				  "       voltab -t\n       voltab -s\n       voltab -c [md-device ...]\n"
				  "       voltab -h | -V\n";
	EXPECT_EQ(bed->run({"voltab", "-h"}), (testbed::Result{usage, "", 0}));
	// A line the table holds but the current md interface does not start.
	testbed::Result beyond = bed->run({"voltab", "{md0}", "raid0,19", "{c1}", "{c2}"});
	EXPECT_EQ(beyond.err, "19: warning, the current md interface starts no chunk beyond 1 GiB\n");
	EXPECT_EQ(beyond.status, 0);
	EXPECT_EQ(bed->run({"voltab", "-V"}), (testbed::Result{"voltab v" VOLBIND_VERSION "\n", "", 0}));
	std::vector<std::string> seventeen = {"voltab", "{md0}", "linear"};
	for (int i = 0; i < 17; i++)
		seventeen.push_back(i < 16 ? "{c1}" : "{c2}");
	// Tokens the table can hold, on a line it cannot: the longest token is
	// 255 characters, and a line of it and an array device is longer.
	std::string long_path = "{dir}/" + std::string(210, 'x');
	std::string longest = "{dir}/" + std::string(255 - bed->dir.size() - 1, 'x');
	const std::pair<std::vector<std::string>, std::string> cases[] = {
		{{"voltab"}, usage},
		{{"voltab", "{md0}"}, usage},
		{{"voltab", "{md0}", "raid1"}, usage},
		{{"voltab", "-t", "{md0}"}, usage},
		{{"voltab", "-l", "{md0}"}, usage},
		{{"voltab", "-l", "-t"}, usage},
		{{"voltab", "-tl"}, usage},
		{{"voltab", "-s", "{md0}"}, usage},
		{{"voltab", "-s", "-t"}, usage},
		{{"voltab", "-cs"}, usage},
		{{"voltab", "-c", "-l", "{md0}"}, usage},
		{{"voltab", "{md0}", "RAID1", "{c1}"}, "RAID1: unknown personality name\n"},
		{{"voltab", "{md0}", "", "{c1}"}, ": unknown personality name\n"},
		{{"voltab", "{md0}", "raid1,12k", "{c1}"}, "12k: chunk size the table rejects\n"},
		{{"voltab", "{md0}", "raid1,8k,1x", "{c1}"},
		 "raid1,8k,1x: options do not read back as name,chunk,fault\n"},
		{{"voltab", "{md0}", "raid1,,1", "{c1}"}, "raid1,,1: options do not read back as name,chunk,fault\n"},
		{{"voltab", "{md0}", "raid1,8k,1,1f", "{c1}"},
		 "raid1,8k,1,1f: options must be name[,chunk[,fault]] without a checksum\n"},
		{seventeen, "{c2}: more than 16 components\n"},
		{{"voltab", "{md0}", "linear", "{c1}", "{dir}/a b"}, "{dir}/a b: not a table token\n"},
		// Control characters are shown, so that the message stays one line.
		{{"voltab", "{md0}", "linear", "{c1}", "{dir}/a\tb\x7f"}, "{dir}/a\\x09b\\x7f: not a table token\n"},
		{{"voltab", "{md0}", "linear", "{c1}#"}, "{c1}#: not a table token\n"},
		{{"voltab", "{md0}", "linear", ""}, ": not a table token\n"},
		{{"voltab", "{md0}", "linear", "{c1}", long_path},
		 "{md0}: line longer than the table keeps (255 characters)\n"},
		{{"voltab", "{md0}", "linear", longest}, "{md0}: line longer than the table keeps (255 characters)\n"},
		{{"voltab", "{md0}", "linear", longest + "x"}, longest + "x: not a table token\n"},
		{{"voltab", "{md0}", "linear", "{c1}", "{missing}"}, "{missing}: No such file or directory\n"},
		// Two paths that name no device are not one component twice.
		{{"voltab", "{md0}", "linear", "{missing}", "{dir}/gone"}, "{missing}: No such file or directory\n"},
		{{"voltab", "{md0}", "linear", "{file}"}, "{file}: Inappropriate ioctl for device\n"},
	};
	for (const auto &[argv, err] : cases)
		EXPECT_EQ(bed->run(argv), (testbed::Result{"", bed->expand(err), 1})) << argv.back();
}

} // namespace
