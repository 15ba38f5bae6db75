// SPDX-License-Identifier: GPL-2.0-or-later
// Commands whose array is given on the command line: what the tool prints,
// its status and the requests the driver receives.
#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>

#include "e2e.h"

namespace {

// Set-up runs and the record they leave: c1 and c2 registered to md0, and
// md0 started over them as raid1.
const std::vector<std::vector<std::string>> register_c1_c2 = {{"volbind", "{md0}", "{c1}", "{c2}"}};
const std::string c1_c2_registered = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n";
const std::vector<std::vector<std::string>> start_raid1 = {{"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}"}};
const std::string raid1_started = c1_c2_registered + "md0 start 0x00030000 ok\n";

class CommandLine : public E2ECases {};

TEST_P(CommandLine, Run)
{
	check(GetParam());
}

const Case invocation_names[] = {
	{.name = "FullPath", .argv = {"/sbin/volbind", "{md0}", "{c1}"}, .requests = "md0 register {c1.dev} ok\n"},
	{.name = "BareName", .argv = {"volbind", "{md0}", "{c1}", "{c2}"}, .requests = c1_c2_registered},
	{.name = "RelativePath",
	 .argv = {"./bin/volhalt", "{md0}"},
	 .requests = raid1_started + "md0 stop 0x00000000 ok\n",
	 .setup = start_raid1},
	{.name = "UnknownName",
	 .argv = {"volbind.old", "-h", "{md0}", "{c1}"},
	 .err = "Unknown command volbind.old\n" + usage("volbind.old"),
	 .status = 1},
	{.name = "UnknownNameBeforeVersion",
	 .argv = {"/sbin/VOLBIND", "-V", "{md0}", "{c1}"},
	 .err = "Unknown command /sbin/VOLBIND\n" + usage("/sbin/VOLBIND"),
	 .status = 1},
	{.name = "NameEndingInSlash",
	 .argv = {"/sbin/volbind/", "{md0}", "{c1}"},
	 .err = "Unknown command /sbin/volbind/\n" + usage("/sbin/volbind/"),
	 .status = 1},
	// The kernel turns an empty argument vector into one empty name.
	{.name = "EmptyArgv", .argv = {}, .err = "Unknown command \n" + usage(""), .status = 1},
};
INSTANTIATE_TEST_SUITE_P(InvocationNames, CommandLine, testing::ValuesIn(invocation_names), case_name);

const Case options[] = {
	{.name = "VersionGoesOn",
	 .argv = {"volhalt", "-V", "{md0}"},
	 .out = version_line("volhalt"),
	 .requests = raid1_started + "md0 stop 0x00000000 ok\n",
	 .setup = start_raid1},
	{.name = "VersionThenHelp",
	 .argv = {"/sbin/volbind", "-V", "-h", "{md0}", "{c1}"},
	 .out = version_line("/sbin/volbind"),
	 .err = usage("/sbin/volbind"),
	 .status = 1},
	{.name = "HelpStopsScanning",
	 .argv = {"volbind", "-h", "-p9", "-x", "{md0}", "{c1}"},
	 .err = usage("volbind"),
	 .status = 1},
	{.name = "BadPersonalityBeforeHelp",
	 .argv = {"volbind", "-p9", "-h"},
	 .err = "Unknown personality 9\n",
	 .status = 1},
	{.name = "SecondPersonality",
	 .argv = {"volstart", "-p0", "-p1", "{md0}"},
	 .err = "Cannot handle 2 -p options in a row\n",
	 .status = 1},
	{.name = "SamePersonalityTwice",
	 .argv = {"volstart", "-p0", "-p0", "{md0}"},
	 .err = "Cannot handle 2 -p options in a row\n",
	 .status = 1},
	{.name = "PersonalityNamedRaid0",
	 .argv = {"volstart", "-praid0", "{md0}"},
	 .err = "Unknown personality raid0\n",
	 .status = 1},
	{.name = "EmptyPersonality",
	 .argv = {"volstart", "-p", "", "{md0}"},
	 .err = "Unknown personality \n",
	 .status = 1},
	{.name = "MissingPersonality", .argv = {"volstart", "{md0}", "-p"}, .err = "Missing parameter\n", .status = 1},
	{.name = "MissingChunk", .argv = {"volbind", "{md0}", "{c1}", "-c"}, .err = "Missing parameter\n", .status = 1},
	{.name = "MissingFault", .argv = {"volhalt", "{md0}", "-f"}, .err = "Missing parameter\n", .status = 1},
	{.name = "OptionI", .argv = {"volbind", "-i", "{md0}", "{c1}"}, .err = usage("volbind"), .status = 1},
	{.name = "OptionV", .argv = {"volbind", "-v", "{md0}", "{c1}"}, .err = usage("volbind"), .status = 1},
	{.name = "UnknownLetter", .argv = {"volhalt", "-x", "{md0}"}, .err = usage("volhalt"), .status = 1},
	{.name = "OptionSIsAccepted",
	 .argv = {"volbind", "-s", "{md0}", "{c1}"},
	 .requests = "md0 register {c1.dev} ok\n"},
	// -r on volstart and volhalt is scanned and has no effect.
	{.name = "RunOnStop",
	 .argv = {"volhalt", "-r", "{md0}"},
	 .requests = raid1_started + "md0 stop 0x00000000 ok\n",
	 .setup = start_raid1},
	{.name = "OptionsAfterOperands",
	 .argv = {"volstart", "{md0}", "-p1", "-c", "8k"},
	 .requests = c1_c2_registered + "md0 start 0x00030001 ok\n",
	 .setup = register_c1_c2},
};
INSTANTIATE_TEST_SUITE_P(Options, CommandLine, testing::ValuesIn(options), case_name);

// The personality word: code from -p, chunk factor from -c, fault from -f.
const Case personality_word[] = {
	{.name = "Raid1Chunk16kFault1",
	 .argv = {"volbind", "-r", "-p1", "-c", "16k", "-f", "1", "{md0}", "{c1}", "{c2}"},
	 .requests = c1_c2_registered + "md0 start 0x00030102 ok\n"},
	{.name = "LinearLetterChunk8k",
	 .argv = {"volstart", "-p", "l", "-c", "8k", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00010001 ok\n",
	 .setup = register_c1_c2},
	{.name = "LinearWord",
	 .argv = {"volstart", "-plinear", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00010000 ok\n",
	 .setup = register_c1_c2},
	{.name = "Raid5AsP4",
	 .argv = {"volstart", "-p4", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00040000 ok\n",
	 .setup = register_c1_c2},
	{.name = "Raid5AsP5",
	 .argv = {"volstart", "-p5", "-c64k", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00040004 ok\n",
	 .setup = register_c1_c2},
	{.name = "StripedFaultAndChunk",
	 .argv = {"volstart", "-p0", "-f2", "-c", "3", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00020203 ok\n",
	 .setup = register_c1_c2},
	{.name = "FaultMinusOne",
	 .argv = {"volstart", "-p1", "-f", "-1", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x0003ff00 ok\n",
	 .setup = register_c1_c2},
	// Beyond the range of int the value saturates rather than wrapping
	// round: 2^32 is not 0.
	{.name = "FaultBeyondInt",
	 .argv = {"volstart", "-p1", "-f", "4294967296", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x0003ff00 ok\n",
	 .setup = register_c1_c2},
	{.name = "Fault300",
	 .argv = {"volstart", "-p1", "-f", "300", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00032c00 ok\n",
	 .setup = register_c1_c2},
	{.name = "Chunk300",
	 .argv = {"volstart", "-p1", "-c", "300", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x0003002c ok\n",
	 .setup = register_c1_c2},
	// Factor and fault bytes of 0x80 and more stay unsigned in the word.
	{.name = "HighFactorAndFault",
	 .argv = {"volstart", "-p1", "-c", "128", "-f", "200", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x0003c880 ok\n",
	 .setup = register_c1_c2},
	// Numbers are decimal only: 010 is ten, 0x10 is 0.
	{.name = "DecimalOnly",
	 .argv = {"volstart", "-p1", "-c", "010", "-f", "010", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00030a0a ok\n",
	 .setup = register_c1_c2},
	{.name = "NoHexadecimal",
	 .argv = {"volstart", "-p1", "-c", "0x10", "-f", "0x10", "{md0}"},
	 .requests = c1_c2_registered + "md0 start 0x00030000 ok\n",
	 .setup = register_c1_c2},
	{.name = "RejectedChunk",
	 .argv = {"volstart", "-p1", "-c", "12k", "{md0}"},
	 .err = "Cannot handle 12k chunks. Defaulting to 4k\n",
	 .requests = c1_c2_registered + "md0 start 0x00030000 ok\n",
	 .setup = register_c1_c2},
	// Without -p the word stays -1, whatever -c and -f say; the driver refuses it.
	{.name = "ChunkAndFaultWithoutPersonality",
	 .argv = {"volbind", "-r", "-c", "8k", "-f", "1", "{md0}", "{c1}"},
	 .err = "{md0}: Invalid argument\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0xffffffff EINVAL\n"},
};
INSTANTIATE_TEST_SUITE_P(PersonalityWord, CommandLine, testing::ValuesIn(personality_word), case_name);

const Case operands[] = {
	{.name = "VolbindWithoutOperand", .argv = {"volbind", "-r"}, .err = usage("volbind"), .status = 1},
	{.name = "VolhaltWithoutOperand", .argv = {"volhalt"}, .err = usage("volhalt"), .status = 1},
	{.name = "VolstartWithoutOperand", .argv = {"volstart", "-p1"}, .err = usage("volstart"), .status = 1},
	{.name = "VolstartTwoArrays", .argv = {"volstart", "{md0}", "{md1}"}, .err = usage("volstart"), .status = 1},
	// Starting nothing and exiting 0 would report success for no work.
	{.name = "VolstartTwoArraysWithPersonality",
	 .argv = {"volstart", "-p0", "{md0}", "{md1}"},
	 .err = usage("volstart"),
	 .status = 1},
	// Components after the array are taken out of it, which the legacy
	// interface cannot do: the array runs on.
	{.name = "VolhaltWithComponentsNeedsTheCurrentInterface",
	 .argv = {"volhalt", "{md0}", "{c1}", "{missing}"},
	 .err = "{md0}: taking a member out needs the current md interface\n{missing}: No such file or directory\n",
	 .status = 2,
	 .requests = raid1_started,
	 .setup = start_raid1},
	{.name = "MissingArrayDevice",
	 .argv = {"volhalt", "{missing}"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1},
	{.name = "MissingArrayDeviceWithComponents",
	 .argv = {"volbind", "-r", "{missing}", "{c1}"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1},
};
INSTANTIATE_TEST_SUITE_P(Operands, CommandLine, testing::ValuesIn(operands), case_name);

const Case requests[] = {
	{.name = "RegisterAndStart",
	 .argv = {"volbind", "-r", "-p1", "-c8k", "{md0}", "{c1}", "{c2}", "{c3}"},
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 register {c3.dev} ok\n"
		     "md0 start 0x00030001 ok\n"},
	{.name = "MissingComponentSendsNothing",
	 .argv = {"volbind", "{md0}", "{missing}", "{c1}"},
	 .err = "{missing}: No such file or directory\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\n"},
	{.name = "FloppyWarnsAndSends",
	 .argv = {"volbind", "{md0}", "{floppy}"},
	 .err = "{floppy} : warning, md cannot use floppies\n{floppy}: No such device or address\n",
	 .status = 1,
	 .requests = "md0 register 0x00000200 ENXIO\n"},
	{.name = "RegularFileIsRefused",
	 .argv = {"volbind", "{md0}", "{file}"},
	 .err = "{file}: No such device or address\n",
	 .status = 1,
	 .requests = "md0 register 0x00000000 ENXIO\n"},
	{.name = "ComponentOfAnotherArray",
	 .argv = {"volbind", "{md1}", "{c1}"},
	 .err = "{c1}: Device or resource busy\n",
	 .status = 1,
	 .requests = c1_c2_registered + "md1 register {c1.dev} EBUSY\n",
	 .setup = register_c1_c2},
	// Without -p the start request carries -1.
	{.name = "StartWithoutPersonality",
	 .argv = {"volbind", "-r", "{md0}", "{c1}"},
	 .err = "{md0}: Invalid argument\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0xffffffff EINVAL\n"},
	{.name = "RefusedStart",
	 .argv = {"volbind", "-r", "-p5", "{md0}", "{c1}"},
	 .err = "{md0}: Input/output error\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0x00040000 EIO\n",
	 .inject = {{0, "start", EIO}}},
	{.name = "StartTwice",
	 .argv = {"volstart", "-p1", "{md0}"},
	 .err = "{md0}: Device or resource busy\n",
	 .status = 1,
	 .requests = raid1_started + "md0 start 0x00030000 EBUSY\n",
	 .setup = start_raid1},
	{.name = "RefusedStop",
	 .argv = {"volhalt", "{md0}"},
	 .err = "{md0}: No such device or address\n",
	 .status = 1,
	 .requests = "md0 stop 0x00000000 ENXIO\n"},
	{.name = "StopAfterStart",
	 .argv = {"volhalt", "{md1}"},
	 .requests = "md1 register {c3.dev} ok\nmd1 start 0x00010000 ok\nmd1 stop 0x00000000 ok\n",
	 .setup = {{"volbind", "-r", "-pl", "{md1}", "{c3}"}}},
	// A component not registered stops the start: the array would run
	// without one of its members.
	{.name = "TwoRefusedRegistersStopTheStart",
	 .argv = {"volbind", "-r", "{md0}", "{file}", "{floppy}"},
	 .err = "{file}: No such device or address\n{floppy} : warning, md cannot use floppies\n"
		"{floppy}: No such device or address\n{md0}: not started, a component was not registered\n",
	 .status = 3,
	 .requests = "md0 register 0x00000000 ENXIO\nmd0 register 0x00000200 ENXIO\n"},
	{.name = "MissingComponentStopsTheStart",
	 .argv = {"volbind", "-r", "-p1", "{md0}", "{missing}", "{c1}", "{c1}"},
	 .err = "{missing}: No such file or directory\n{c1}: Device or resource busy\n"
		"{md0}: not started, a component was not registered\n",
	 .status = 3,
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c1.dev} EBUSY\n"},
};
INSTANTIATE_TEST_SUITE_P(Requests, CommandLine, testing::ValuesIn(requests), case_name);

// Floppies are the old 16-bit device numbers of major 2: a minor from 256
// on, or a major whose low byte is 2, is no floppy and gets no warning.
TEST_F(E2E, FloppyWarningByDeviceNumber)
{
	std::vector<std::string> argv = {"volbind", "{md0}"};
	std::string err, record;
	const std::tuple<unsigned, unsigned, const char *> nodes[] = {
		{2, 255, "0x000002ff"}, {2, 256, "0x00100200"}, {258, 0, "0x00010200"}};
	for (const auto &[major, minor, number] : nodes) {
		std::string node = bed->dir + "/b" + std::to_string(major) + "-" + std::to_string(minor);
		bed->make_node(node, makedev(major, minor));
		argv.push_back(node);
		if (major == 2 && minor < 256)
			err += node + " : warning, md cannot use floppies\n";
		err += node + ": No such device or address\n";
		record += "md0 register " + std::string(number) + " ENXIO\n";
	}
	EXPECT_EQ(bed->run(argv), (testbed::Result{"", err, 3}));
	EXPECT_EQ(bed->driver.requests(), record);
}

// The exit status counts failures up to 255 and never wraps round to
// success: failures of the tool that send nothing and that the driver
// refuses, and entries voltab does not find ok.
TEST_F(E2E, StatusStopsAt255)
{
	// A run that fails once for each operand or table line it repeats, and
	// what each failure prints and sends.
	struct Failure {
		std::vector<std::string> argv;
		std::string operand = "";
		std::string line = "";
		std::string out = "";
		std::string err = "";
		std::string request = "";
	};
	const Failure failures[] = {
		{.argv = {"volbind", "{md2}"}, .operand = "{missing}", .err = "{missing}: No such file or directory\n"},
		{.argv = {"volbind", "{md2}"},
		 .operand = "{file}",
		 .err = "{file}: No such device or address\n",
		 .request = "md2 register 0x00000000 ENXIO\n"},
		// Each entry for an array of its own: voltab -t opens no array device.
		{.argv = {"voltab", "-t"}, .line = "/x/md@ linear {c1}\n", .out = "/x/md@ no checksum field\n"},
	};
	// The entry's number in place of @.
	auto numbered = [](std::string text, int i) {
		if (size_t at = text.find('@'); at != std::string::npos)
			text.replace(at, 1, std::to_string(i));
		return text;
	};
	for (const Failure &f : failures)
		for (int count : {254, 255, 256, 300}) {
			SCOPED_TRACE(std::to_string(count) + " x " + f.operand + f.line);
			std::vector<std::string> argv = f.argv;
			std::string table, out, err, record;
			for (int i = 0; i < count; i++) {
				if (!f.operand.empty())
					argv.push_back(f.operand);
				table += numbered(f.line, i);
				out += numbered(f.out, i);
				err += f.err;
				record += f.request;
			}
			testbed::Run how;
			if (!table.empty())
				how.mdtab = table;
			std::string before = bed->driver.requests();
			EXPECT_EQ(bed->run(argv, how),
				  (testbed::Result{bed->expand(out), bed->expand(err), std::min(count, 255)}));
			EXPECT_EQ(bed->driver.requests().substr(before.size()), bed->expand(record));
		}
}

} // namespace
