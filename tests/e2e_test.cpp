// SPDX-License-Identifier: GPL-2.0-or-later
// The built programs on the driver stand-in, loop devices and a private
// /etc, as root: what the case tables show in process against the model of
// the driver, a few rows of them once more end to end, and what only a
// driver of its own process can do, going away in the middle of a run.
#include <cerrno>

#include "e2e.h"

namespace {

// The stand-in dies after its first answer: the request in flight and every
// later one fail, each is reported and counted, and the run ends normally.
// From the command line the array is not started; over the table the next
// array device cannot even be opened, which ends the run like any array
// device that cannot be opened.
class DriverGoesAway : public EndToEndCases {};

TEST_P(DriverGoesAway, Run)
{
	bed->driver.vanish_after(1);
	check(GetParam());
	// A loaded machine may take a while to unmount it.
	EXPECT_TRUE(bed->driver.wait_vanished(std::chrono::seconds(30)));
}

const Case driver_goes_away[] = {
	{.name = "DuringCommandLineRun",
	 .argv = {"volbind", "-r", "-p1", "{md0}", "{c1}", "{c2}", "{c3}"},
	 .err = "{c2}: Software caused connection abort\n{c3}: Transport endpoint is not connected\n"
		"{md0}: not started, a component was not registered\n",
	 .status = 3,
	 .requests = "md0 register {c1.dev} ok\n"},
	{.name = "DuringTableRun",
	 .argv = {"volhalt", "-a"},
	 .err = "{md0}: No such device or address\n{md1}: Software caused connection abort\n"
		"{md2}: Transport endpoint is not connected\n",
	 .status = 1,
	 .requests = "md0 stop 0x00000000 ENXIO\n",
	 .mdtab = "{md0} linear\n{md1} linear\n{md2} linear\n"},
};
INSTANTIATE_TEST_SUITE_P(Faults, DriverGoesAway, testing::ValuesIn(driver_goes_away), case_name);

// Rows of the case tables, end to end: the requests of each command, from
// the command line and from the table, a refusal and an injected failure.
class EndToEndRows : public EndToEndCases {};

TEST_P(EndToEndRows, Run)
{
	check(GetParam());
}

const std::string raid1_line = "{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n";
const std::string raid1_started = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n";

const Case rows[] = {
	{.name = "RegisterAndStart",
	 .argv = {"volbind", "-r", "-p1", "-c8k", "{md0}", "{c1}", "{c2}", "{c3}"},
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 register {c3.dev} ok\n"
		     "md0 start 0x00030001 ok\n"},
	{.name = "FromTheTable", .argv = {"volbind", "-a", "-r"}, .requests = raid1_started, .mdtab = raid1_line},
	{.name = "StopFromTheTable",
	 .argv = {"volhalt", "-a"},
	 .requests = raid1_started + "md0 stop 0x00000000 ok\n",
	 .setup = {{"volbind", "-r", "{md0}"}},
	 .mdtab = raid1_line},
	{.name = "FloppyAndFile",
	 .argv = {"volbind", "-r", "{md0}", "{file}", "{floppy}"},
	 .err = "{file}: No such device or address\n{floppy} : warning, md cannot use floppies\n"
		"{floppy}: No such device or address\n{md0}: not started, a component was not registered\n",
	 .status = 3,
	 .requests = "md0 register 0x00000000 ENXIO\nmd0 register 0x00000200 ENXIO\n"},
	{.name = "RefusedStart",
	 .argv = {"volbind", "-r", "-p5", "{md0}", "{c1}"},
	 .err = "{md0}: Input/output error\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0x00040000 EIO\n",
	 .inject = {{0, "start", EIO}}},
	{.name = "VoltabChecksTheTable",
	 .argv = {"voltab", "-t"},
	 .out = "{md0} ok\n{md1} no checksum field\n",
	 .status = 1,
	 .mdtab = raid1_line + "{md1} linear {c3}\n"},
	{.name = "TableMissing",
	 .argv = {"volstart", "-a"},
	 .err = "{mdtab}: No such file or directory\n",
	 .status = 1},
};
INSTANTIATE_TEST_SUITE_P(Rows, EndToEndRows, testing::ValuesIn(rows), case_name);

} // namespace
