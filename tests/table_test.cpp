// SPDX-License-Identifier: GPL-2.0-or-later
// Commands that take their arrays from the table, on tables written by
// each test.
#include <cerrno>
#include <tuple>
#include <unistd.h>

#include "e2e.h"

namespace {

// Table lines and the records they leave: md0 raid1 with 8k chunks and
// fault value 1 over c1 and c2; md1 linear over c3.
const std::string raid1_line = "{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n";
// The last field is written as a placeholder holding the word and the components the sum is made
// over, so the line stays valid when paths change. For linear the word is 0x00010000 whatever
// chunk and fault say.
const std::string linear_line = "{md1} linear,4k,0,{sum 00010000 c3} {c3}\n";
// The order matters: md0 stands first, so runs over the whole table are expected to reach it
// before md1. Strings like these are initialised from top to bottom within a file, so the pieces
// must stay above this line and the case arrays below it.
const std::string two_arrays = raid1_line + linear_line;
// One record for each component, in the order of the table line. The names in braces are
// placeholders and must be expanded before they are compared with what the driver saw.
const std::string raid1_registered = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n";
// The start word packs the options: 3 in the upper half for raid1, then the fault value in one
// byte and the chunk factor in the lowest. With fault 1 and 8k, which is 4k doubled once, that
// gives 0x00030101.
const std::string raid1_started = raid1_registered + "md0 start 0x00030101 ok\n";
const std::string linear_registered = "md1 register {c3.dev} ok\n";
const std::string linear_started = linear_registered + "md1 start 0x00010000 ok\n";
// With -a and -r together an array is registered and started before the next one is touched, so
// the records are grouped by array. StartAll below expects the other grouping, because there a
// set-up run registers both arrays first.
const std::string both_started = raid1_started + linear_started;

// Set-up runs, and the record of c1 registered to md0 from the command
// line or from a table.
const std::vector<std::vector<std::string>> start_both = {{"volbind", "-a", "-r"}};
// Naming the component on the command line registers it even where the table under test has a
// wrong checksum or none.
const std::vector<std::vector<std::string>> register_c1 = {{"volbind", "{md0}", "{c1}"}};
// The requests of a case include those of its set-up runs. A case that expects just this string
// after register_c1 therefore says that the command itself sent nothing.
const std::string c1_registered = "md0 register {c1.dev} ok\n";

// Builds the stop records in the order given and keeps repeats: stops({0, 0}, "ENXIO") is two md0
// lines, as a table listing md0 twice must produce. The result is "ok" or the name of the error.
std::string stops(std::initializer_list<int> arrays, const char *result)
{
	std::string record;
	for (int n : arrays)
		record += "md" + std::to_string(n) + " stop 0x00000000 " + result + "\n";
	return record;
}

// The messages that go with stops(..., "ENXIO"), in the same order. The array names stay
// placeholders, so a test that compares them with real output itself has to call bed->expand
// first.
std::string no_such_device(std::initializer_list<int> arrays)
{
	std::string err;
	for (int n : arrays)
		err += "{md" + std::to_string(n) + "}: No such device or address\n";
	return err;
}

// Adds nothing to its base; it gives the table cases a suite name of their own, so that the three
// case arrays below can share one test body.
class FromTable : public E2ECases {};

// Runs once for each Case of each instantiation; everything that differs between the tests is in
// the Case data.
TEST_P(FromTable, Run)
{
	check(GetParam());
}

// Commands that look up one array by name. RefusedStart shows that volstart registers nothing
// itself: without a set-up run the driver gets a bare start and answers EINVAL. In
// RefusedRegisterStopsTheStart the status is 2 because the refused component and the array not
// started count one each. TableWordBeatsOptions still expects 0x00030101, so neither -p5 nor the
// 64k chunk reaches the driver.
const Case single_entry[] = {
	{.name = "RegisterAndRun", .argv = {"volbind", "-r", "{md0}"}, .requests = raid1_started, .mdtab = two_arrays},
	{.name = "RegisterOnly", .argv = {"volbind", "{md1}"}, .requests = linear_registered, .mdtab = two_arrays},
	{.name = "TableWordBeatsOptions",
	 .argv = {"volbind", "-r", "-p5", "-c", "64k", "{md0}"},
	 .requests = raid1_started,
	 .mdtab = two_arrays},
	{.name = "Start",
	 .argv = {"volstart", "{md0}"},
	 .requests = raid1_registered + "md0 start 0x00030101 ok\n",
	 .setup = {{"volbind", "{md0}"}},
	 .mdtab = two_arrays},
	{.name = "RefusedStart",
	 .argv = {"volstart", "{md0}"},
	 .err = "{md0}: Invalid argument\n",
	 .status = 1,
	 .requests = "md0 start 0x00030101 EINVAL\n",
	 .mdtab = two_arrays},
	{.name = "RefusedRegisterStopsTheStart",
	 .argv = {"volbind", "-r", "{md1}"},
	 .err = "{c3}: Input/output error\n{md1}: not started, a component was not registered\n",
	 .status = 2,
	 .requests = "md1 register {c3.dev} EIO\n",
	 .inject = {{1, "register", EIO}},
	 .mdtab = two_arrays},
	{.name = "UnknownDevice",
	 .argv = {"volbind", "{md2}"},
	 .err = "Unknown device {md2}\n",
	 .status = 1,
	 .mdtab = two_arrays},
	{.name = "UnknownDeviceToStart",
	 .argv = {"volstart", "{md2}"},
	 .err = "Unknown device {md2}\n",
	 .status = 1,
	 .mdtab = two_arrays},
	// The table text is matched exactly, after the device has been opened.
	{.name = "OtherPathToSameDevice",
	 .argv = {"volbind", "{mnt}//md0"},
	 .err = "Unknown device {mnt}//md0\n",
	 .status = 1,
	 .mdtab = two_arrays},
	{.name = "MissingArrayDevice",
	 .argv = {"volbind", "{missing}"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{missing} linear {c1}\n"},
	{.name = "WrongChecksum",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "Invalid checksum for {md0}\n",
	 .status = 1,
	 .mdtab = "{md0} raid1,8k,1,deadbeef {c1} {c2}\n"},
	{.name = "WrongChecksumToStart",
	 .argv = {"volstart", "{md0}"},
	 .err = "Invalid checksum for {md0}\n",
	 .status = 1,
	 .requests = c1_registered,
	 .setup = register_c1,
	 .mdtab = "{md0} raid1,8k,1,deadbeef {c1} {c2}\n"},
	{.name = "NoChecksumField",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = raid1_started,
	 .mdtab = "{md0} raid1,8k,1 {c1} {c2}\n"},
	{.name = "ComponentMissing",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{md0} raid1,8k,1,0 {c1} {missing} {c2}\n"},
	{.name = "ComponentWithoutSize",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "{file}: Inappropriate ioctl for device\n",
	 .status = 1,
	 .mdtab = "{md0} raid1 {c1} {file}\n"},
	// Even without a checksum field every component is opened and sized.
	{.name = "ComponentWithoutSizeNoChecksumField",
	 .argv = {"volstart", "{md0}"},
	 .err = "{floppy}: No such device or address\n",
	 .status = 1,
	 .mdtab = "{md0} linear {floppy}\n"},
};
// The names that case_name returns must be unique within this instantiation, and googletest
// accepts just letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(SingleEntry, FromTable, testing::ValuesIn(single_entry), case_name);

// Commands that walk the whole table. Two kinds of failure are told apart: a refused request or a
// wrong checksum is counted in the exit status and the walk goes on, while a path that cannot be
// opened or an unknown personality ends it with status 1. ComponentMissingEndsRun therefore has
// md1 started and md2 never reached. StopIgnoresChecksums has a bad sum on both lines and still
// stops both arrays, and RegisterAndRunAll ignores -p5 and {md7} beside -a.
const Case all_entries[] = {
	{.name = "RegisterAll",
	 .argv = {"volbind", "-a"},
	 .requests = raid1_registered + linear_registered,
	 .mdtab = two_arrays},
	{.name = "RegisterAndRunAll",
	 .argv = {"volbind", "-a", "-r", "-p5", "{md7}"},
	 .requests = both_started,
	 .mdtab = two_arrays},
	{.name = "StartAll",
	 .argv = {"volstart", "-a"},
	 .requests = raid1_registered + linear_registered + "md0 start 0x00030101 ok\nmd1 start 0x00010000 ok\n",
	 .setup = {{"volbind", "-a"}},
	 .mdtab = two_arrays},
	{.name = "StopAll",
	 .argv = {"volhalt", "-a"},
	 .requests = both_started + stops({0, 1}, "ok"),
	 .setup = start_both,
	 .mdtab = two_arrays},
	{.name = "StopAllCountsRefusals",
	 .argv = {"volhalt", "-a"},
	 .err = no_such_device({0, 1}),
	 .status = 2,
	 .requests = stops({0, 1}, "ENXIO"),
	 .mdtab = two_arrays},
	// A skipped entry counts as a failure; the others are still processed.
	{.name = "WrongChecksumSkipped",
	 .argv = {"volbind", "-a", "-r"},
	 .err = "Invalid checksum for {md0}\n",
	 .status = 1,
	 .requests = linear_started,
	 .mdtab = "{md0} raid1,8k,1,0x1f {c1} {c2}\n" + linear_line},
	{.name = "WrongChecksumSkippedToStart",
	 .argv = {"volstart", "-a"},
	 .err = "Warning : no checksum field for {md0}\nInvalid checksum for {md1}\n",
	 .status = 1,
	 .requests = c1_registered + "md0 start 0x00010000 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} linear {c1}\n{md1} linear,4k,0,1 {c3}\n"},
	{.name = "StopIgnoresChecksums",
	 .argv = {"volhalt", "-a"},
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030000 ok\n"
		     "md1 register {c3.dev} ok\nmd1 start 0x00010000 ok\n" +
		     stops({0, 1}, "ok"),
	 .setup = {{"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}"}, {"volbind", "-r", "-pl", "{md1}", "{c3}"}},
	 .mdtab = "{md0} raid1,8k,1,1 {c1} {c2}\n{md1} linear,,,bad {c3}\n"},
	{.name = "NoChecksumFieldWarnsAndUses",
	 .argv = {"volbind", "-a", "-r"},
	 .err = "Warning : no checksum field for {md1}\n",
	 .requests = both_started,
	 .mdtab = raid1_line + "{md1} linear {c3}\n"},
	{.name = "ComponentMissingEndsRun",
	 .argv = {"volbind", "-a", "-r"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1,
	 .requests = linear_started,
	 .mdtab = linear_line + "{md0} raid1,8k,1,0 {missing} {c2}\n{md2} linear {c1}\n"},
	{.name = "ArrayDeviceMissingEndsRun",
	 .argv = {"volhalt", "-a"},
	 .err = "{md1}: No such device or address\n{missing}: No such file or directory\n",
	 .status = 1,
	 .requests = stops({1}, "ENXIO"),
	 .mdtab = linear_line + "{missing} linear\n{md0} linear\n"},
	{.name = "UnknownPersonalityEndsStop",
	 .argv = {"volhalt", "-a"},
	 .err = no_such_device({1}) + "Unknown option RAID0\n",
	 .status = 1,
	 .requests = stops({1}, "ENXIO"),
	 .mdtab = linear_line + "{md0} RAID0 {c1}\n" + raid1_line},
	// A component not registered keeps its array from starting; the other
	// arrays go on.
	{.name = "RefusedRegisterStopsOnlyItsArray",
	 .argv = {"volbind", "-a", "-r"},
	 .err = "{c1}: Input/output error\n{md0}: not started, a component was not registered\n",
	 .status = 2,
	 .requests = "md0 register {c1.dev} EIO\nmd0 register {c2.dev} ok\n" + linear_started,
	 .inject = {{0, "register", EIO}},
	 .mdtab = two_arrays},
	{.name = "RefusedStartCounts",
	 .argv = {"volbind", "-a", "-r"},
	 .err = "{md1}: Input/output error\n",
	 .status = 1,
	 .requests = raid1_started + linear_registered + "md1 start 0x00010000 EIO\n",
	 .inject = {{1, "start", EIO}},
	 .mdtab = two_arrays},
	{.name = "EmptyTableRegister", .argv = {"volbind", "-a", "-r"}, .mdtab = ""},
	{.name = "EmptyTableStart", .argv = {"volstart", "-a"}, .mdtab = "# nothing here\n\n   \n"},
	{.name = "EmptyTableStop", .argv = {"volhalt", "-a"}, .mdtab = "#"},
};
// The prefix keeps these tests apart from the other instantiations of FromTable, so it must differ
// from theirs.
INSTANTIATE_TEST_SUITE_P(AllEntries, FromTable, testing::ValuesIn(all_entries), case_name);

// How the reader splits a table into lines and tokens, seen through the
// entries volhalt -a visits and the components volbind registers.
const Case reader[] = {
	{.name = "Comments",
	 .argv = {"volhalt", "-a"},
	 .err = no_such_device({1, 0, 2}),
	 .status = 3,
	 .requests = stops({1, 0, 2}, "ENXIO"),
	 .mdtab = "# arrays of this machine\n#\n\n \t {md1} linear {c3}   # trailing\n#{md3} linear\n"
		  "{md0} linear {c1}#\n  #\n{md2} linear #"},
	{.name = "CommentRightAfterComponent",
	 .argv = {"volbind", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered,
	 .mdtab = "{md0} linear {c1}#{c2}\n"},
	{.name = "DuplicateLookupTakesFirst",
	 .argv = {"volbind", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered,
	 .mdtab = "{md0} linear {c1}\n{md0} linear {c2}\n"},
	{.name = "DuplicateEnumeratedTwice",
	 .argv = {"volhalt", "-a"},
	 .err = no_such_device({0, 0}),
	 .status = 2,
	 .requests = stops({0, 0}, "ENXIO"),
	 .mdtab = "{md0} linear {c1}\n{md0} linear {c2}\n"},
	{.name = "UnknownNameElsewhereLookupFine",
	 .argv = {"volbind", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered,
	 .mdtab = "{md1} RAID0 {c2}\n{md0} linear {c1}\n"},
	{.name = "LinearWord",
	 .argv = {"volstart", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered + "md0 start 0x00010000 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} linear {c1}\n"},
	{.name = "LinearIgnoresChunkAndFault",
	 .argv = {"volstart", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00010000 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} linear,64k,3,{sum 00010000 c1} {c1}\n"},
	{.name = "ChecksumPlainHex",
	 .argv = {"volstart", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00030201 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} raid1,8k,2,{sum 00030201 c1} {c1}\n"},
	{.name = "ChecksumWith0x",
	 .argv = {"volstart", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00030201 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} raid1,8k,2,0x{sum 00030201 c1} {c1}\n"},
	{.name = "FifthFieldIgnored",
	 .argv = {"volstart", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00030201 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} raid1,8k,2,{sum 00030201 c1},more {c1}\n"},
	{.name = "EmptyChunkStopsFields",
	 .argv = {"volstart", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered + "md0 start 0x00020000 ok\n",
	 .setup = register_c1,
	 .mdtab = "{md0} raid0,,0,1f {c1}\n"},
	{.name = "StripedNames",
	 .argv = {"volhalt", "-a"},
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0x00020002 ok\nmd1 register {c2.dev} ok\nmd1 start "
		     "0x00020003 ok\n"
		     "md2 register {c3.dev} ok\nmd2 start 0x00020000 ok\n" +
		     stops({0, 1, 2}, "ok"),
	 .setup = {{"volbind", "-a", "-r"}},
	 .mdtab = "{md0} striped,16k,3,{sum 00020002 c1} {c1}\n{md1} stripped,32k,9,{sum 00020003 c2} {c2}\n"
		  "{md2} raid0,4k,0,{sum 00020000 c3} {c3}\n"},
	{.name = "Raid5Fault300",
	 .argv = {"volbind", "-r", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00042c02 ok\n",
	 .mdtab = "{md0} raid5,16k,300,{sum 00042c02 c1} {c1}\n"},
	{.name = "HighFactorAndFault",
	 .argv = {"volbind", "-r", "{md0}"},
	 .requests = c1_registered + "md0 start 0x0004c880 ok\n",
	 .mdtab = "{md0} raid5,128,200,{sum 0004c880 c1} {c1}\n"},
	// Decimal only: 010 is ten; 0x10 stops at the x, so no checksum field.
	{.name = "DecimalFields",
	 .argv = {"volbind", "-r", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00030a0a ok\n",
	 .mdtab = "{md0} raid1,010,010,{sum 00030a0a c1} {c1}\n"},
	{.name = "HexadecimalFault",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "Warning : no checksum field for {md0}\n",
	 .requests = c1_registered + "md0 start 0x00030000 ok\n",
	 .mdtab = "{md0} raid1,4k,0x10,1f {c1}\n"},
	{.name = "TabsBetweenTokens",
	 .argv = {"volbind", "-r", "{md0}"},
	 .requests = raid1_started,
	 .mdtab = "\t{md0}\traid1,8k,1,{sum 00030101 c1 c2}\t \t{c1}\t{c2}\t\n"},
	{.name = "Raid1Fault300",
	 .argv = {"volbind", "-r", "{md0}"},
	 .requests = c1_registered + "md0 start 0x00032c00 ok\n",
	 .mdtab = "{md0} raid1,4k,300,{sum 00032c00 c1} {c1}\n"},
	{.name = "RejectedChunkOnLinear",
	 .argv = {"volbind", "{md0}"},
	 .err = "Cannot handle 12k chunks. Defaulting to 4k\nWarning : no checksum field for {md0}\n",
	 .requests = c1_registered,
	 .mdtab = "{md0} linear,12k {c1}\n"},
	{.name = "UpperCaseName",
	 .argv = {"volbind", "{md0}"},
	 .err = "Unknown option RAID0,8k,0,1f\n",
	 .status = 1,
	 .mdtab = "{md0} RAID0,8k,0,1f {c1}\n"},
	{.name = "OnlyArrayDevice",
	 .argv = {"volbind", "-r", "{md0}"},
	 .err = "Unknown option \n",
	 .status = 1,
	 .mdtab = "{md0}\n"},
	{.name = "OnlyArrayDeviceAndBlanks",
	 .argv = {"volstart", "{md0}"},
	 .err = "Unknown option \n",
	 .status = 1,
	 .mdtab = "{md0} \t \n{md0} linear {c1}\n"},
	{.name = "ShortLastToken",
	 .argv = {"volbind", "{md0}"},
	 .err = "x: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{md0} linear {c1} x\n"},
	{.name = "TwoCharacterLastToken",
	 .argv = {"volbind", "{md0}"},
	 .err = "xy: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{md0} linear {c1} xy\n"},
	{.name = "CarriageReturnInToken",
	 .argv = {"volbind", "{md0}"},
	 .err = "{c1}\r: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{md0} linear {c1}\r\n"},
	{.name = "CarriageReturnAsToken",
	 .argv = {"volbind", "{md0}"},
	 .err = "\r: No such file or directory\n",
	 .status = 1,
	 .mdtab = "{md0} linear {c1} \r\n"},
};
// The words in these cases can be worked out by hand. In Raid5Fault300, 16k is factor 2 and 300
// keeps its low byte, 44 or 0x2c, giving 0x00042c02. In HighFactorAndFault, 128 has no k and is
// the factor itself, 0x80, and 200 is 0xc8, giving 0x0004c880. StripedNames drops the fault value:
// 16k with fault 3 gives 0x00020002. In HexadecimalFault the number ends at the x with value 0,
// and the 1f after it is not taken as a checksum.
INSTANTIATE_TEST_SUITE_P(Reader, FromTable, testing::ValuesIn(reader), case_name);

// A table that is missing, a directory or unreadable for the user ends the
// run of every command that reads it, before any request; one that opens
// but cannot be read does not pass for an empty one. Another user cannot
// open the array devices either, so a lookup never reaches the table.
TEST_F(E2E, TableCannotBeRead)
{
	// The first one keeps its defaults: with no table text set, the run finds no file at the
	// table's path.
	testbed::Run missing, directory, unreadable;
	directory.mdtab_kind = testbed::TableKind::directory;
	unreadable.mdtab = bed->expand("{md0} linear {c1}\n");
	// Mode 0 alone would not be enough, since root passes over permission bits; the run also needs
	// the ordinary user id set next.
	unreadable.mdtab_mode = 0;
	unreadable.uid = 65534;
	// These go through the table without naming an array, so the table is the first thing that can
	// fail for them.
	const std::vector<std::vector<std::string>> walks = {
		{"volbind", "-a"}, {"volstart", "-a"}, {"volhalt", "-a"}, {"voltab", "-t"}};
	std::vector<std::vector<std::string>> walks_and_lookups = walks;
	walks_and_lookups.insert(walks_and_lookups.end(), {{"volbind", "{md0}"}, {"volstart", "{md0}"}});
	// Each Run is copied into its tuple here, so its fields have to be set before this point.
	const std::tuple<testbed::Run, std::string, std::vector<std::vector<std::string>>> tables[] = {
		{missing, "{mdtab}: No such file or directory\n", walks_and_lookups},
		{directory, "{mdtab}: Is a directory\n", walks_and_lookups},
		{unreadable, "{mdtab}: Permission denied\n", walks},
	};
	for (const auto &[how, err, commands] : tables)
		for (const std::vector<std::string> &argv : commands) {
			// Reading argv[1] relies on each command above having at least two words.
			SCOPED_TRACE(argv[0] + " " + argv[1] + ", " + err);
			// The empty first field is standard output: even voltab -t must report nothing there
			// when it could not read the table.
			EXPECT_EQ(bed->run(argv, how), (testbed::Result{"", bed->expand(err), 1}));
		}
	// The driver's record adds up over runs, so one check after the loops covers every command
	// tried.
	EXPECT_EQ(bed->driver.requests(), "");
}

// Lines longer than the reader keeps, built to the exact length: the first
// 255 characters are a line, the rest after any blanks is the next line or,
// from a #, a comment.
TEST_F(E2E, OverLongLineContinuesAsNextLine)
{
	// Expanded before measuring, because the reader counts the characters of the real path and not
	// those of the placeholder.
	std::string head = bed->expand("{md0} linear");
	// Pads with blanks to exactly 255: a head of 30 characters gets 225 of them. A head longer
	// than 255 would make the unsigned difference wrap and the string constructor throw.
	std::string line = head + std::string(255 - head.size(), ' ');
	testbed::Run how;
	// Three physical lines give five entries. The first yields md0 and then md1 from its rest; the
	// second yields md0, and its rest is a comment, so md2 never appears; the third yields md0 and
	// then md3, which starts right at the cut. That is the order 0, 1, 0, 0, 3 expected below.
	how.mdtab = line + " {md1} linear\n" + line + "#{md2} linear\n" + line + "{md3} linear\n";
	testbed::Result r = bed->run({"volhalt", "-a"}, how);
	EXPECT_EQ(r.err, bed->expand(no_such_device({0, 1, 0, 0, 3})));
	// None of the arrays is running, so each of the five visits is refused and counted, repeats of
	// md0 included.
	EXPECT_EQ(r.status, 5);
	EXPECT_EQ(bed->driver.requests(), stops({0, 1, 0, 0, 3}, "ENXIO"));
}

// A token cut at the 255th character: its head is the last component of the
// line, its tail the array device of the next line.
TEST_F(E2E, OverLongLineCutsToken)
{
	// The blank at the end matters: the filler that follows must be a token of its own and not
	// lengthen the word linear.
	std::string head = bed->expand("{md0} linear ");
	// Fills the line to exactly 255 characters, so the cut falls between the last p and the path
	// of md1.
	std::string cut(255 - head.size(), 'p');
	testbed::Run how;
	// No blank is put between the filler and the array path. A reader that did not cut here would
	// see a single component made of both.
	how.mdtab = head + cut + bed->expand("{md1} linear\n");
	testbed::Result r = bed->run({"volbind", "{md0}"}, how);
	// The message must name the filler alone, which proves that nothing of the following path was
	// kept with it.
	EXPECT_EQ(r.err, cut + ": No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	// Stopping does not open components, so the name that failed above does no harm and both
	// entries are visited. The failed volbind sent no request, which is why the record below holds
	// just the two stops.
	r = bed->run({"volhalt", "-a"}, how);
	EXPECT_EQ(r.err, bed->expand(no_such_device({0, 1})));
	EXPECT_EQ(bed->driver.requests(), stops({0, 1}, "ENXIO"));
}

// Puts a blank before each copy, so the result can be appended directly to the checksum or to
// another list; zero times gives an empty string.
std::string repeat(const std::string &token, int times)
{
	std::string text;
	for (int i = 0; i < times; i++)
		text += " " + token;
	return text;
}

// Sixteen components are kept and verified; each further token is reported
// on standard output and left out of the entry and its checksum. Components
// are named by short relative links so that the line fits.
TEST_F(E2E, SixteenComponentsAndMore)
{
	ASSERT_EQ(symlink(bed->c1.path().c_str(), (bed->dir + "/a").c_str()), 0);
	ASSERT_EQ(symlink(bed->c2.path().c_str(), (bed->dir + "/b").c_str()), 0);
	// The sum is made over each component's size and its name as the table spells it, hence "a"
	// and not the path of c1.
	std::vector<std::pair<uint64_t, std::string>> sixteen(16, {bed->c1.sectors(), "a"});
	char sum[16];
	// Computed once for all rounds: the extra tokens are not part of the sum, so the same value
	// must match with 0, 1 or 3 of them. Eight digits and the closing zero byte fit the buffer.
	snprintf(sum, sizeof sum, "%08x", testbed::checksum(sixteen, 0x10000));
	for (int extra : {0, 1, 3}) {
		SCOPED_TRACE(std::to_string(extra) + " extra");
		testbed::Run how;
		how.cwd = bed->dir;
		how.mdtab = bed->expand("{md0} linear,4k,0,") + sum + repeat("a", 16) + repeat("b", extra) + "\n";
		// The size includes the newline. A longer line would be cut by the reader, and the test
		// would then fail for a reason other than the component limit.
		ASSERT_LT(how.mdtab->size(), 256u);
		// Requests of earlier rounds remain in the record, so its length is noted here and the
		// comparison below looks at the part added by this round.
		std::string before = bed->driver.requests();
		testbed::Result r = bed->run({"volbind", "{md0}"}, how);
		std::string out, err, record = bed->expand("md0 register {c1.dev} ok\n");
		for (int i = 0; i < extra; i++)
			out += "Too many elements, ignoring b\n";
		// Starts at 1 because all sixteen names lead to the same device: the first registration
		// succeeds and the other fifteen find it busy. Those fifteen are the expected status; the
		// ignored extras add nothing to it.
		for (int i = 1; i < 16; i++) {
			err += "a: Device or resource busy\n";
			record += bed->expand("md0 register {c1.dev} EBUSY\n");
		}
		EXPECT_EQ(r.out, out);
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(r.status, 15);
		EXPECT_EQ(bed->driver.requests().substr(before.size()), record);
		// Frees c1 again. Without this stop the first registration of the next round would be
		// refused as busy too.
		ASSERT_EQ(bed->run({"volhalt", "{md0}"}).status, 0);
	}
}

// Descriptors are closed as the run goes, so a table far longer than the
// open-file limit is processed to its end.
TEST_F(E2E, ManyEntriesUnderLowFileLimit)
{
	std::string table, record;
	for (int i = 0; i < 100; i++) {
		// Only eight arrays are used, so entries wrap around: entry 8 is md0 again.
		std::string md = "{md" + std::to_string(i % 8) + "}";
		// Each line carries a matching checksum, so every entry gets as far as registering. All
		// share the same three components, which md0 holds after the first entry.
		table += md + " linear,4k,0,{sum 00010000 c1 c2 c3} {c1} {c2} {c3}\n";
		for (const char *c : {"c1", "c2", "c3"})
			record += "md" + std::to_string(i % 8) + " register {" + c + ".dev} " +
				  (i == 0 ? "ok\n" : "EBUSY\n");
		// md0 runs from the first entry on; every later entry has a
		// component not registered and is not started.
		if (i == 0)
			record += "md0 start 0x00010000 ok\n";
	}
	testbed::Run how;
	how.mdtab = table;
	// Each of the 100 entries has three components to open, 300 in all, so descriptors left open
	// would run into this limit early in the table.
	how.max_files = 64;
	testbed::Result r = bed->run({"volbind", "-a", "-r"}, how);
	// The 99 later entries fail four times each, three refused components and one array not
	// started, which makes 396. An exit status holds eight bits, and 396 cut to them would read
	// 140; the expected 255 shows that the count is capped.
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos);
	// The full record shows that the walk reached the last entry and that just one start was sent.
	EXPECT_EQ(bed->driver.requests(), bed->expand(record));

	r = bed->run({"volhalt", "-a"}, how);
	// The first entry stops md0; the other 99 name arrays that are not running, among them md0
	// again at entries 8, 16 and so on. The count stays below the cap and is reported exactly.
	EXPECT_EQ(r.status, 99);
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos);
}

} // namespace
