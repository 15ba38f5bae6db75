// SPDX-License-Identifier: GPL-2.0-or-later
// The built programs on the driver stand-in, loop devices and a private
// /etc, as root: what only a driver of its own process can do, going away
// in the middle of a run. (tests/CMakeLists.txt runs a few rows of the case
// tables end to end too.)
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

} // namespace
