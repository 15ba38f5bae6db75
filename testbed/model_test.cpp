// SPDX-License-Identifier: GPL-2.0-or-later
// The legacy requests of the one model of the md driver (md_model.h), as
// the stand-in serves them: each rule, injected failures, the record's
// lines, the state file and the control file's language.
#include "md_model.h"
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <linux/raid/md_u.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common.h"
#include "volbind.h"

namespace model {
namespace {

// The major is in the second byte and the minor in the lowest: 0x0703 is 7:3.
constexpr std::uint32_t LOOP3 = 0x0703, LOOP4 = 0x0704, LOOP5 = 0x0705;
constexpr std::uint32_t DISK = 0x0800; // 8:0, a device that is not there
// Code 1 in the upper 16 bits, with the lower 16 clear.
constexpr std::uint32_t LINEAR_WORD = 0x00010000;
constexpr unsigned REGISTER_CODE = REGISTER_DEV, START_CODE = START_MD, STOP_CODE = STOP_MD;

// md0..md7 answering the legacy requests, and loop devices 7:3 to 7:5.
void fresh()
{
	// The model's state is global behind driver(), not an object of each test. Every case has to
	// start here, or it would meet the components, injections and record of the one before.
	reset();
	driver().answers_legacy = true;
	for (unsigned n = 0; n < STAND_ARRAYS; n++)
		add_array(n);
	for (unsigned n = 3; n <= 5; n++)
		add_device("/dev/loop" + std::to_string(n), n, 2048);
	// Only a node, with no device behind it, so registering 8:0 is expected to give ENXIO.
	add_block_node("/dev/sda", DISK);
}

int register_component(unsigned array, std::uint32_t devno)
{
	// This and the next two helpers go through receive(), so they use up injections and add record
	// lines as any other request does.
	return receive(array, REGISTER_CODE, devno);
}

int start_array(unsigned array, std::uint32_t word)
{
	return receive(array, START_CODE, word);
}

int stop_array(unsigned array)
{
	return receive(array, STOP_CODE, 0);
}

Array &array(unsigned n)
{
	// Searches by device number, so the tests do not depend on the order in which the arrays are
	// stored.
	for (Array &a : driver().arrays)
		if (a.dev == makedev(ARRAY_MAJOR, n))
			return a;
	throw std::runtime_error("no array");
}

// One row of run_table(): setup runs on a fresh model, then request is made once and must answer
// expected, a positive errno or 0.
struct Case {
	const char *name;
	std::function<void()> setup;
	std::function<int()> request;
	int expected;
};

void run_table(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		// A failed ASSERT in a setup returns only from that setup. The request is still made, and
		// the failure is reported under the row's name.
		c.setup();
		// Taken after the setup, so that the comparison below shows only what the request itself
		// did.
		const std::string before = legacy_state();
		EXPECT_EQ(c.request(), c.expected);
		if (c.expected != 0) {
			EXPECT_EQ(legacy_state(), before) << "a refused request changed the state";
		}
	}
}

void none() {}

void md0_has_loop3()
{
	// ASSERT_EQ needs a function returning void, which is why the setups report failure this way
	// and not by a result.
	ASSERT_EQ(register_component(0, LOOP3), 0);
}

void md0_runs()
{
	md0_has_loop3();
	ASSERT_EQ(start_array(0, LINEAR_WORD), 0);
}

TEST(ModelRegister, RefusalsAndAcceptance)
{
	// Each refused row has one cause. The running array is offered LOOP4, which is present and
	// unused, so only its running state can give EBUSY; md1 is idle when it is offered LOOP3, so
	// only the other owner can.
	run_table({
		{"idle array takes a present device", none, [] { return register_component(0, LOOP3); }, 0},
		{"second component", md0_has_loop3, [] { return register_component(0, LOOP4); }, 0},
		{"running array", md0_runs, [] { return register_component(0, LOOP4); }, EBUSY},
		{"device on another array", md0_has_loop3, [] { return register_component(1, LOOP3); }, EBUSY},
		{"device twice on one array", md0_has_loop3, [] { return register_component(0, LOOP3); }, EBUSY},
		{"device of a running array", md0_runs, [] { return register_component(1, LOOP3); }, EBUSY},
		{"absent device", none, [] { return register_component(0, DISK); }, ENXIO},
		{"device number 0", none, [] { return register_component(0, 0); }, ENXIO},
	});
}

TEST(ModelRegister, KeepsRegistrationOrder)
{
	fresh();
	// The order 5, 3, 4 is neither rising nor falling, so a model that sorted its components
	// either way would fail.
	for (std::uint32_t d : {LOOP5, LOOP3, LOOP4})
		ASSERT_EQ(register_component(2, d), 0);
	EXPECT_EQ(legacy_state(), "md2 stopped 7:5 7:3 7:4\n");
}

TEST(ModelStart, Refusals)
{
	// Makes a request for a given word. The inner lambda copies the word, since it runs after this
	// call has returned.
	const auto start_md0 = [](std::uint32_t word) { return [word]() { return start_array(0, word); }; };
	// The code is the word shifted right by 16: 0x0000ffff has code 0, 0x00050000 has 5 and
	// 0xffffffff has 0xffff. In these rows md0 has a component, so only the code can be the reason
	// for EINVAL.
	run_table({
		{"no components", none, start_md0(LINEAR_WORD), EINVAL},
		{"components elsewhere only", []() { ASSERT_EQ(register_component(1, LOOP3), 0); },
		 start_md0(LINEAR_WORD), EINVAL},
		{"already running", md0_runs, start_md0(LINEAR_WORD), EBUSY},
		{"code 0", md0_has_loop3, start_md0(0x00000000), EINVAL},
		{"code 0 with low bits", md0_has_loop3, start_md0(0x0000ffff), EINVAL},
		{"code 5", md0_has_loop3, start_md0(0x00050000), EINVAL},
		{"code 0xffff", md0_has_loop3, start_md0(0xffff0000), EINVAL},
		{"word 0xffffffff", md0_has_loop3, start_md0(0xffffffff), EINVAL},
	});
}

TEST(ModelStart, AcceptsCodesOneToFourAndKeepsTheWord)
{
	// Codes 1 to 4, with lower halves of 0, 0, 1 and 0xffff. The lower half must not affect
	// acceptance, but must come back unchanged in the array's word.
	for (std::uint32_t word : {0x00010000u, 0x00020000u, 0x00030001u, 0x0004ffffu}) {
		SCOPED_TRACE(word);
		fresh();
		md0_has_loop3();
		ASSERT_EQ(start_array(0, word), 0);
		EXPECT_TRUE(array(0).running);
		EXPECT_EQ(array(0).word, word);
	}
}

TEST(ModelStop, IdleArrayIsRefused)
{
	fresh();
	EXPECT_EQ(stop_array(0), ENXIO);
	md0_has_loop3();
	EXPECT_EQ(stop_array(1), ENXIO) << "another array's components do not make md1 busy";
}

TEST(ModelStop, ReleasesComponentsOfRunningAndStoppedArrays)
{
	for (bool running : {true, false}) {
		SCOPED_TRACE(running ? "running" : "stopped");
		fresh();
		running ? md0_runs() : md0_has_loop3();
		ASSERT_EQ(stop_array(0), 0);
		EXPECT_FALSE(array(0).running);
		EXPECT_EQ(array(0).word, 0u);
		EXPECT_EQ(legacy_state(), "");
		// Taking LOOP3 on md1 works only if the stop has released it. Stopping md0 again must then
		// fail, although md1 now holds that component.
		EXPECT_EQ(register_component(1, LOOP3), 0) << "a released component can join another array";
		EXPECT_EQ(stop_array(0), ENXIO);
	}
}

TEST(ModelReceive, UnknownCodesAreNotTtyAndChangeNothing)
{
	for (unsigned cmd : {0x0000u, 0x0900u, 0x0904u, 0x0911u, 0x1261u, 0x80480911u}) {
		SCOPED_TRACE(cmd);
		fresh();
		md0_has_loop3();
		// With a component in place and a word that a start would accept, a code mistaken for
		// start, or for stop, would succeed and change the state.
		EXPECT_EQ(receive(0, cmd, LINEAR_WORD), ENOTTY);
		EXPECT_EQ(legacy_state(), "md0 stopped 7:3\n");
	}
}

TEST(ModelInjection, FailsTheNextRequestOfThatKindOnceWithoutEffect)
{
	// The kind selects the injection and cmd is the request sent, so the two must name the same
	// operation.
	struct Step {
		Legacy kind;
		unsigned cmd;
		std::uint32_t arg;
	};
	// Each request would succeed from the setup it gets.
	const std::vector<std::pair<Step, void (*)()>> cases = {
		{{LEGACY_REGISTER, REGISTER_CODE, LOOP4}, md0_has_loop3},
		{{LEGACY_START, START_CODE, LINEAR_WORD}, md0_has_loop3},
		{{LEGACY_STOP, STOP_CODE, 0}, md0_runs},
	};
	for (const auto &[step, setup] : cases) {
		SCOPED_TRACE(step.cmd);
		fresh();
		setup();
		const std::string before = legacy_state();
		fail_next(0, step.kind, EIO);
		fail_next(0, step.kind, EPERM); // replaces the first
		// EPERM shows that the second call replaced EIO. Had the failures been queued, the first
		// answer would be EIO and the next request would fail too.
		EXPECT_EQ(receive(0, step.cmd, step.arg), EPERM);
		EXPECT_EQ(legacy_state(), before);
		// Success here also shows that the failed request had no effect, because a second
		// registration or stop carried out twice would be refused.
		EXPECT_EQ(receive(0, step.cmd, step.arg), 0) << "the injection is used up";
	}
}

TEST(ModelInjection, OtherKindsAndArraysAreUntouched)
{
	fresh();
	// Neither failure matches the first three requests: each differs from them in kind or in
	// array.
	fail_next(0, LEGACY_STOP, EIO);
	fail_next(1, LEGACY_REGISTER, EIO);
	EXPECT_EQ(receive(2, REGISTER_CODE, LOOP4), 0);
	EXPECT_EQ(receive(0, REGISTER_CODE, LOOP3), 0);
	EXPECT_EQ(receive(0, START_CODE, LINEAR_WORD), 0);
	// The stop meets its injected failure, so md0 is still running in the state below.
	EXPECT_EQ(receive(0, STOP_CODE, 0), EIO);
	EXPECT_EQ(legacy_state(), "md0 running 0x00010000 7:3\nmd2 stopped 7:4\n");
}

TEST(ModelText, RecordLines)
{
	fresh();
	receive(0, REGISTER_CODE, LOOP3);
	// Refused requests and unknown codes are recorded as well, with the errno they were answered
	// with.
	receive(1, START_CODE, 0xffffffff);
	receive(7, STOP_CODE, 0);
	receive(2, 0x0904, 0x80000000);
	// Four digits are the least a code is shown with; a longer one is not cut.
	receive(3, 0x12345, 1);
	fail_next(4, LEGACY_REGISTER, 300); // no symbolic name
	receive(4, REGISTER_CODE, LOOP4);
	fail_next(4, LEGACY_REGISTER, EIO);
	receive(4, REGISTER_CODE, LOOP4);
	// Upper bits are shown whole; the request reads the low 32.
	receive(5, START_CODE, ~std::uint64_t{0});
	// The value is 0x100000705. The request sees 0x0705, which is 7:5, while the record keeps all
	// 64 bits.
	receive(6, REGISTER_CODE, std::uint64_t{1} << 32 | LOOP5);
	// The low 32 bits are 0x00030001, code 3, so md6 starts with the component it has just been
	// given.
	receive(6, START_CODE, 0xffffffff00030001);
	receive(6, STOP_CODE, std::uint64_t{0x80000000} << 32);
	// An argument that fits in 32 bits is shown with eight digits and a larger one with sixteen.
	// The lines stand in the order of the requests.
	EXPECT_EQ(std::string(driver().record), "md0 register 0x00000703 ok\n"
						"md1 start 0xffffffff EINVAL\n"
						"md7 stop 0x00000000 ENXIO\n"
						"md2 0x0904 0x80000000 ENOTTY\n"
						"md3 0x12345 0x00000001 ENOTTY\n"
						"md4 register 0x00000704 300\n"
						"md4 register 0x00000704 EIO\n"
						"md5 start 0xffffffffffffffff EINVAL\n"
						"md6 register 0x0000000100000705 ok\n"
						"md6 start 0xffffffff00030001 ok\n"
						"md6 stop 0x8000000000000000 ok\n");
}

TEST(ModelText, State)
{
	fresh();
	EXPECT_EQ(legacy_state(), "") << "all idle";
	// A minor above 255 does not fit in the low byte of a device number, so 259:300 tests that the
	// state puts its split bits together again.
	const std::uint32_t big = static_cast<std::uint32_t>(add_device("/dev/nvme0n1p1", 300, 2048, 259));
	add_device("/dev/sdb", 16, 2048, 8);
	// md3 gets its component before md0, yet the state lists arrays by number. Within md0 the
	// order stays that of registration.
	ASSERT_EQ(register_component(3, LOOP5), 0);
	ASSERT_EQ(register_component(0, LOOP4), 0);
	ASSERT_EQ(register_component(0, big), 0);
	ASSERT_EQ(register_component(0, LOOP3), 0);
	ASSERT_EQ(start_array(0, 0x00030001), 0);
	// 0x0810 is 8:16, the /dev/sdb added above. The stop that follows empties md6, so it has no
	// line in the state.
	ASSERT_EQ(register_component(6, 0x0810), 0);
	ASSERT_EQ(stop_array(6), 0);
	EXPECT_EQ(legacy_state(), "md0 running 0x00030001 7:4 259:300 7:3\n"
				  "md3 stopped 7:5\n");
}

TEST(ModelText, ErrnoFromText)
{
	// 511 and 512 lie on either side of the limit. 38 is the number of ENOSYS, which has to be
	// refused in both spellings.
	const std::vector<std::pair<const char *, std::optional<int>>> cases = {
		{"EIO", EIO},
		{"5", EIO},
		{"EBUSY", EBUSY},
		{"ENOTCONN", ENOTCONN},
		{"511", 511},
		{"", std::nullopt},
		{"E", std::nullopt},
		{"eio", std::nullopt},
		{"0", std::nullopt},
		{"-5", std::nullopt},
		{"512", std::nullopt},
		{"5x", std::nullopt},
		{"ENOSYS", std::nullopt},
		{"38", std::nullopt},
	};
	for (const auto &[text, expected] : cases)
		EXPECT_EQ(errno_from_text(text), expected) << '"' << text << '"';
}

TEST(ModelControl, Language)
{
	struct ControlCase {
		const char *text;
		int expected;
		int md0_start; // what the next start on md0 (with a component) answers
		std::optional<unsigned long> vanish;
	};
	// 13 is EACCES. In the refused rows an md0_start of 0 shows that a valid line before the bad
	// one was not applied.
	const std::vector<ControlCase> cases = {
		{"fail md0 start EIO\n", 0, EIO, {}},
		{"fail md0 start 13", 0, EACCES, {}},
		{"  fail\tmd0  start  EROFS \r\n", 0, EROFS, {}},
		{"\n\nfail md0 start EIO\n\nfail md0 start EPERM\n", 0, EPERM, {}},
		{"fail md1 start EIO\n", 0, 0, {}},
		{"fail md0 stop EIO\n", 0, 0, {}},
		{"vanish 3\n", 0, 0, 3},
		{"vanish 0", 0, 0, 0},
		{"fail md0 start EIO\nvanish 1\n", 0, EIO, 1},
		{"", 0, 0, {}},
		// Refused, and nothing of it applied.
		{"fail md0 start EIO\nbogus\n", EINVAL, 0, {}},
		{"vanish 2\nfail md8 start EIO\n", EINVAL, 0, {}},
		{"fail md0 begin EIO", EINVAL, 0, {}},
		{"fail md0 start EFOO", EINVAL, 0, {}},
		{"fail md0 start ENOSYS", EINVAL, 0, {}},
		{"fail md0 start 0", EINVAL, 0, {}},
		{"fail md0 start", EINVAL, 0, {}},
		{"fail md0 start EIO extra", EINVAL, 0, {}},
		{"fail mdx start EIO", EINVAL, 0, {}},
		{"fail md10 start EIO", EINVAL, 0, {}},
		{"FAIL md0 start EIO", EINVAL, 0, {}},
		{"vanish", EINVAL, 0, {}},
		{"vanish -1", EINVAL, 0, {}},
		{"vanish 1x", EINVAL, 0, {}},
	};
	for (const ControlCase &c : cases) {
		SCOPED_TRACE(c.text);
		fresh();
		std::optional<unsigned long> vanish;
		// The count is handed to the caller and not acted on by receive(), so the start below is
		// answered even after "vanish 0".
		EXPECT_EQ(control(c.text, &vanish), c.expected);
		EXPECT_EQ(vanish, c.vanish);
		// Done after control(), so that the start has a component to run with. No row injects a
		// failure for register, so this setup is not disturbed.
		md0_has_loop3();
		EXPECT_EQ(receive(0, START_CODE, LINEAR_WORD), c.md0_start);
	}
}

TEST(ModelControl, RegisterInjectionByName)
{
	fresh();
	std::optional<unsigned long> vanish;
	ASSERT_EQ(control("fail md7 register ENODEV\n", &vanish), 0);
	// md7 is idle and LOOP3 is present, so without the injection this would succeed. The empty
	// state shows that the device was not taken.
	EXPECT_EQ(receive(7, REGISTER_CODE, LOOP3), ENODEV);
	EXPECT_EQ(legacy_state(), "");
}

} // namespace
} // namespace model

namespace model {
namespace {

// The model's nodes: its own /dev, which never shows the host's, and files
// of the test's taken for devices by their inode, through links as well.
TEST(ModelDevices, NodesAreTheModelsOwnOrFilesOfTheTest)
{
	fresh();
	testbed::TempDir temp("voltest-model-test");
	const std::string file = temp.path() + "/c9", link = temp.path() + "/link";
	// 4096 sectors against the loop devices' 2048, so that a size read later tells which device
	// was opened.
	const dev_t c9 = add_device(file, 9, 4096);
	// The target is a path in the model's /dev, so following this link must end at the model's
	// loop3 whatever the host has there.
	ASSERT_EQ(symlink("/dev/loop3", link.c_str()), 0);
	// A relative target counts from the link's own directory, not from the working directory.
	ASSERT_EQ(symlink("c9", (temp.path() + "/relative").c_str()), 0);
	add_block_node(temp.path() + "/floppy", makedev(2, 0));

	struct stat st;
	EXPECT_EQ(device_stat("/dev/null", &st), -1) << "the host's /dev is not the model's";
	EXPECT_EQ(errno, ENOENT);
	// The plain path, one with a doubled slash and the relative link must all lead to the same
	// device number.
	for (const std::string &path : {file, temp.path() + "//c9", temp.path() + "/relative"}) {
		ASSERT_EQ(device_stat(path.c_str(), &st), 0) << path;
		EXPECT_TRUE(S_ISBLK(st.st_mode)) << path;
		EXPECT_EQ(st.st_rdev, c9) << path;
	}
	EXPECT_EQ(md_device_of(link.c_str()), makedev(7, 3));

	// A descriptor is the device of the node it was opened on.
	for (const auto &[path, sectors] : {std::pair{link, 2048ul}, std::pair{temp.path() + "/relative", 4096ul}}) {
		int fd = device_open(path.c_str());
		ASSERT_GE(fd, 0) << path;
		unsigned long size = 0;
		EXPECT_EQ(device_sectors(fd, &size), 0);
		EXPECT_EQ(size, sectors) << path;
		close(fd);
	}
	// The floppy has a node but no device was added for it, so opening it fails with ENXIO, not
	// ENOENT.
	EXPECT_EQ(device_open((temp.path() + "/floppy").c_str()), -1);
	EXPECT_EQ(errno, ENXIO);

	// A detached device keeps its node, which opens, without a size.
	detach(link);
	// Detached through the link but opened by its own name, which shows that detach() followed the
	// link to loop3.
	int fd = device_open("/dev/loop3");
	ASSERT_GE(fd, 0);
	// Starts at 1, so the 0 expected below must have been written by the call.
	unsigned long size = 1;
	EXPECT_EQ(device_sectors(fd, &size), 0);
	EXPECT_EQ(size, 0u);
	close(fd);
	EXPECT_EQ(std::string(driver().record), "") << "looking at devices is no request";
}

} // namespace
} // namespace model
