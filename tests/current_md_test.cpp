// SPDX-License-Identifier: GPL-2.0-or-later
// A driver that refuses a request with ENOTTY on an array device that is no
// md array (the stand-in's arrays are files): the refusal is reported as
// any other, and the next request goes out as before.
#include "e2e.h"

namespace {

class NotAnMdArray : public E2ECases {};

TEST_P(NotAnMdArray, Run)
{
	check(GetParam());
}

const Case enotty[] = {
	{.name = "Register",
	 .argv = {"volbind", "{md0}", "{c1}", "{c2}"},
	 .err = "{c1}: Inappropriate ioctl for device\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ENOTTY\nmd0 register {c2.dev} ok\n",
	 .inject = {{0, "register", ENOTTY}}},
	{.name = "Start",
	 .argv = {"volstart", "-p1", "{md0}"},
	 .err = "{md0}: Inappropriate ioctl for device\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0x00030000 ENOTTY\n",
	 .inject = {{0, "start", ENOTTY}},
	 .setup = {{"volbind", "{md0}", "{c1}"}}},
	{.name = "Stop",
	 .argv = {"volhalt", "{md0}"},
	 .err = "{md0}: Inappropriate ioctl for device\n",
	 .status = 1,
	 .requests = "md0 register {c1.dev} ok\nmd0 start 0x00030000 ok\nmd0 stop 0x00000000 ENOTTY\n",
	 .inject = {{0, "stop", ENOTTY}},
	 .setup = {{"volbind", "-r", "-p1", "{md0}", "{c1}"}}},
};
INSTANTIATE_TEST_SUITE_P(Enotty, NotAnMdArray, testing::ValuesIn(enotty), case_name);

} // namespace
