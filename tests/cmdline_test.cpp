// SPDX-License-Identifier: GPL-2.0-or-later
// Commands whose array is given on the command line, end to end: what the
// tool prints, its status and the requests the driver receives.
#include <cerrno>

#include "e2e.h"

namespace {

std::string usage(const std::string &name)
{
	return "usage :\t" + name + " [arivVpcf] [md-device] ...\n";
}

const std::string version = " v0.3d compiled for md diskweave-0.42\n";

// md0 built from c1 and c2, not yet started.
const std::vector<std::vector<std::string>> md0_assembled = {{"volbind", "{md0}", "{c1}", "{c2}"}};
const std::string md0_assembled_record = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\n";
// md0 running as raid1.
const std::vector<std::vector<std::string>> md0_running = {
	{"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}"}};
const std::string md0_running_record = md0_assembled_record + "md0 start 0x00030000 ok\n";

class CommandLine : public E2ECases {};

TEST_P(CommandLine, Run)
{
	check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(InvocationNames, CommandLine, testing::Values(
	Case{"FullPath", {"/sbin/volbind", "{md0}", "{c1}"}, "", "", 0, "md0 register {c1.dev} ok\n"},
	Case{"BareName", {"volbind", "{md0}", "{c1}", "{c2}"}, "", "", 0, md0_assembled_record},
	Case{"RelativePath", {"./bin/volhalt", "{md0}"}, "", "", 0, md0_running_record + "md0 stop 0x00000000 ok\n",
	     md0_running},
	Case{"UnknownName", {"volbind.old", "-h", "{md0}", "{c1}"}, "",
	     "Unknown command volbind.old\n" + usage("volbind.old"), 1, ""},
	Case{"UnknownNameBeforeVersion", {"/sbin/VOLBIND", "-V", "{md0}", "{c1}"}, "",
	     "Unknown command /sbin/VOLBIND\n" + usage("/sbin/VOLBIND"), 1, ""},
	Case{"NameEndingInSlash", {"/sbin/volbind/", "{md0}", "{c1}"}, "",
	     "Unknown command /sbin/volbind/\n" + usage("/sbin/volbind/"), 1, ""},
	// The kernel turns an empty argument vector into one empty name.
	Case{"EmptyArgv", {}, "", "Unknown command \n" + usage(""), 1, ""}),
	case_name);

INSTANTIATE_TEST_SUITE_P(Options, CommandLine, testing::Values(
	Case{"VersionGoesOn", {"volhalt", "-V", "{md0}"}, "volhalt" + version, "", 0,
	     md0_running_record + "md0 stop 0x00000000 ok\n", md0_running},
	Case{"VersionThenHelp", {"/sbin/volbind", "-V", "-h", "{md0}", "{c1}"}, "/sbin/volbind" + version,
	     usage("/sbin/volbind"), 1, ""},
	Case{"HelpStopsScanning", {"volbind", "-h", "-p9", "-x", "{md0}", "{c1}"}, "", usage("volbind"), 1, ""},
	Case{"BadPersonalityBeforeHelp", {"volbind", "-p9", "-h"}, "", "Unknown personality 9\n", 1, ""},
	Case{"SecondPersonality", {"volstart", "-p0", "-p1", "{md0}"}, "",
	     "Cannot handle 2 -p options in a row\n", 1, ""},
	Case{"SamePersonalityTwice", {"volstart", "-p0", "-p0", "{md0}"}, "",
	     "Cannot handle 2 -p options in a row\n", 1, ""},
	Case{"PersonalityNamedRaid0", {"volstart", "-praid0", "{md0}"}, "", "Unknown personality raid0\n", 1, ""},
	Case{"EmptyPersonality", {"volstart", "-p", "", "{md0}"}, "", "Unknown personality \n", 1, ""},
	Case{"MissingPersonality", {"volstart", "{md0}", "-p"}, "", "Missing parameter\n", 1, ""},
	Case{"MissingChunk", {"volbind", "{md0}", "{c1}", "-c"}, "", "Missing parameter\n", 1, ""},
	Case{"MissingFault", {"volhalt", "{md0}", "-f"}, "", "Missing parameter\n", 1, ""},
	Case{"OptionI", {"volbind", "-i", "{md0}", "{c1}"}, "", usage("volbind"), 1, ""},
	Case{"OptionV", {"volbind", "-v", "{md0}", "{c1}"}, "", usage("volbind"), 1, ""},
	Case{"UnknownLetter", {"volhalt", "-x", "{md0}"}, "", usage("volhalt"), 1, ""},
	Case{"OptionSIsAccepted", {"volbind", "-s", "{md0}", "{c1}"}, "", "", 0, "md0 register {c1.dev} ok\n"},
	// -r on volstart and volhalt is scanned and has no effect.
	Case{"RunOnStop", {"volhalt", "-r", "{md0}"}, "", "", 0, md0_running_record + "md0 stop 0x00000000 ok\n",
	     md0_running},
	Case{"OptionsAfterOperands", {"volstart", "{md0}", "-p1", "-c", "8k"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00030001 ok\n", md0_assembled}),
	case_name);

// The personality word: code from -p, chunk factor from -c, fault from -f.
INSTANTIATE_TEST_SUITE_P(PersonalityWord, CommandLine, testing::Values(
	Case{"Raid1Chunk16kFault1", {"volbind", "-r", "-p1", "-c", "16k", "-f", "1", "{md0}", "{c1}", "{c2}"}, "", "",
	     0, md0_assembled_record + "md0 start 0x00030102 ok\n"},
	Case{"LinearLetterChunk8k", {"volstart", "-p", "l", "-c", "8k", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00010001 ok\n", md0_assembled},
	Case{"LinearWord", {"volstart", "-plinear", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00010000 ok\n", md0_assembled},
	Case{"Raid5AsP4", {"volstart", "-p4", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00040000 ok\n", md0_assembled},
	Case{"Raid5AsP5", {"volstart", "-p5", "-c64k", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00040004 ok\n", md0_assembled},
	Case{"StripedFaultAndChunk", {"volstart", "-p0", "-f2", "-c", "3", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00020203 ok\n", md0_assembled},
	Case{"FaultMinusOne", {"volstart", "-p1", "-f", "-1", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x0003ff00 ok\n", md0_assembled},
	Case{"Fault300", {"volstart", "-p1", "-f", "300", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x00032c00 ok\n", md0_assembled},
	Case{"Chunk300", {"volstart", "-p1", "-c", "300", "{md0}"}, "", "", 0,
	     md0_assembled_record + "md0 start 0x0003002c ok\n", md0_assembled},
	Case{"RejectedChunk", {"volstart", "-p1", "-c", "12k", "{md0}"}, "",
	     "Cannot handle 12k chunks. Defaulting to 4k\n", 0, md0_assembled_record + "md0 start 0x00030000 ok\n",
	     md0_assembled},
	// Without -p the word stays -1, whatever -c and -f say; the driver refuses it.
	Case{"ChunkAndFaultWithoutPersonality", {"volbind", "-r", "-c", "8k", "-f", "1", "{md0}", "{c1}"}, "",
	     "{md0}: Invalid argument\n", 1, "md0 register {c1.dev} ok\nmd0 start 0xffffffff EINVAL\n"}),
	case_name);

INSTANTIATE_TEST_SUITE_P(Operands, CommandLine, testing::Values(
	Case{"VolbindWithoutOperand", {"volbind", "-r"}, "", usage("volbind"), 1, ""},
	Case{"VolhaltWithoutOperand", {"volhalt"}, "", usage("volhalt"), 1, ""},
	Case{"VolstartWithoutOperand", {"volstart", "-p1"}, "", usage("volstart"), 1, ""},
	Case{"VolstartTwoArrays", {"volstart", "{md0}", "{md1}"}, "", usage("volstart"), 1, ""},
	// Starting nothing and exiting 0 would report success for no work.
	Case{"VolstartTwoArraysWithPersonality", {"volstart", "-p0", "{md0}", "{md1}"}, "", usage("volstart"), 1, ""},
	Case{"VolhaltIgnoresFurtherOperands", {"volhalt", "{md0}", "{md1}", "{missing}"}, "", "", 0,
	     md0_running_record + "md0 stop 0x00000000 ok\n", md0_running},
	Case{"MissingArrayDevice", {"volhalt", "{missing}"}, "", "{missing}: No such file or directory\n", 1, ""},
	Case{"MissingArrayDeviceWithComponents", {"volbind", "-r", "{missing}", "{c1}"}, "",
	     "{missing}: No such file or directory\n", 1, ""}),
	case_name);

INSTANTIATE_TEST_SUITE_P(Requests, CommandLine, testing::Values(
	Case{"RegisterAndStart", {"volbind", "-r", "-p1", "-c8k", "{md0}", "{c1}", "{c2}", "{c3}"}, "", "", 0,
	     "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 register {c3.dev} ok\n"
	     "md0 start 0x00030001 ok\n"},
	Case{"MissingComponentSendsNothing", {"volbind", "{md0}", "{missing}", "{c1}"}, "",
	     "{missing}: No such file or directory\n", 1, "md0 register {c1.dev} ok\n"},
	Case{"FloppyWarnsAndSends", {"volbind", "{md0}", "{floppy}"}, "",
	     "{floppy} : warning, md cannot use floppies\n{floppy}: No such device or address\n", 1,
	     "md0 register 0x00000200 ENXIO\n"},
	Case{"RegularFileIsRefused", {"volbind", "{md0}", "{file}"}, "", "{file}: No such device or address\n", 1,
	     "md0 register 0x00000000 ENXIO\n"},
	Case{"ComponentOfAnotherArray", {"volbind", "{md1}", "{c1}"}, "", "{c1}: Device or resource busy\n", 1,
	     md0_assembled_record + "md1 register {c1.dev} EBUSY\n", md0_assembled},
	// Without -p the start request carries -1.
	Case{"StartWithoutPersonality", {"volbind", "-r", "{md0}", "{c1}"}, "", "{md0}: Invalid argument\n", 1,
	     "md0 register {c1.dev} ok\nmd0 start 0xffffffff EINVAL\n"},
	Case{"RefusedStart", {"volbind", "-r", "-p5", "{md0}", "{c1}"}, "", "{md0}: Input/output error\n", 1,
	     "md0 register {c1.dev} ok\nmd0 start 0x00040000 EIO\n", {}, {{0, "start", EIO}}},
	Case{"StartTwice", {"volstart", "-p1", "{md0}"}, "", "{md0}: Device or resource busy\n", 1,
	     md0_running_record + "md0 start 0x00030000 EBUSY\n", md0_running},
	Case{"RefusedStop", {"volhalt", "{md0}"}, "", "{md0}: No such device or address\n", 1,
	     "md0 stop 0x00000000 ENXIO\n"},
	Case{"StopAfterStart", {"volhalt", "{md1}"}, "", "", 0,
	     "md1 register {c3.dev} ok\nmd1 start 0x00010000 ok\nmd1 stop 0x00000000 ok\n",
	     {{"volbind", "-r", "-pl", "{md1}", "{c3}"}}},
	// A component not registered stops the start: the array would run
	// without one of its members.
	Case{"TwoRefusedRegistersStopTheStart", {"volbind", "-r", "{md0}", "{file}", "{floppy}"}, "",
	     "{file}: No such device or address\n{floppy} : warning, md cannot use floppies\n"
	     "{floppy}: No such device or address\n{md0}: not started, a component was not registered\n",
	     3, "md0 register 0x00000000 ENXIO\nmd0 register 0x00000200 ENXIO\n"},
	Case{"MissingComponentStopsTheStart", {"volbind", "-r", "-p1", "{md0}", "{missing}", "{c1}", "{c1}"}, "",
	     "{missing}: No such file or directory\n{c1}: Device or resource busy\n"
	     "{md0}: not started, a component was not registered\n", 3,
	     "md0 register {c1.dev} ok\nmd0 register {c1.dev} EBUSY\n"}),
	case_name);

// The exit status counts failures but never wraps round to success.
TEST_F(E2E, FailureCountStopsAt255)
{
	for (int failures : {254, 255, 256, 300}) {
		std::vector<std::string> argv = {"volbind", "{md2}"};
		std::string err;
		for (int i = 0; i < failures; i++) {
			argv.push_back("{missing}");
			err += "{missing}: No such file or directory\n";
		}
		testbed::Result r = bed->run(argv);
		EXPECT_EQ(r.err, bed->expand(err));
		EXPECT_EQ(r.status, failures < 255 ? failures : 255) << failures << " failures";
	}
	EXPECT_EQ(bed->driver.requests(), "");
}

TEST_F(E2E, FailedRequestsStopAt255)
{
	std::vector<std::string> argv = {"volbind", "{md2}"};
	std::string record;
	for (int i = 0; i < 256; i++) {
		argv.push_back("{file}");
		record += "md2 register 0x00000000 ENXIO\n";
	}
	testbed::Result r = bed->run(argv);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(bed->driver.requests(), record);
}

} // namespace
