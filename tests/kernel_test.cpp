// SPDX-License-Identifier: GPL-2.0-or-later
// The tool on a real md driver: each test suite boots the user-mode Linux
// guest once and runs its cases there in order, each with the exact output,
// errors and status it must give. The arrays' disk images stay on the host,
// which checks them block by block against the layout of their level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guest.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr int BOOT_SECONDS = 60;

// One command of a guest script, run by sh, and all it must give.
struct GuestCase {
	std::string name;
	std::string command;
	std::string out = "";
	std::string err = "";
	int status = 0;
};

std::string quoted(const std::string &text)
{
	std::string q = "'";
	for (char c : text)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The guest script: each case's output, errors and status into cases/.
std::string script(const std::vector<GuestCase> &cases)
{
	std::string text = "mkdir -p cases\n"
			   "run() { sh -c \"$2\" >cases/$1.out 2>cases/$1.err; echo $? >cases/$1.status; }\n";
	for (const GuestCase &c : cases)
		text += "run " + c.name + " " + quoted(c.command) + "\n";
	return text;
}

// The data written through every array: the same pseudo-random bytes, so
// that any misplaced block shows.
const std::string &pattern()
{
	static const std::string bytes = [] {
		std::mt19937_64 random(20261223);
		std::string b(16 * MiB, '\0');
		for (size_t i = 0; i < b.size(); i += 8) {
			uint64_t word = random();
			std::copy_n(reinterpret_cast<const char *>(&word), 8, b.begin() + static_cast<long>(i));
		}
		return b;
	}();
	return bytes;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Level { linear, raid0, raid1, raid5 };

// An array of a boot: where it lives in the guest and how it is laid out.
struct Array {
	std::string label;
	int md;
	Level level;
	uint64_t chunk;                       // bytes
	std::vector<uint64_t> sizes;          // component sizes in bytes
	std::vector<std::string> images = {}; // on the host
	std::vector<std::string> nodes = {};  // in the guest
};

const char *level_name(Level level)
{
	switch (level) {
	case Level::linear:
		return "linear";
	case Level::raid0:
		return "raid0";
	case Level::raid1:
		return "raid1";
	case Level::raid5:
		return "raid5";
	}
	return "";
}

// The -p letter of a level.
char letter(Level level)
{
	return "l015"[static_cast<int>(level)];
}

uint64_t round_down(uint64_t n, uint64_t unit)
{
	return n / unit * unit;
}

// The layout the tool starts each level with.
int layout(Level level)
{
	return level == Level::raid0 ? 1 : 0;
}

// The array's size in bytes, as its level defines it.
uint64_t array_bytes(const Array &a)
{
	uint64_t total = 0, smallest = *std::min_element(a.sizes.begin(), a.sizes.end());
	switch (a.level) {
	case Level::linear:
	case Level::raid0:
		for (uint64_t size : a.sizes)
			total += round_down(size, a.chunk);
		return total;
	case Level::raid1:
		return smallest;
	case Level::raid5:
		return round_down(smallest, a.chunk) * (a.sizes.size() - 1);
	}
	return 0;
}

// Where the byte range of one chunk of array data lies: component and offset.
struct Place {
	size_t component;
	uint64_t offset;
};

// linear: the components one after the other, each rounded down to the chunk.
Place linear_place(const Array &a, uint64_t at)
{
	for (size_t i = 0;; i++) {
		uint64_t used = round_down(a.sizes[i], a.chunk);
		if (at < used)
			return {i, at};
		at -= used;
	}
}

// raid0: zones over the components still left at each size; in a zone,
// chunk c of the whole array lies on the zone's member c mod m.
Place raid0_place(const Array &a, uint64_t at)
{
	std::vector<uint64_t> used;
	for (uint64_t size : a.sizes)
		used.push_back(round_down(size, a.chunk));
	uint64_t zone_start = 0, device_start = 0;
	for (;;) {
		std::vector<size_t> members;
		uint64_t end = UINT64_MAX;
		for (size_t i = 0; i < used.size(); i++)
			if (used[i] > device_start) {
				members.push_back(i);
				end = std::min(end, used[i]);
			}
		uint64_t zone_bytes = (end - device_start) * members.size();
		if (at < zone_start + zone_bytes) {
			uint64_t chunk = at / a.chunk, in_zone = at - zone_start;
			return {members[chunk % members.size()],
				device_start + in_zone / (a.chunk * members.size()) * a.chunk + at % a.chunk};
		}
		zone_start += zone_bytes;
		device_start = end;
	}
}

// Checks every component image of the array against the data written
// through it, chunk by chunk; returns "" or the first difference.
std::string check_layout(const Array &a)
{
	std::vector<std::string> images;
	for (const std::string &path : a.images)
		images.push_back(slurp(path));
	const uint64_t bytes = array_bytes(a);
	const std::string &data = pattern();
	char where[160];
	auto differs = [&](size_t component, uint64_t offset, const char *block, uint64_t length, const char *what) {
		if (images[component].compare(offset, length, block, length) == 0)
			return false;
		snprintf(where, sizeof where, "%s: component %zu at byte %llu holds the wrong %s", a.label.c_str(),
			 component, static_cast<unsigned long long>(offset), what);
		return true;
	};
	switch (a.level) {
	case Level::linear:
	case Level::raid0:
		for (uint64_t at = 0; at < bytes; at += a.chunk) {
			Place p = a.level == Level::linear ? linear_place(a, at) : raid0_place(a, at);
			if (differs(p.component, p.offset, data.data() + at, a.chunk, "data"))
				return where;
		}
		return "";
	case Level::raid1:
		for (size_t i = 0; i < images.size(); i++)
			if (differs(i, 0, data.data(), bytes, "copy"))
				return where;
		return "";
	case Level::raid5: {
		// Left-asymmetric: the parity of stripe s on member n-1 - s mod n,
		// the data chunks in member order around it.
		const size_t n = images.size();
		const uint64_t stripes =
			round_down(*std::min_element(a.sizes.begin(), a.sizes.end()), a.chunk) / a.chunk;
		for (uint64_t s = 0; s < stripes; s++) {
			size_t parity = n - 1 - s % n;
			std::string xored(a.chunk, '\0');
			for (size_t k = 0; k + 1 < n; k++) {
				size_t member = k < parity ? k : k + 1;
				const char *chunk = data.data() + (s * (n - 1) + k) * a.chunk;
				if (differs(member, s * a.chunk, chunk, a.chunk, "data"))
					return where;
				for (uint64_t i = 0; i < a.chunk; i++)
					xored[i] ^= chunk[i];
			}
			if (differs(parity, s * a.chunk, xored.data(), a.chunk, "parity"))
				return where;
		}
		return "";
	}
	}
	return "unknown level";
}

// Checks that in every stripe of a raid5 image set the members XOR to zero,
// whatever data they hold; returns "" or the first stripe that does not.
std::string check_parity(const Array &a)
{
	std::vector<std::string> images;
	for (const std::string &path : a.images)
		images.push_back(slurp(path));
	uint64_t used = round_down(*std::min_element(a.sizes.begin(), a.sizes.end()), a.chunk);
	for (uint64_t at = 0; at < used; at++) {
		char x = 0;
		for (const std::string &image : images)
			x ^= image[at];
		if (x != 0)
			return a.label + ": the members do not XOR to zero at byte " + std::to_string(at);
	}
	return "";
}

// A guest with its disks and the cases of one boot, booted once for all
// tests of a suite.
struct Boot {
	testbed::Guest guest;
	std::vector<GuestCase> cases;
	std::vector<Array> arrays;
	bool powered_off = false;

	// Adds disks for the array's components, filled with fill when given.
	Array add(Array a, const std::vector<std::string> &fills = {})
	{
		for (size_t i = 0; i < a.sizes.size(); i++) {
			a.nodes.push_back(node(disks++));
			a.images.push_back(guest.add_disk(a.sizes[i], i < fills.size() ? fills[i] : ""));
		}
		arrays.push_back(a);
		return arrays.back();
	}
	// Adds a disk for a case of its own; returns its node in the guest.
	std::string add_disk(uint64_t bytes)
	{
		guest.add_disk(bytes);
		return node(disks++);
	}
	static std::string node(int disk) { return std::string("/dev/ubd") + static_cast<char>('a' + disk); }

	const Array &array(const std::string &label) const
	{
		return *std::find_if(arrays.begin(), arrays.end(), [&](const Array &a) { return a.label == label; });
	}

	void run()
	{
		guest.put("pattern", pattern());
		powered_off = guest.boot(script(cases), BOOT_SECONDS);
		fprintf(stderr, "guest: booted, ran %zu cases and powered off in %.2f s\n", cases.size(),
			guest.boot_seconds());
	}

	int disks = 0;
};

std::string md(int n)
{
	return "/dev/md" + std::to_string(n);
}

std::string joined(const std::vector<std::string> &words)
{
	std::string text;
	for (const std::string &w : words)
		text += " " + w;
	return text;
}

// volstart's options for the array's level and chunk size.
std::string start_options(const Array &a)
{
	return std::string("-p") + letter(a.level) + " -c " + std::to_string(a.chunk / KiB) + "k";
}

// Waits until a raid1 or raid5 array has ended its resynchronisation.
std::string wait_idle(int n)
{
	return "while [ \"$(cat /sys/block/md" + std::to_string(n) +
	       "/md/sync_action)\" != idle ]; do sleep 0.05; done";
}

// The cases of an array's life: registered in one run, started in another,
// written, stopped; assembled again, read back and stopped.
void life_cases(Boot &boot, const Array &a)
{
	const std::string dev = md(a.md), bytes = std::to_string(array_bytes(a));
	const std::string bind = "volbind " + dev + joined(a.nodes), start = "volstart " + start_options(a) + " " + dev;
	boot.cases.push_back({a.label + "_bind", bind});
	boot.cases.push_back({a.label + "_start", start});
	boot.cases.push_back(
		{a.label + "_geometry",
		 "cd /sys/block/md" + std::to_string(a.md) + "/md && cat level chunk_size raid_disks layout ../size",
		 std::string(level_name(a.level)) + "\n" + std::to_string(a.chunk) + "\n" +
			 std::to_string(a.sizes.size()) + "\n" + std::to_string(layout(a.level)) + "\n" +
			 std::to_string(array_bytes(a) / 512) + "\n"});
	boot.cases.push_back({a.label + "_write", "head -c " + bytes + " /share/pattern >" + dev});
	if (a.level == Level::raid5)
		boot.cases.push_back({a.label + "_resync", wait_idle(a.md)});
	boot.cases.push_back({a.label + "_stop", "volhalt " + dev});
	boot.cases.push_back({a.label + "_again", bind + " && " + start + " && head -c " + bytes +
							  " /share/pattern | cmp - " + dev + " && volhalt " + dev});
}

// Checks every case of the boot and its arrays' layouts.
// A suite of tests over one boot of the guest, which the suite's
// SetUpTestSuite prepares and runs; every test skips where no guest can run.
template <typename Suite>
class GuestBoot : public testing::Test {
      protected:
	static void TearDownTestSuite() { boot.reset(); }
	void SetUp() override
	{
		if (std::string why = testbed::guest_unavailable(); !why.empty())
			GTEST_SKIP() << why;
	}
	static inline std::unique_ptr<Boot> boot;

	static void check_cases()
	{
		ASSERT_TRUE(boot->powered_off) << boot->guest.console();
		ASSERT_EQ(boot->guest.read("status"), "0\n") << boot->guest.read("output");
		for (const GuestCase &c : boot->cases) {
			SCOPED_TRACE(c.name + ": " + c.command);
			EXPECT_EQ(boot->guest.read("cases/" + c.name + ".out"), c.out);
			EXPECT_EQ(boot->guest.read("cases/" + c.name + ".err"), c.err);
			EXPECT_EQ(boot->guest.read("cases/" + c.name + ".status"), std::to_string(c.status) + "\n");
		}
	}
};

// Linear, raid0 and raid5 over components of equal and unequal sizes, with
// several chunk sizes.
class Layouts : public GuestBoot<Layouts> {
      protected:
	static void SetUpTestSuite()
	{
		if (!testbed::guest_unavailable().empty())
			return;
		boot = std::make_unique<Boot>();
		boot->add({"linear", 0, Level::linear, 8 * KiB, {1 * MiB + 12 * KiB, 2 * MiB + 4 * KiB, 1536 * KiB}});
		boot->add({"raid0_equal", 1, Level::raid0, 4 * KiB, {2 * MiB, 2 * MiB, 2 * MiB}});
		// The first zone ends after an odd number of chunks over three members, so
		// in the second zone, of two, the layouts place chunks differently.
		boot->add(
			{"raid0_unequal", 2, Level::raid0, 16 * KiB, {1 * MiB + 16 * KiB, 3 * MiB + 8 * KiB, 2 * MiB}});
		boot->add({"raid5_equal", 3, Level::raid5, 8 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}});
		boot->add({"raid5_unequal", 4, Level::raid5, 64 * KiB, {2 * MiB, 2 * MiB + 32 * KiB, 3 * MiB}});
		for (const Array &a : boot->arrays)
			life_cases(*boot, a);
		boot->run();
	}
};

TEST_F(Layouts, EveryCaseGivesItsOutputAndStatus)
{
	check_cases();
}

TEST_F(Layouts, TheImagesHoldTheDataWhereTheLevelPutsIt)
{
	for (const Array &a : boot->arrays)
		EXPECT_EQ(check_layout(a), "");
}

// raid1 and raid5: what a start resynchronises and what it trusts.
class Redundancy : public GuestBoot<Redundancy> {
      protected:
	static void SetUpTestSuite()
	{
		if (!testbed::guest_unavailable().empty())
			return;
		boot = std::make_unique<Boot>();
		boot->add({"raid1_equal", 0, Level::raid1, 4 * KiB, {2 * MiB, 2 * MiB}});
		boot->add({"raid1_unequal", 1, Level::raid1, 64 * KiB, {1 * MiB + 4 * KiB, 1 * MiB, 2 * MiB}});
		boot->add({"raid5_four", 2, Level::raid5, 32 * KiB, {1 * MiB, 1 * MiB + 32 * KiB, 2 * MiB, 1 * MiB}});
		for (const Array &a : boot->arrays)
			life_cases(*boot, a);

		// Mirrors whose members differ: a start copies nothing between them.
		const Array &mirror = boot->add({"raid1_trusted", 3, Level::raid1, 4 * KiB, {1 * MiB, 1 * MiB}},
						{"first mirror\n", "second mirror\n"});
		boot->cases.push_back({"trusted_bind", "volbind /dev/md3" + joined(mirror.nodes)});
		boot->cases.push_back({"trusted_start", "volstart -p1 /dev/md3"});
		boot->cases.push_back({"trusted_state",
				       "cd /sys/block/md3/md && cat array_state resync_start sync_action",
				       "clean\nnone\nidle\n"});
		boot->cases.push_back({"trusted_stop", "volhalt /dev/md3"});

		// raid5 members full of junk: the start recomputes the parity, and
		// md's own check then finds no mismatch.
		const Array &junk = boot->add({"raid5_junk", 4, Level::raid5, 16 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}},
					      {"junk one ", "other junk ", "third heap of junk "});
		boot->cases.push_back({"junk_bind", "volbind /dev/md4" + joined(junk.nodes)});
		boot->cases.push_back({"junk_start", "volstart -p5 -c 16k /dev/md4"});
		boot->cases.push_back({"junk_resync", wait_idle(4)});
		boot->cases.push_back({"junk_check",
				       "echo check >/sys/block/md4/md/sync_action && " + wait_idle(4) +
					       " && cat /sys/block/md4/md/mismatch_cnt",
				       "0\n"});
		boot->cases.push_back({"junk_stop", "volhalt /dev/md4"});
		boot->run();
	}
};

TEST_F(Redundancy, EveryCaseGivesItsOutputAndStatus)
{
	check_cases();
}

TEST_F(Redundancy, TheImagesHoldTheDataWhereTheLevelPutsIt)
{
	for (const char *label : {"raid1_equal", "raid1_unequal", "raid5_four"})
		EXPECT_EQ(check_layout(boot->array(label)), "");
}

TEST_F(Redundancy, Raid1StartsTrustingItsMembers)
{
	const Array &mirror = boot->array("raid1_trusted");
	EXPECT_EQ(slurp(mirror.images[0]).substr(0, 26), "first mirror\nfirst mirror\n");
	EXPECT_EQ(slurp(mirror.images[1]).substr(0, 28), "second mirror\nsecond mirror\n");
	EXPECT_EQ(slurp(mirror.images[1]).find("first"), std::string::npos);
}

TEST_F(Redundancy, Raid5StartsNotCleanAndRecomputesTheParity)
{
	EXPECT_EQ(check_parity(boot->array("raid5_junk")), "");
}

// The table forms, -r on the command line, and the driver's refusals.
class Commands : public GuestBoot<Commands> {
      protected:
	static void SetUpTestSuite()
	{
		if (!testbed::guest_unavailable().empty())
			return;
		boot = std::make_unique<Boot>();
		std::vector<std::string> d;
		for (int i = 0; i < 9; i++)
			d.push_back(boot->add_disk(1 * MiB));
		const std::string arrays = "grep ^md /proc/mdstat";
		auto add = [&](std::string name, std::string command, std::string out = "", std::string err = "",
			       int status = 0) {
			boot->cases.push_back(
				{std::move(name), std::move(command), std::move(out), std::move(err), status});
		};
		add("table", "voltab /dev/md0 raid1,8k,1 " + d[0] + " " + d[1] +
				     " >/etc/mdtab && voltab /dev/md1 raid0,16k " + d[2] + " " + d[3] +
				     " >>/etc/mdtab && voltab /dev/md2 linear " + d[4] + " >>/etc/mdtab");
		add("table_check", "voltab -t", "/dev/md0 ok\n/dev/md1 ok\n/dev/md2 ok\n");
		add("all_bind_run", "volbind -a -r");
		add("all_running", arrays,
		    "md2 : active linear ubde[0]\nmd1 : active raid0 ubdd[1] ubdc[0]\nmd0 : active raid1 ubdb[1] "
		    "ubda[0]\n");
		add("all_halt", "volhalt -a");
		add("all_halted", arrays, "", "", 1);
		add("all_bind", "volbind -a");
		add("all_inactive", arrays,
		    "md2 : inactive ubde[0]\nmd1 : inactive ubdd[1] ubdc[0]\nmd0 : inactive ubdb[1] ubda[0]\n");
		add("all_start", "volstart -a");
		add("all_started", arrays,
		    "md2 : active linear ubde[0]\nmd1 : active raid0 ubdd[1] ubdc[0]\nmd0 : active raid1 ubdb[1] "
		    "ubda[0]\n");
		add("all_geometry",
		    "cat /sys/block/md0/md/chunk_size /sys/block/md1/md/chunk_size /sys/block/md2/md/chunk_size",
		    "8192\n16384\n4096\n");
		add("all_halt_again", "volhalt -a");
		add("one_bind_run", "volbind -r /dev/md1");
		add("one_bind", "volbind /dev/md0");
		add("one_start", "volstart /dev/md0");
		add("one_running", arrays, "md0 : active raid1 ubdb[1] ubda[0]\nmd1 : active raid0 ubdd[1] ubdc[0]\n");
		add("one_halt", "volhalt /dev/md1 && volhalt /dev/md0");

		add("run_bind", "volbind -r -p5 -c 8k /dev/md3 " + d[5] + " " + d[6] + " " + d[7]);
		add("run_running", arrays, "md3 : active raid5 ubdh[2] ubdg[1] ubdf[0]\n");
		add("run_geometry", "cd /sys/block/md3/md && cat level chunk_size layout raid_disks",
		    "raid5\n8192\n0\n3\n");
		add("run_resync", wait_idle(3));

		// The driver's refusals and the arrays they leave as they were.
		add("no_components", "volstart -p1 /dev/md4", "", "/dev/md4: Invalid argument\n", 1);
		add("twice", "volstart -p5 /dev/md3", "", "/dev/md3: Device or resource busy\n", 1);
		add("running_member", "volbind /dev/md3 " + d[8], "", d[8] + ": Invalid argument\n", 1);
		add("in_another", "volbind /dev/md6 " + d[5], "", d[5] + ": Device or resource busy\n", 1);
		add("in_another_left", "grep ^md6 /proc/mdstat", "", "", 1);
		add("no_such_device", "mknod /tmp/ghost b 98 240 && volbind /dev/md4 /tmp/ghost " + d[8], "",
		    "/tmp/ghost: No such device or address\n", 1);
		add("refused_left", arrays, "md4 : inactive ubdi[0]\nmd3 : active raid5 ubdh[2] ubdg[1] ubdf[0]\n");
		add("open", "sleep 5 </dev/md3 & sleep 0.2; volhalt /dev/md3; s=$?; kill $!; exit $s", "",
		    "/dev/md3: Device or resource busy\n", 1);
		add("closed", "volhalt /dev/md3");
		// A start refused whole: nothing of its geometry stays behind, and
		// the next start works.
		add("no_personality", "volbind -r /dev/md5 " + d[5] + " " + d[6], "", "/dev/md5: Invalid argument\n",
		    1);
		add("personality_missing", "rmmod raid0 && volstart -p0 /dev/md5; s=$?; modprobe raid0; exit $s", "",
		    "/dev/md5: Invalid argument\n", 1);
		add("refused_start_left",
		    "cd /sys/block/md5/md && cat level chunk_size layout raid_disks resync_start array_state",
		    "0\n0\n27\n0\ninactive\n");
		add("chunk_too_large", "volstart -p0 -c 2097152k /dev/md5", "",
		    "/dev/md5: Numerical result out of range\n", 1);
		add("one_member_raid5", "volhalt /dev/md5 && volbind /dev/md5 " + d[5] + " && volstart -p5 /dev/md5",
		    "", "/dev/md5: Invalid argument\n", 1);
		add("start_after_refusal",
		    "volstart -p1 /dev/md5 && cat /sys/block/md5/md/level /sys/block/md5/md/raid_disks", "raid1\n1\n");
		add("last_halt", "volhalt /dev/md5 && volhalt /dev/md4", "");
		add("nothing_left", arrays, "", "", 1);
		boot->run();
	}
};

TEST_F(Commands, EveryCaseGivesItsOutputAndStatus)
{
	check_cases();
}

} // namespace
