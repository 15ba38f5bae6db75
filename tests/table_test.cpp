// SPDX-License-Identifier: GPL-2.0-or-later
// Commands that take their arrays from /etc/mdtab, end to end, on tables
// written by each test.
#include <cerrno>
#include <unistd.h>

#include "e2e.h"

namespace {

// md0 raid1 with 8k chunks and fault value 1 over c1 and c2; md1 linear over c3.
const std::string raid1_line = "{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n";
const std::string linear_line = "{md1} linear,4k,0,{sum 00010000 c3} {c3}\n";
const std::string two_arrays = raid1_line + linear_line;
const std::string raid1_registered = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n";
const std::string raid1_started = raid1_registered + "md0 start 0x00030101 ok\n";
const std::string linear_registered = "md1 register {c3.dev} ok\n";
const std::string linear_started = linear_registered + "md1 start 0x00010000 ok\n";
const std::string both_started = raid1_started + linear_started;

const std::vector<std::vector<std::string>> both_running = {{"volbind", "-a", "-r"}};
const std::vector<std::vector<std::string>> md0_assembled = {{"volbind", "{md0}", "{c1}"}};
const std::string md0_assembled_record = "md0 register {c1.dev} ok\n";

std::string stops(std::initializer_list<int> arrays, const char *result)
{
	std::string record;
	for (int n : arrays)
		record += "md" + std::to_string(n) + " stop 0x00000000 " + result + "\n";
	return record;
}

std::string no_such_device(std::initializer_list<int> arrays)
{
	std::string err;
	for (int n : arrays)
		err += "{md" + std::to_string(n) + "}: No such device or address\n";
	return err;
}

class FromTable : public E2ECases {};

TEST_P(FromTable, Run)
{
	check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SingleEntry, FromTable, testing::Values(
	Case{"RegisterAndRun", {"volbind", "-r", "{md0}"}, "", "", 0, raid1_started, {}, {}, two_arrays},
	Case{"RegisterOnly", {"volbind", "{md1}"}, "", "", 0, linear_registered, {}, {}, two_arrays},
	Case{"TableWordBeatsOptions", {"volbind", "-r", "-p5", "-c", "64k", "{md0}"}, "", "", 0, raid1_started, {},
	     {}, two_arrays},
	Case{"Start", {"volstart", "{md0}"}, "", "", 0, raid1_registered + "md0 start 0x00030101 ok\n",
	     {{"volbind", "{md0}"}}, {}, two_arrays},
	Case{"RefusedStart", {"volstart", "{md0}"}, "", "{md0}: Invalid argument\n", 1,
	     "md0 start 0x00030101 EINVAL\n", {}, {}, two_arrays},
	Case{"RefusedRegisterStopsTheStart", {"volbind", "-r", "{md1}"}, "",
	     "{c3}: Input/output error\n{md1}: not started, a component was not registered\n", 2,
	     "md1 register {c3.dev} EIO\n", {}, {{1, "register", EIO}}, two_arrays},
	Case{"UnknownDevice", {"volbind", "{md2}"}, "", "Unknown device {md2}\n", 1, "", {}, {}, two_arrays},
	Case{"UnknownDeviceToStart", {"volstart", "{md2}"}, "", "Unknown device {md2}\n", 1, "", {}, {}, two_arrays},
	// The table text is matched exactly, after the device has been opened.
	Case{"OtherPathToSameDevice", {"volbind", "{mnt}//md0"}, "", "Unknown device {mnt}//md0\n", 1, "", {}, {},
	     two_arrays},
	Case{"MissingArrayDevice", {"volbind", "{missing}"}, "", "{missing}: No such file or directory\n", 1, "", {},
	     {}, "{missing} linear {c1}\n"},
	Case{"WrongChecksum", {"volbind", "-r", "{md0}"}, "", "Invalid checksum for {md0}\n", 1, "", {}, {},
	     "{md0} raid1,8k,1,deadbeef {c1} {c2}\n"},
	Case{"WrongChecksumToStart", {"volstart", "{md0}"}, "", "Invalid checksum for {md0}\n", 1,
	     md0_assembled_record, md0_assembled, {}, "{md0} raid1,8k,1,deadbeef {c1} {c2}\n"},
	Case{"NoChecksumField", {"volbind", "-r", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     raid1_started, {}, {}, "{md0} raid1,8k,1 {c1} {c2}\n"},
	Case{"ComponentMissing", {"volbind", "-r", "{md0}"}, "", "{missing}: No such file or directory\n", 1, "",
	     {}, {}, "{md0} raid1,8k,1,0 {c1} {missing} {c2}\n"},
	Case{"ComponentWithoutSize", {"volbind", "-r", "{md0}"}, "", "{file}: Inappropriate ioctl for device\n", 1,
	     "", {}, {}, "{md0} raid1 {c1} {file}\n"},
	// Even without a checksum field every component is opened and sized.
	Case{"ComponentWithoutSizeNoChecksumField", {"volstart", "{md0}"}, "", "{floppy}: No such device or address\n",
	     1, "", {}, {}, "{md0} linear {floppy}\n"},
	Case{"NoTable", {"volbind", "{md0}"}, "", "/etc/mdtab: No such file or directory\n", 1, ""},
	Case{"NoTableToStart", {"volstart", "{md0}"}, "", "/etc/mdtab: No such file or directory\n", 1, ""}),
	case_name);

INSTANTIATE_TEST_SUITE_P(AllEntries, FromTable, testing::Values(
	Case{"RegisterAll", {"volbind", "-a"}, "", "", 0, raid1_registered + linear_registered, {}, {}, two_arrays},
	Case{"RegisterAndRunAll", {"volbind", "-a", "-r", "-p5", "{md7}"}, "", "", 0, both_started, {}, {},
	     two_arrays},
	Case{"StartAll", {"volstart", "-a"}, "", "", 0,
	     raid1_registered + linear_registered + "md0 start 0x00030101 ok\nmd1 start 0x00010000 ok\n",
	     {{"volbind", "-a"}}, {}, two_arrays},
	Case{"StopAll", {"volhalt", "-a"}, "", "", 0, both_started + stops({0, 1}, "ok"), both_running, {},
	     two_arrays},
	Case{"StopAllCountsRefusals", {"volhalt", "-a"}, "", no_such_device({0, 1}), 2, stops({0, 1}, "ENXIO"), {},
	     {}, two_arrays},
	// A skipped entry counts as a failure; the others are still processed.
	Case{"WrongChecksumSkipped", {"volbind", "-a", "-r"}, "", "Invalid checksum for {md0}\n", 1, linear_started,
	     {}, {}, "{md0} raid1,8k,1,0x1f {c1} {c2}\n" + linear_line},
	Case{"WrongChecksumSkippedToStart", {"volstart", "-a"}, "",
	     "Warning : no checksum field for {md0}\nInvalid checksum for {md1}\n", 1,
	     md0_assembled_record + "md0 start 0x00010000 ok\n", md0_assembled, {},
	     "{md0} linear {c1}\n{md1} linear,4k,0,1 {c3}\n"},
	Case{"StopIgnoresChecksums", {"volhalt", "-a"}, "", "", 0,
	     "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030000 ok\n"
	     "md1 register {c3.dev} ok\nmd1 start 0x00010000 ok\n" + stops({0, 1}, "ok"),
	     {{"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}"}, {"volbind", "-r", "-pl", "{md1}", "{c3}"}}, {},
	     "{md0} raid1,8k,1,1 {c1} {c2}\n{md1} linear,,,bad {c3}\n"},
	Case{"NoChecksumFieldWarnsAndUses", {"volbind", "-a", "-r"}, "", "Warning : no checksum field for {md1}\n", 0,
	     both_started, {}, {}, raid1_line + "{md1} linear {c3}\n"},
	Case{"ComponentMissingEndsRun", {"volbind", "-a", "-r"}, "", "{missing}: No such file or directory\n", 1,
	     linear_started, {}, {}, linear_line + "{md0} raid1,8k,1,0 {missing} {c2}\n{md2} linear {c1}\n"},
	Case{"ArrayDeviceMissingEndsRun", {"volhalt", "-a"}, "", "{md1}: No such device or address\n{missing}: No such file or directory\n", 1,
	     stops({1}, "ENXIO"), {}, {}, linear_line + "{missing} linear\n{md0} linear\n"},
	Case{"UnknownPersonalityEndsStop", {"volhalt", "-a"}, "", no_such_device({1}) + "Unknown option RAID0\n", 1,
	     stops({1}, "ENXIO"), {}, {}, linear_line + "{md0} RAID0 {c1}\n" + raid1_line},
	Case{"EmptyTableRegister", {"volbind", "-a", "-r"}, "", "", 0, "", {}, {}, ""},
	Case{"EmptyTableStart", {"volstart", "-a"}, "", "", 0, "", {}, {}, "# nothing here\n\n   \n"},
	Case{"EmptyTableStop", {"volhalt", "-a"}, "", "", 0, "", {}, {}, "#"},
	Case{"NoTable", {"volhalt", "-a"}, "", "/etc/mdtab: No such file or directory\n", 1, ""}),
	case_name);

// How the reader splits a table into lines and tokens, seen through the
// entries volhalt -a visits and the components volbind registers.
INSTANTIATE_TEST_SUITE_P(Reader, FromTable, testing::Values(
	Case{"Comments", {"volhalt", "-a"}, "", no_such_device({1, 0, 2}), 3, stops({1, 0, 2}, "ENXIO"), {}, {},
	     "# arrays of this machine\n#\n\n \t {md1} linear {c3}   # trailing\n#{md3} linear\n"
	     "{md0} linear {c1}#\n  #\n{md2} linear #"},
	Case{"CommentRightAfterComponent", {"volbind", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     md0_assembled_record, {}, {}, "{md0} linear {c1}#{c2}\n"},
	Case{"DuplicateLookupTakesFirst", {"volbind", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     md0_assembled_record, {}, {}, "{md0} linear {c1}\n{md0} linear {c2}\n"},
	Case{"DuplicateEnumeratedTwice", {"volhalt", "-a"}, "", no_such_device({0, 0}), 2, stops({0, 0}, "ENXIO"),
	     {}, {}, "{md0} linear {c1}\n{md0} linear {c2}\n"},
	Case{"UnknownNameElsewhereLookupFine", {"volbind", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     md0_assembled_record, {}, {}, "{md1} RAID0 {c2}\n{md0} linear {c1}\n"},
	Case{"LinearWord", {"volstart", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     md0_assembled_record + "md0 start 0x00010000 ok\n", md0_assembled, {}, "{md0} linear {c1}\n"},
	Case{"LinearIgnoresChunkAndFault", {"volstart", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00010000 ok\n", md0_assembled, {},
	     "{md0} linear,64k,3,{sum 00010000 c1} {c1}\n"},
	Case{"ChecksumPlainHex", {"volstart", "{md0}"}, "", "", 0, md0_assembled_record + "md0 start 0x00030201 ok\n",
	     md0_assembled, {}, "{md0} raid1,8k,2,{sum 00030201 c1} {c1}\n"},
	Case{"ChecksumWith0x", {"volstart", "{md0}"}, "", "", 0, md0_assembled_record + "md0 start 0x00030201 ok\n",
	     md0_assembled, {}, "{md0} raid1,8k,2,0x{sum 00030201 c1} {c1}\n"},
	Case{"FifthFieldIgnored", {"volstart", "{md0}"}, "", "", 0, md0_assembled_record + "md0 start 0x00030201 ok\n",
	     md0_assembled, {}, "{md0} raid1,8k,2,{sum 00030201 c1},more {c1}\n"},
	Case{"EmptyChunkStopsFields", {"volstart", "{md0}"}, "", "Warning : no checksum field for {md0}\n", 0,
	     md0_assembled_record + "md0 start 0x00020000 ok\n", md0_assembled, {}, "{md0} raid0,,0,1f {c1}\n"},
	Case{"StripedNames", {"volhalt", "-a"}, "", "", 0,
	     "md0 register {c1.dev} ok\nmd0 start 0x00020002 ok\nmd1 register {c2.dev} ok\nmd1 start 0x00020003 ok\n"
	     "md2 register {c3.dev} ok\nmd2 start 0x00020000 ok\n" + stops({0, 1, 2}, "ok"),
	     {{"volbind", "-a", "-r"}}, {},
	     "{md0} striped,16k,3,{sum 00020002 c1} {c1}\n{md1} stripped,32k,9,{sum 00020003 c2} {c2}\n"
	     "{md2} raid0,4k,0,{sum 00020000 c3} {c3}\n"},
	Case{"Raid5Fault300", {"volbind", "-r", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00042c02 ok\n", {}, {}, "{md0} raid5,16k,300,{sum 00042c02 c1} {c1}\n"},
	Case{"Raid1Fault300", {"volbind", "-r", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00032c00 ok\n", {}, {}, "{md0} raid1,4k,300,{sum 00032c00 c1} {c1}\n"},
	Case{"RejectedChunkOnLinear", {"volbind", "{md0}"}, "",
	     "Cannot handle 12k chunks. Defaulting to 4k\nWarning : no checksum field for {md0}\n", 0,
	     md0_assembled_record, {}, {}, "{md0} linear,12k {c1}\n"},
	Case{"UpperCaseName", {"volbind", "{md0}"}, "", "Unknown option RAID0,8k,0,1f\n", 1, "", {}, {},
	     "{md0} RAID0,8k,0,1f {c1}\n"},
	Case{"OnlyArrayDevice", {"volbind", "-r", "{md0}"}, "", "Unknown option \n", 1, "", {}, {}, "{md0}\n"},
	Case{"OnlyArrayDeviceAndBlanks", {"volstart", "{md0}"}, "", "Unknown option \n", 1, "", {}, {},
	     "{md0} \t \n{md0} linear {c1}\n"},
	Case{"ShortLastToken", {"volbind", "{md0}"}, "", "x: No such file or directory\n", 1, "", {}, {},
	     "{md0} linear {c1} x\n"},
	Case{"TwoCharacterLastToken", {"volbind", "{md0}"}, "", "xy: No such file or directory\n", 1, "", {}, {},
	     "{md0} linear {c1} xy\n"},
	Case{"CarriageReturnInToken", {"volbind", "{md0}"}, "", "{c1}\r: No such file or directory\n", 1, "", {}, {},
	     "{md0} linear {c1}\r\n"},
	Case{"CarriageReturnAsToken", {"volbind", "{md0}"}, "", "\r: No such file or directory\n", 1, "", {}, {},
	     "{md0} linear {c1} \r\n"}),
	case_name);

// A table that opens but cannot be read ends the run instead of passing for
// an empty one.
TEST_F(E2E, TableIsDirectory)
{
	testbed::Run how;
	how.mdtab_kind = testbed::TableKind::directory;
	for (const char *command : {"volbind", "volstart", "volhalt"}) {
		testbed::Result r = bed->run({command, "-a"}, how);
		EXPECT_EQ(r, (testbed::Result{"", "/etc/mdtab: Is a directory\n", 1})) << command;
	}
	EXPECT_EQ(bed->run({"volbind", "{md0}"}, how), (testbed::Result{"", "/etc/mdtab: Is a directory\n", 1}));
	EXPECT_EQ(bed->driver.requests(), "");
}

// Lines longer than the reader keeps, built to the exact length: the first
// 255 characters are a line, the rest after any blanks is the next line or,
// from a #, a comment.
TEST_F(E2E, OverLongLineContinuesAsNextLine)
{
	std::string head = bed->expand("{md0} linear");
	std::string line = head + std::string(255 - head.size(), ' ');
	testbed::Run how;
	how.mdtab = line + " {md1} linear\n" + line + "#{md2} linear\n" + line + "{md3} linear\n";
	testbed::Result r = bed->run({"volhalt", "-a"}, how);
	EXPECT_EQ(r.err, bed->expand(no_such_device({0, 1, 0, 0, 3})));
	EXPECT_EQ(r.status, 5);
	EXPECT_EQ(bed->driver.requests(), stops({0, 1, 0, 0, 3}, "ENXIO"));
}

// A token cut at the 255th character: its head is the last component of the
// line, its tail the array device of the next line.
TEST_F(E2E, OverLongLineCutsToken)
{
	std::string head = bed->expand("{md0} linear ");
	std::string cut(255 - head.size(), 'p');
	testbed::Run how;
	how.mdtab = head + cut + bed->expand("{md1} linear\n");
	testbed::Result r = bed->run({"volbind", "{md0}"}, how);
	EXPECT_EQ(r.err, cut + ": No such file or directory\n");
	EXPECT_EQ(r.status, 1);
	r = bed->run({"volhalt", "-a"}, how);
	EXPECT_EQ(r.err, bed->expand(no_such_device({0, 1})));
	EXPECT_EQ(bed->driver.requests(), stops({0, 1}, "ENXIO"));
}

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
	std::vector<std::pair<uint64_t, std::string>> sixteen(16, {bed->c1.sectors(), "a"});
	char sum[16];
	snprintf(sum, sizeof sum, "%08x", testbed::checksum(sixteen, 0x10000));
	for (int extra : {0, 1, 3}) {
		SCOPED_TRACE(std::to_string(extra) + " extra");
		testbed::Run how;
		how.cwd = bed->dir;
		how.mdtab = bed->expand("{md0} linear,4k,0,") + sum + repeat("a", 16) + repeat("b", extra) + "\n";
		ASSERT_LT(how.mdtab->size(), 256u);
		std::string before = bed->driver.requests();
		testbed::Result r = bed->run({"volbind", "{md0}"}, how);
		std::string out, err, record = bed->expand("md0 register {c1.dev} ok\n");
		for (int i = 0; i < extra; i++)
			out += "Too many elements, ignoring b\n";
		for (int i = 1; i < 16; i++) {
			err += "a: Device or resource busy\n";
			record += bed->expand("md0 register {c1.dev} EBUSY\n");
		}
		EXPECT_EQ(r.out, out);
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(r.status, 15);
		EXPECT_EQ(bed->driver.requests().substr(before.size()), record);
		ASSERT_EQ(bed->run({"volhalt", "{md0}"}).status, 0);
	}
}

// Descriptors are closed as the run goes, so a table far longer than the
// open-file limit is processed to its end.
TEST_F(E2E, ManyEntriesUnderLowFileLimit)
{
	std::string table, record, stop_record;
	for (int i = 0; i < 100; i++) {
		std::string md = "{md" + std::to_string(i % 8) + "}";
		table += md + " linear,4k,0,{sum 00010000 c1 c2 c3} {c1} {c2} {c3}\n";
		for (const char *c : {"c1", "c2", "c3"})
			record += "md" + std::to_string(i % 8) + " register {" + c + ".dev} " + (i == 0 ? "ok\n" : "EBUSY\n");
		// md0 runs from the first entry on; every later entry has a
		// component not registered and is not started.
		if (i == 0)
			record += "md0 start 0x00010000 ok\n";
	}
	testbed::Run how;
	how.mdtab = table;
	how.max_files = 64;
	testbed::Result r = bed->run({"volbind", "-a", "-r"}, how);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos);
	EXPECT_EQ(bed->driver.requests(), bed->expand(record));

	r = bed->run({"volhalt", "-a"}, how);
	EXPECT_EQ(r.status, 99);
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos);
}

} // namespace
