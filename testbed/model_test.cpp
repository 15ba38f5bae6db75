// SPDX-License-Identifier: GPL-2.0-or-later
#include "model.h"
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace mdstand {
namespace {

// Loop devices (major 7) exist, nothing else does.
bool only_loops(std::uint32_t devno)
{
	return major(devno) == 7;
}

constexpr std::uint32_t LOOP3 = 0x0703, LOOP4 = 0x0704, LOOP5 = 0x0705;
constexpr std::uint32_t DISK = 0x0800; // 8:0, absent for only_loops
constexpr std::uint32_t LINEAR_WORD = 0x00010000;

Model fresh()
{
	Model m;
	m.exists = only_loops;
	return m;
}

struct Case {
	const char *name;
	std::function<void(Model &)> setup;
	std::function<int(Model &)> request;
	int expected;
};

void run_table(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Model m = fresh();
		c.setup(m);
		const std::string before = render_state(m);
		EXPECT_EQ(c.request(m), c.expected);
		if (c.expected != 0) {
			EXPECT_EQ(render_state(m), before) << "a refused request changed the state";
		}
	}
}

void none(Model &) {}

void md0_has_loop3(Model &m)
{
	ASSERT_EQ(register_component(m, 0, LOOP3), 0);
}

void md0_runs(Model &m)
{
	md0_has_loop3(m);
	ASSERT_EQ(start_array(m, 0, LINEAR_WORD), 0);
}

TEST(ModelRegister, RefusalsAndAcceptance)
{
	run_table({
		{"idle array takes a present device", none, [](Model &m) { return register_component(m, 0, LOOP3); },
		 0},
		{"second component", md0_has_loop3, [](Model &m) { return register_component(m, 0, LOOP4); }, 0},
		{"running array", md0_runs, [](Model &m) { return register_component(m, 0, LOOP4); }, EBUSY},
		{"device on another array", md0_has_loop3, [](Model &m) { return register_component(m, 1, LOOP3); },
		 EBUSY},
		{"device twice on one array", md0_has_loop3, [](Model &m) { return register_component(m, 0, LOOP3); },
		 EBUSY},
		{"device of a running array", md0_runs, [](Model &m) { return register_component(m, 1, LOOP3); },
		 EBUSY},
		{"absent device", none, [](Model &m) { return register_component(m, 0, DISK); }, ENXIO},
		{"device number 0", none, [](Model &m) { return register_component(m, 0, 0); }, ENXIO},
	});
}

TEST(ModelRegister, KeepsRegistrationOrder)
{
	Model m = fresh();
	for (std::uint32_t d : {LOOP5, LOOP3, LOOP4})
		ASSERT_EQ(register_component(m, 2, d), 0);
	EXPECT_EQ(m.arrays[2].components, (std::vector<std::uint32_t>{LOOP5, LOOP3, LOOP4}));
}

TEST(ModelStart, Refusals)
{
	const auto start_md0 = [](std::uint32_t word) { return [word](Model &m) { return start_array(m, 0, word); }; };
	run_table({
		{"no components", none, start_md0(LINEAR_WORD), EINVAL},
		{"components elsewhere only", [](Model &m) { ASSERT_EQ(register_component(m, 1, LOOP3), 0); },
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
	for (std::uint32_t word : {0x00010000u, 0x00020000u, 0x00030001u, 0x0004ffffu}) {
		SCOPED_TRACE(word);
		Model m = fresh();
		md0_has_loop3(m);
		ASSERT_EQ(start_array(m, 0, word), 0);
		EXPECT_TRUE(m.arrays[0].running);
		EXPECT_EQ(m.arrays[0].word, word);
	}
}

TEST(ModelStop, IdleArrayIsRefused)
{
	Model m = fresh();
	EXPECT_EQ(stop_array(m, 0), ENXIO);
	md0_has_loop3(m);
	EXPECT_EQ(stop_array(m, 1), ENXIO) << "another array's components do not make md1 busy";
}

TEST(ModelStop, ReleasesComponentsOfRunningAndStoppedArrays)
{
	for (bool running : {true, false}) {
		SCOPED_TRACE(running ? "running" : "stopped");
		Model m = fresh();
		running ? md0_runs(m) : md0_has_loop3(m);
		ASSERT_EQ(stop_array(m, 0), 0);
		EXPECT_FALSE(m.arrays[0].running);
		EXPECT_EQ(m.arrays[0].word, 0u);
		EXPECT_EQ(render_state(m), "");
		EXPECT_EQ(register_component(m, 1, LOOP3), 0) << "a released component can join another array";
		EXPECT_EQ(stop_array(m, 0), ENXIO);
	}
}

TEST(ModelReceive, UnknownCodesAreNotTtyAndChangeNothing)
{
	for (unsigned cmd : {0x0000u, 0x0900u, 0x0904u, 0x0911u, 0x1261u, 0x80480911u}) {
		SCOPED_TRACE(cmd);
		Model m = fresh();
		md0_has_loop3(m);
		EXPECT_EQ(receive(m, 0, cmd, LINEAR_WORD), ENOTTY);
		EXPECT_EQ(render_state(m), "md0 stopped 7:3\n");
	}
}

TEST(ModelInjection, FailsTheNextRequestOfThatKindOnceWithoutEffect)
{
	struct Step {
		Kind kind;
		unsigned cmd;
		std::uint32_t arg;
	};
	// Each request would succeed from the setup it gets.
	const std::vector<std::pair<Step, void (*)(Model &)>> cases = {
		{{Kind::reg, REGISTER_CODE, LOOP4}, md0_has_loop3},
		{{Kind::start, START_CODE, LINEAR_WORD}, md0_has_loop3},
		{{Kind::stop, STOP_CODE, 0}, md0_runs},
	};
	for (const auto &[step, setup] : cases) {
		SCOPED_TRACE(std::string(kind_name(step.kind)));
		Model m = fresh();
		setup(m);
		const std::string before = render_state(m);
		inject(m, 0, step.kind, EIO);
		inject(m, 0, step.kind, EPERM); // replaces the first
		EXPECT_EQ(receive(m, 0, step.cmd, step.arg), EPERM);
		EXPECT_EQ(render_state(m), before);
		EXPECT_EQ(receive(m, 0, step.cmd, step.arg), 0) << "the injection is used up";
	}
}

TEST(ModelInjection, OtherKindsAndArraysAreUntouched)
{
	Model m = fresh();
	inject(m, 0, Kind::stop, EIO);
	inject(m, 1, Kind::reg, EIO);
	EXPECT_EQ(receive(m, 2, REGISTER_CODE, LOOP4), 0);
	EXPECT_EQ(receive(m, 0, REGISTER_CODE, LOOP3), 0);
	EXPECT_EQ(receive(m, 0, START_CODE, LINEAR_WORD), 0);
	EXPECT_EQ(receive(m, 0, STOP_CODE, 0), EIO);
	EXPECT_EQ(render_state(m), "md0 running 0x00010000 7:3\nmd2 stopped 7:4\n");
}

TEST(ModelVanish, AnswersKThenRefusesToAnswerWithoutRecording)
{
	Model m = fresh();
	m.vanish_after = 2;
	EXPECT_EQ(receive(m, 0, REGISTER_CODE, LOOP3), 0);
	EXPECT_EQ(receive(m, 5, 0x0904, 0), ENOTTY) << "every ioctl counts";
	EXPECT_EQ(receive(m, 0, START_CODE, LINEAR_WORD), std::nullopt);
	EXPECT_EQ(receive(m, 0, START_CODE, LINEAR_WORD), std::nullopt);
	EXPECT_EQ(m.record, "md0 register 0x00000703 ok\nmd5 0x0904 0x00000000 ENOTTY\n");
	EXPECT_EQ(render_state(m), "md0 stopped 7:3\n");
}

TEST(ModelText, RecordLines)
{
	Model m = fresh();
	receive(m, 0, REGISTER_CODE, LOOP3);
	receive(m, 1, START_CODE, 0xffffffff);
	receive(m, 7, STOP_CODE, 0);
	receive(m, 2, 0x0904, 0x80000000);
	receive(m, 3, 0x12345, 1);
	inject(m, 4, Kind::reg, 300); // no symbolic name
	receive(m, 4, REGISTER_CODE, LOOP4);
	inject(m, 4, Kind::reg, EIO);
	receive(m, 4, REGISTER_CODE, LOOP4);
	// Upper bits are shown whole; the request reads the low 32.
	receive(m, 5, START_CODE, ~std::uint64_t{0});
	receive(m, 6, REGISTER_CODE, std::uint64_t{1} << 32 | LOOP5);
	receive(m, 6, START_CODE, 0xffffffff00030001);
	receive(m, 6, STOP_CODE, std::uint64_t{0x80000000} << 32);
	EXPECT_EQ(m.record, "md0 register 0x00000703 ok\n"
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
	Model m = fresh();
	m.exists = [](std::uint32_t) { return true; };
	EXPECT_EQ(render_state(m), "") << "all idle";
	const std::uint32_t big = static_cast<std::uint32_t>(makedev(259, 300));
	ASSERT_EQ(register_component(m, 3, LOOP5), 0);
	ASSERT_EQ(register_component(m, 0, LOOP4), 0);
	ASSERT_EQ(register_component(m, 0, big), 0);
	ASSERT_EQ(register_component(m, 0, LOOP3), 0);
	ASSERT_EQ(start_array(m, 0, 0x00030001), 0);
	ASSERT_EQ(register_component(m, 6, DISK), 0);
	ASSERT_EQ(stop_array(m, 6), 0);
	EXPECT_EQ(render_state(m), "md0 running 0x00030001 7:4 259:300 7:3\n"
				   "md3 stopped 7:5\n");
}

TEST(ModelText, ErrnoFromText)
{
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
		Model m = fresh();
		EXPECT_EQ(control(m, c.text), c.expected);
		EXPECT_EQ(m.vanish_after, c.vanish);
		m.vanish_after.reset();
		md0_has_loop3(m);
		EXPECT_EQ(receive(m, 0, START_CODE, LINEAR_WORD), c.md0_start);
	}
}

TEST(ModelControl, RegisterInjectionByName)
{
	Model m = fresh();
	ASSERT_EQ(control(m, "fail md7 register ENODEV\n"), 0);
	EXPECT_EQ(receive(m, 7, REGISTER_CODE, LOOP3), ENODEV);
	EXPECT_EQ(render_state(m), "");
}

} // namespace
} // namespace mdstand
