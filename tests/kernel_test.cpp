// SPDX-License-Identifier: GPL-2.0-or-later
// The tool on a real md driver: the suites are the rows of one table
// (suites()), each with its arrays, further disks and boots. A suite boots
// the guest machine of the run ($VOLBIND_GUEST, with md_mod.create_on_open=0
// where $VOLBIND_CREATE_ON_OPEN is 0) once for each of its boots, mostly
// one, and runs the boot's cases there in order, each with the exact
// output, errors and status it must give. The guest's init loads no md
// module and makes no array node. The arrays' disk images stay on the host,
// which checks them block by block against the layout of their level, or
// that a refused array left them as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common.h"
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

enum class Level { linear, raid0, raid1, raid5 };

// An array of a boot: where it lives in the guest and how it is laid out.
struct Array {
	std::string label;
	int md;
	Level level;
	uint64_t chunk;                       // bytes
	std::vector<uint64_t> sizes;          // component sizes in bytes
	std::vector<std::string> fills = {};  // what each image holds before the first boot (repeated); none: zeros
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
		images.push_back(testbed::read_file(path));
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
		images.push_back(testbed::read_file(path));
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

// Whether every image of the array still holds only what it was made with.
std::string check_untouched(const Array &a)
{
	for (size_t i = 0; i < a.images.size(); i++) {
		const std::string image = testbed::read_file(a.images[i]);
		const std::string &fill = i < a.fills.size() ? a.fills[i] : "";
		for (size_t at = 0; at < image.size(); at++)
			if (image[at] != (fill.empty() ? '\0' : fill[at % fill.size()]))
				return a.label + ": component " + std::to_string(i) + " changed at byte " +
				       std::to_string(at);
	}
	return "";
}

// The kernel arguments of the run's variant.
std::vector<std::string> variant_arguments()
{
	if (testbed::env_or("VOLBIND_CREATE_ON_OPEN", "1") == "0")
		return {"md_mod.create_on_open=0"};
	return {};
}

// A guest with its disks and the cases of its boots, booted for all tests
// of a suite.
struct Boot {
	// What a case gave: the texts of its output, errors and status.
	struct Gave {
		std::string out, err, status;
	};
	// A boot that is over: its cases, whether the guest powered off by
	// itself, its console, the script's status and output, and what each
	// case gave.
	struct Done {
		std::vector<GuestCase> cases;
		bool powered_off;
		std::string console, status, output;
		std::vector<Gave> gave;
	};
	testbed::Guest guest;
	std::vector<Array> arrays;
	std::vector<std::string> disks_of_cases; // the nodes of the suite's further disks
	std::vector<GuestCase> cases;            // of the next boot
	std::vector<Done> done;
	std::map<std::string, std::string> found; // what the host found between boots, by name
	int disks = 0;

	// Adds disks for the array's components, filled as it says.
	void add(Array a)
	{
		for (size_t i = 0; i < a.sizes.size(); i++) {
			a.nodes.push_back(node(disks++));
			a.images.push_back(guest.add_disk(a.sizes[i], i < a.fills.size() ? a.fills[i] : ""));
		}
		arrays.push_back(a);
	}
	// Adds a disk for cases of their own; returns its node in the guest.
	std::string add_disk(uint64_t bytes, const std::string &fill = "")
	{
		guest.add_disk(bytes, fill);
		return node(disks++);
	}
	std::string node(int disk) const { return guest.disk_node(disk); }
	// A case with its command and all it must give.
	void add_case(std::string name, std::string command, std::string out = "", std::string err = "", int status = 0)
	{
		cases.push_back({std::move(name), std::move(command), std::move(out), std::move(err), status});
	}

	const Array &array(const std::string &label) const
	{
		return *std::find_if(arrays.begin(), arrays.end(), [&](const Array &a) { return a.label == label; });
	}

	// Boots the guest with the cases added since the last boot.
	void run()
	{
		guest.put("pattern", pattern());
		Done d{cases,
		       guest.boot(script(cases), BOOT_SECONDS, variant_arguments()),
		       guest.console(),
		       guest.read("status"),
		       guest.read("output"),
		       {}};
		for (const GuestCase &c : cases)
			d.gave.push_back({guest.read("cases/" + c.name + ".out"),
					  guest.read("cases/" + c.name + ".err"),
					  guest.read("cases/" + c.name + ".status")});
		fprintf(stderr, "guest %s: booted, ran %zu cases and powered off in %.2f s\n",
			testbed::guest_machine().c_str(), cases.size(), guest.boot_seconds());
		done.push_back(std::move(d));
		cases.clear();
	}
};

std::string md(int n)
{
	return "/dev/md" + std::to_string(n);
}

// A member as /proc/mdstat shows it: the device's name and its slot.
std::string member(const std::string &node, int slot)
{
	return node.substr(node.rfind('/') + 1) + "[" + std::to_string(slot) + "]";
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

// Waits for the md driver to drop a stopped array, which it does in the
// background (slowly under qemu on a loaded machine), and with its node
// where the kernel made that; then fails when it did not.
std::string gone(int n, bool with_node = false)
{
	const std::string there = "[ -e /sys/block/md" + std::to_string(n) + " ]" +
				  (with_node ? " || [ -e /dev/md" + std::to_string(n) + " ]" : "");
	return "i=0; while { " + there + "; } && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done; ! { " + there +
	       "; }";
}

// The message of a start that the kernel's missing personality refused.
std::string lacks(int n, const char *level)
{
	return md(n) + ": not started, the running kernel lacks the " + level + " personality\n";
}

// The cases of an array's life: registered in one run, started in another,
// written, stopped; assembled again, read back and stopped. A linear array
// on a kernel without linear is refused at its start and stays untouched.
void life_cases(Boot &boot, const Array &a)
{
	const std::string dev = md(a.md), bytes = std::to_string(array_bytes(a));
	const std::string bind = "volbind " + dev + joined(a.nodes), start = "volstart " + start_options(a) + " " + dev;
	boot.add_case(a.label + "_bind", bind);
	if (a.level == Level::linear && !boot.guest.has_linear()) {
		boot.add_case(a.label + "_start", start, "", lacks(a.md, "linear"), 1);
		boot.add_case(a.label + "_left", "cat /sys/block/md" + std::to_string(a.md) + "/md/array_state",
			      "inactive\n");
		boot.add_case(a.label + "_stop", "volhalt " + dev);
		return;
	}
	boot.add_case(a.label + "_start", start);
	boot.add_case(a.label + "_geometry",
		      "cd /sys/block/md" + std::to_string(a.md) +
			      "/md && cat level chunk_size raid_disks layout ../size",
		      std::string(level_name(a.level)) + "\n" + std::to_string(a.chunk) + "\n" +
			      std::to_string(a.sizes.size()) + "\n" + std::to_string(layout(a.level)) + "\n" +
			      std::to_string(array_bytes(a) / 512) + "\n");
	boot.add_case(a.label + "_write", "head -c " + bytes + " /share/pattern >" + dev);
	if (a.level == Level::raid5)
		boot.add_case(a.label + "_resync", wait_idle(a.md));
	boot.add_case(a.label + "_stop", "volhalt " + dev);
	boot.add_case(a.label + "_again", bind + " && " + start + " && head -c " + bytes + " /share/pattern | cmp - " +
						  dev + " && volhalt " + dev);
}

// Checks an array's images: where its level put the data, or, for a linear
// array the kernel refused, as they were.
std::string check_array(const Boot &boot, const Array &a)
{
	if (a.level == Level::linear && !boot.guest.has_linear())
		return check_untouched(a);
	return check_layout(a);
}

// Joins what the host's checks found, one a line; "" when none found anything.
std::string findings(const std::vector<std::string> &found)
{
	std::string text;
	for (const std::string &f : found)
		if (!f.empty())
			text += (text.empty() ? "" : "\n") + f;
	return text;
}

// The kernel's name of a node.
std::string kernel_name(const std::string &node)
{
	return node.substr(node.rfind('/') + 1);
}

// Links /tmp/c/a ... /tmp/c/g to the first seven disks, by which a table
// names the components: a disk goes away with its link. After a command.
std::string component_links(const Boot &b)
{
	std::string links;
	for (int i = 0; i < 7; i++)
		links += " && ln -sf " + b.node(i) + " /tmp/c/" + std::string(1, static_cast<char>('a' + i));
	return links;
}

// Layouts: linear, raid0 and raid5 over components of equal and unequal
// sizes, with several chunk sizes.
void layouts_boot(Boot &b)
{
	for (const Array &a : b.arrays)
		life_cases(b, a);
}

// Redundancy: raid1 and raid5, what a start resynchronises and what it
// trusts.
void redundancy_boot(Boot &b)
{
	for (const char *label : {"raid1_equal", "raid1_unequal", "raid5_four"})
		life_cases(b, b.array(label));

	// Mirrors whose members differ: a start copies nothing between them.
	const Array &mirror = b.array("raid1_trusted");
	b.add_case("trusted_bind", "volbind /dev/md3" + joined(mirror.nodes));
	b.add_case("trusted_start", "volstart -p1 /dev/md3");
	b.add_case("trusted_state", "cd /sys/block/md3/md && cat array_state resync_start sync_action",
		   "clean\nnone\nidle\n");
	b.add_case("trusted_stop", "volhalt /dev/md3");

	// raid5 members full of junk, marked in sync before the start: the
	// start still recomputes the parity, and md's own check then finds
	// no mismatch.
	const Array &junk = b.array("raid5_junk");
	b.add_case("junk_bind",
		   "volbind /dev/md4" + joined(junk.nodes) + " && echo none >/sys/block/md4/md/resync_start");
	b.add_case("junk_start", "volstart -p5 -c 16k /dev/md4");
	b.add_case("junk_resync", wait_idle(4));
	b.add_case("junk_check",
		   "echo check >/sys/block/md4/md/sync_action && " + wait_idle(4) +
			   " && cat /sys/block/md4/md/mismatch_cnt",
		   "0\n");
	b.add_case("junk_stop", "volhalt /dev/md4");
}

// Commands: the table forms, -r on the command line, and the driver's
// refusals.
void commands_boot(Boot &b)
{
	const std::vector<std::string> &d = b.disks_of_cases;
	const std::string large[] = {d[9], d[10]};
	const std::string arrays = "grep ^md /proc/mdstat";
	auto add = [&](auto... args) { b.add_case(args...); };
	add("table", "voltab /dev/md0 raid1,8k,1 " + d[0] + " " + d[1] + " >/etc/mdtab && voltab /dev/md1 raid0,16k " +
			     d[2] + " " + d[3] + " >>/etc/mdtab && voltab /dev/md2 raid0 " + d[4] + " >>/etc/mdtab");
	add("table_check", "voltab -t", "/dev/md0 ok\n/dev/md1 ok\n/dev/md2 ok\n");
	add("all_bind_run", "volbind -a -r");
	const std::string all_running = "md2 : active raid0 " + member(d[4], 0) + "\nmd1 : active raid0 " +
					member(d[3], 1) + " " + member(d[2], 0) + "\nmd0 : active raid1 " +
					member(d[1], 1) + " " + member(d[0], 0) + "\n";
	add("all_running", arrays, all_running);
	add("all_halt", "volhalt -a");
	add("all_halted", arrays, "", "", 1);
	add("all_bind", "volbind -a");
	add("all_inactive", arrays,
	    "md2 : inactive " + member(d[4], 0) + "\nmd1 : inactive " + member(d[3], 1) + " " + member(d[2], 0) +
		    "\nmd0 : inactive " + member(d[1], 1) + " " + member(d[0], 0) + "\n");
	add("all_start", "volstart -a");
	add("all_started", arrays, all_running);
	add("all_geometry",
	    "cat /sys/block/md0/md/chunk_size /sys/block/md1/md/chunk_size /sys/block/md2/md/chunk_size",
	    "8192\n16384\n4096\n");
	add("all_halt_again", "volhalt -a");
	add("one_bind_run", "volbind -r /dev/md1");
	add("one_bind", "volbind /dev/md0");
	add("one_start", "volstart /dev/md0");
	add("one_running", arrays,
	    "md0 : active raid1 " + member(d[1], 1) + " " + member(d[0], 0) + "\nmd1 : active raid0 " +
		    member(d[3], 1) + " " + member(d[2], 0) + "\n");
	add("one_halt", "volhalt /dev/md1 && volhalt /dev/md0");

	add("run_bind", "volbind -r -p5 -c 8k /dev/md3 " + d[5] + " " + d[6] + " " + d[7]);
	add("run_running", arrays,
	    "md3 : active raid5 " + member(d[7], 2) + " " + member(d[6], 1) + " " + member(d[5], 0) + "\n");
	add("run_geometry", "cd /sys/block/md3/md && cat level chunk_size layout raid_disks", "raid5\n8192\n0\n3\n");
	add("run_resync", wait_idle(3));

	// The driver's refusals and the arrays they leave as they were.
	add("start_missing", "volstart -p1 /dev/md4", "", "/dev/md4: No such file or directory\n", 1);
	add("no_components", "echo md4 >/sys/module/md_mod/parameters/new_array && volstart -p1 /dev/md4", "",
	    "/dev/md4: Invalid argument\n", 1);
	add("twice", "volstart -p5 /dev/md3", "", "/dev/md3: Device or resource busy\n", 1);
	// A running raid5 with every slot in sync takes no further member.
	add("running_member", "volbind /dev/md3 " + d[8], "",
	    d[8] + ": not registered, /dev/md3 has no failed or empty slot\n", 1);
	add("in_another", "volbind /dev/md6 " + d[5], "", d[5] + ": Device or resource busy\n", 1);
	add("in_another_left", gone(6, true));
	// A block device that is no md array and knows no such request.
	add("not_md", "modprobe brd rd_nr=1 rd_size=64 && volhalt /dev/ram0; s=$?; rmmod brd; exit $s", "",
	    "/dev/ram0: Inappropriate ioctl for device\n", 1);
	// The refused component's slot stays empty.
	add("no_such_device", "mknod /tmp/ghost b 98 240 && volbind /dev/md4 /tmp/ghost " + d[8], "",
	    "/tmp/ghost: No such device or address\n", 1);
	add("refused_left", arrays,
	    "md4 : inactive " + member(d[8], 1) + "\nmd3 : active raid5 " + member(d[7], 2) + " " + member(d[6], 1) +
		    " " + member(d[5], 0) + "\n");
	add("open", "sleep 5 </dev/md3 & sleep 0.2; volhalt /dev/md3; s=$?; kill $!; exit $s", "",
	    "/dev/md3: Device or resource busy\n", 1);
	add("closed", "volhalt /dev/md3");
	// A start refused whole: nothing of its geometry stays behind, and
	// the next start works.
	add("no_personality", "volbind -r /dev/md5 " + d[5] + " " + d[6], "",
	    "/dev/md5: not started, no personality given\n", 1);
	add("no_personality_gone", gone(5, true));
	add("registered", "volbind /dev/md5 " + d[5] + " " + d[6]);
	// The kernel loads a personality's module itself; where it cannot,
	// the start names the personality the kernel lacks.
	add("personality_missing",
	    "echo /bin/false >/proc/sys/kernel/modprobe && rmmod raid0 && volstart -p0 /dev/md5; s=$?; "
	    "echo /sbin/modprobe >/proc/sys/kernel/modprobe; exit $s",
	    "", lacks(5, "raid0"), 1);
	add("refused_start_left",
	    "cd /sys/block/md5/md && cat level chunk_size layout raid_disks resync_start array_state",
	    "0\n0\n27\n0\ninactive\n");
	add("chunk_too_large", "volstart -p0 -c 2097152k /dev/md5", "", "/dev/md5: Numerical result out of range\n", 1);
	add("factor_beyond_byte", "volstart -p0 -c 128 /dev/md5", "", "/dev/md5: Numerical result out of range\n", 1);
	add("one_member_raid5", "volhalt /dev/md5 && volbind /dev/md5 " + d[5] + " && volstart -p5 /dev/md5", "",
	    "/dev/md5: not started, raid5 needs at least 2 members\n", 1);
	add("start_after_refusal", "volstart -p1 /dev/md5 && cat /sys/block/md5/md/level /sys/block/md5/md/raid_disks",
	    "raid1\n1\n");
	add("last_halt", "volhalt /dev/md5 && volhalt /dev/md4", "");
	// The largest chunk the driver computes with, 1 GiB.
	add("largest_chunk",
	    "volbind -r -p0 -c 1048576k /dev/md7 " + large[0] + " " + large[1] +
		    " && cat /sys/block/md7/md/chunk_size && volhalt /dev/md7",
	    "1073741824\n");
	add("nothing_left", arrays, "", "", 1);
}

// Creation: array devices that do not exist yet. The tool loads the md
// driver, creates the array by name, finds or makes its node, and never
// relies on an open creating it; arrays it stops go with their nodes.
void creation_boot(Boot &b)
{
	const std::vector<std::string> &d = b.disks_of_cases;
	auto add = [&](auto... args) { b.add_case(args...); };
	add("driver_not_loadable",
	    "echo /bin/false >/proc/sys/kernel/modprobe; volbind /dev/md0 " + d[0] +
		    "; s=$?; echo /sbin/modprobe >/proc/sys/kernel/modprobe; [ -e /sys/module/md_mod ] && exit "
		    "9; exit $s",
	    "", "/dev/md0: the md driver cannot be loaded\n", 1);
	add("loads_and_creates", "volbind /dev/md0 " + d[0] + " " + d[1]);
	add("created", "cat /sys/module/md_mod/initstate && stat -c '%F %t:%T' /dev/md0",
	    "live\nblock special file 9:0\n");
	add("started", "volstart -p0 /dev/md0 && grep ^md0 /proc/mdstat",
	    "md0 : active raid0 " + member(d[1], 1) + " " + member(d[0], 0) + "\n");
	add("stop_removes", "volhalt /dev/md0 && " + gone(0, true));
	add("again", "volbind -r -p1 /dev/md0 " + d[0] + " " + d[1] + " && cat /sys/block/md0/md/level", "raid1\n");
	add("again_stop", "volhalt /dev/md0");
	// /dev/md010 is md10, as the kernel reads it; the kernel names its
	// node /dev/md10, and the tool makes the one it was given.
	add("zero_padded",
	    "volbind -r -p0 /dev/md010 " + d[2] + " " + d[3] +
		    " && stat -c '%F %t:%T' /dev/md010 /dev/md10 && grep ^md10 /proc/mdstat",
	    "block special file 9:a\nblock special file 9:a\nmd10 : active raid0 " + member(d[3], 1) + " " +
		    member(d[2], 0) + "\n");
	// The node the tool made goes with the array.
	add("zero_padded_stop", "volhalt /dev/md010 && " + gone(10) + " && [ ! -e /dev/md010 ]");
	// A node without an array, as mknod leaves it.
	add("stale_node", "mknod /dev/md6 b 9 6 && volbind -r -p1 /dev/md6 " + d[4] + " && grep ^md6 /proc/mdstat",
	    "md6 : active raid1 " + member(d[4], 0) + "\n");
	add("stale_node_stop", "volhalt /dev/md6 && " + gone(6));
	// Only a register creates an array.
	add("start_missing", "volstart -p1 /dev/md7", "", "/dev/md7: No such file or directory\n", 1);
	add("halt_missing", "volhalt /dev/md7", "", "/dev/md7: No such file or directory\n", 1);
	add("component_missing", "volbind /dev/md8 /dev/nothing", "", "/dev/nothing: No such file or directory\n", 1);
	add("component_missing_left", gone(8, true));
	// The node the tool made for an array it removed again goes too.
	add("zero_padded_missing", "volbind /dev/md011 /dev/nothing", "", "/dev/nothing: No such file or directory\n",
	    1);
	add("zero_padded_missing_left", gone(11) + " && [ ! -e /dev/md011 ]");
	add("unknown_to_the_table", "voltab /dev/md1 raid1 " + d[4] + " >/etc/mdtab && volbind /dev/md9", "",
	    "Unknown device /dev/md9\n", 1);
	add("unknown_left", "[ ! -e /sys/block/md9 ]");
	add("node_never_appears",
	    "mount -t tmpfs tmpfs /dev && volbind /dev/md12 /nothing; s=$?; umount /dev; " + gone(12) + " && exit $s",
	    "", "/dev/md12: the array was created, but its node did not appear\n", 1);
	// More arrays in one run than the tool keeps the state of at once.
	// (An array the driver drops while the shell lists /sys/block would
	// make ls complain: the shell's own glob is asked.)
	add("many_arrays",
	    "for n in $(seq 20 84); do echo md$n >/sys/module/md_mod/parameters/new_array && echo /dev/md$n "
	    "linear; done >/etc/mdtab && volhalt -a && arrays() { for a in /sys/block/md*; do if [ -e \"$a\" "
	    "]; "
	    "then echo \"$a\"; fi; done; } && i=0; while [ -n \"$(arrays)\" ] && [ $i -lt 400 ]; do sleep "
	    "0.05; "
	    "i=$((i + 1)); done; arrays");
	add("nothing_left", "grep ^md /proc/mdstat", "", "", 1);
}

// Slots: members keep their slots. A component refused in the middle leaves
// its slot empty, and a start never runs an array whose slots differ from
// what they must hold.
void slots_boot(Boot &b)
{
	const Array &striped = b.array("striped"), &small = b.array("small");
	const std::string extra = b.disks_of_cases[0];
	const std::vector<std::string> &c = striped.nodes, &r = b.array("refused").nodes, &m = b.array("mirror").nodes;
	auto add = [&](auto... args) { b.add_case(args...); };
	auto slots = [&](int n) {
		return "cd /sys/block/md" + std::to_string(n) +
		       "/md && for d in dev-*; do echo $d $(cat $d/slot); done";
	};
	auto slot = [](const std::string &node, int s) {
		return "dev-" + node.substr(node.rfind('/') + 1) + " " + std::to_string(s) + "\n";
	};
	const std::string busy = ": Device or resource busy\n";

	add("table", "voltab /dev/md1 raid0,8k" + joined(c) + " >/etc/mdtab && voltab /dev/md3 raid1" + joined(m) +
			     " >>/etc/mdtab");
	// From the table: the middle component is busy in another array.
	add("hold", "volbind /dev/md9 " + c[1]);
	add("table_bind", "volbind /dev/md1", "", c[1] + busy, 1);
	add("table_slots", slots(1), slot(c[0], 0) + slot(c[2], 2));
	add("table_start", "volstart /dev/md1", "", "/dev/md1: not started, a member slot is empty\n", 1);
	add("table_start_options", "volstart -p0 -c 8k /dev/md1", "", "/dev/md1: not started, a member slot is empty\n",
	    1);
	add("table_not_started", "cat /sys/block/md1/md/array_state", "inactive\n");
	add("release", "volhalt /dev/md9");
	add("fill", "volbind /dev/md1 " + c[1]);
	add("filled_slots", slots(1), slot(c[0], 0) + slot(c[1], 1) + slot(c[2], 2));
	add("table_started", "volstart /dev/md1");
	add("write", "head -c " + std::to_string(array_bytes(striped)) + " /share/pattern >/dev/md1");
	add("stop", "volhalt /dev/md1");
	// From the command line, with -r: not started, and the array the run
	// made is gone again, its components untouched.
	add("hold_again", "volbind /dev/md9 " + r[1]);
	add("run_bind", "volbind -r -p0 /dev/md2" + joined(r), "",
	    r[1] + busy + "/dev/md2: not started, a component was not registered\n", 2);
	add("run_gone", gone(2, true));
	add("run_stop", "volhalt /dev/md9");
	// A start from the table wants exactly the table's members in order.
	const std::string differ = "/dev/md3: not started, its members differ from the table\n";
	add("mirror_table", "voltab /dev/md3 raid1" + joined(m) + " >/etc/mdtab");
	add("swapped", "volbind /dev/md3 " + m[1] + " " + m[0] + " && volstart /dev/md3", "", differ, 1);
	add("swapped_stop", "volhalt /dev/md3");
	add("extra", "volbind /dev/md3" + joined(m) + " " + extra + " && volstart -a", "", differ, 1);
	add("extra_stop", "volhalt /dev/md3");
	// A run from the table over a member registered before: the table's
	// k-th component belongs in slot k, and one there already is left.
	add("partial", "volbind /dev/md3 " + m[0] + " && volbind -r /dev/md3");
	add("partial_slots", slots(3), slot(m[0], 0) + slot(m[1], 1));
	add("partial_stop", "volhalt /dev/md3");
	// A run whose start is refused leaves the array as it found it.
	add("refused_kept",
	    "volbind /dev/md3 " + m[1] + " && volbind -r -p0 -c 4096k /dev/md3 " + m[0] + " 2>/dev/null; " + slots(3),
	    slot(m[1], 0));
	add("refused_kept_stop", "volhalt /dev/md3");
	add("matching", "volbind -r /dev/md3 && grep ^md3 /proc/mdstat",
	    "md3 : active raid1 " + member(m[1], 1) + " " + member(m[0], 0) + "\n");
	// An array that runs with the table's members is left as it is.
	add("matching_again", "volbind -r /dev/md3 && volbind /dev/md3 && volbind -a -r && grep ^md3 /proc/mdstat",
	    "md3 : active raid1 " + member(m[1], 1) + " " + member(m[0], 0) + "\n");
	add("matching_stop", "volhalt /dev/md3");
	// No more members than the slots; no chunk larger than a member.
	add("slots_full",
	    "modprobe brd rd_nr=28 rd_size=256 && volbind /dev/md4 $(for i in $(seq 0 27); do echo /dev/ram$i; "
	    "done)",
	    "", "/dev/ram27: not registered, /dev/md4 has no free member slot\n", 1);
	add("slots_full_start", "volstart -p1 /dev/md4 && cd /sys/block/md4/md && cat raid_disks degraded", "27\n0\n");
	add("slots_full_stop", "volhalt /dev/md4");
	add("chunk_beyond_members", "volbind -r -p0 -c 128k /dev/md5" + joined(small.nodes), "",
	    "/dev/md5: not started, its chunk is larger than its smallest member\n", 1);
	add("chunk_beyond_members_gone", gone(5, true));
	add("nothing_left", "grep ^md /proc/mdstat", "", "", 1);
}

// Members: mirror halves and parity members that fell out, across stops,
// power losses and boots. The record lives on the shared directory, so that
// it outlasts a guest killed without a stop, and the table names the
// components by links in /tmp/c. Each phase writes the mirror whole with
// other data while a half is out, so that a stale half trusted again would
// show.
constexpr uint64_t HALF = 4 * MiB, PARITY = 2 * MiB;
const std::string MIRROR_RECORD = "sed 's/@[0-9]*/@T/' /etc/volbind/state | grep '^md0'";
const std::string REBUILD = "/dev/md0: /tmp/c/b is out of date, rebuilding it\n";
// A rebuild slow enough to be cut short, and fast again.
const std::string SLOW = "echo 100 >/proc/sys/dev/raid/speed_limit_max",
		  FAST = "echo 200000 >/proc/sys/dev/raid/speed_limit_max";

// A replacement disk full of noise: nothing of it may be read back.
std::string noise()
{
	std::string bytes(4096, '\0');
	std::mt19937 random(7);
	for (char &c : bytes)
		c = static_cast<char>(random());
	return bytes;
}

// The components' links and the record's directory on the share.
std::string members_links(const Boot &b)
{
	return "mkdir -p /tmp/c /share/record && ln -sfn /share/record /etc/volbind" + component_links(b);
}

// The kernel fails the mirror's second half.
std::string fail_half(const Boot &b)
{
	return "echo faulty >/sys/block/md0/md/dev-" + kernel_name(b.node(1)) + "/state";
}

// Writes array n whole, 4 MiB, with the pattern from MiB from on.
std::string write_array(int n, int from)
{
	return "dd if=/share/pattern of=/dev/md" + std::to_string(n) + " bs=1M skip=" + std::to_string(from) +
	       " count=4 2>/dev/null && sync";
}

// Whether array n holds the pattern from MiB from on.
std::string reads_back(int n, int from)
{
	return "dd if=/share/pattern bs=1M skip=" + std::to_string(from) + " count=4 2>/dev/null | cmp - /dev/md" +
	       std::to_string(n);
}

// Whether the mirror's halves are the same and hold what was written last:
// "" or what differs.
std::string check_halves(const Array &mirror)
{
	const std::string a = testbed::read_file(mirror.images[0]), b = testbed::read_file(mirror.images[1]);
	if (a.size() != HALF)
		return "the first half holds " + std::to_string(a.size()) + " bytes";
	if (a != b)
		return "the mirror's halves differ";
	if (a.compare(0, HALF, pattern(), 0, HALF) != 0)
		return "the mirror lost what was written";
	return "";
}

void members_first_boot(Boot &b)
{
	const Array &racing = b.array("racing"), &racing_mirror = b.array("racing_mirror");
	const std::string spare = b.disks_of_cases[0], links = members_links(b), fail_b = fail_half(b);
	b.guest.put("volbind-boot", testbed::read_file(VOLBIND_BOOT));
	b.add_case("links", links);
	b.add_case("table", "{ voltab /dev/md0 raid1,4k,0 /tmp/c/a /tmp/c/b && voltab /dev/md1 raid5,8k,0 "
			    "/tmp/c/c /tmp/c/d /tmp/c/e && voltab /dev/md2 raid0,8k,0 /tmp/c/f /tmp/c/g; } "
			    ">/share/mdtab && cp /share/mdtab /etc/mdtab");

	// The kernel fails a half; what is written then reaches the other.
	b.add_case("mirror_start", "volbind -r /dev/md0 && " + write_array(0, 0));
	b.add_case("mirror_fail", fail_b + " && " + write_array(0, 4));
	b.add_case("mirror_stop", "volhalt /dev/md0 && " + MIRROR_RECORD, "md0 clean 8192,8192 /tmp/c/b=failed@T\n");
	b.add_case("mirror_rebuilt", "volbind -r /dev/md0 && " + wait_idle(0) + " && " + reads_back(0, 4), "", REBUILD);
	b.add_case("mirror_stop_rebuilt", "volhalt /dev/md0 && " + MIRROR_RECORD, "md0 clean 8192,8192\n");

	// The same through the boot helper.
	b.add_case("boot_start", "sh /share/volbind-boot assemble 0");
	b.add_case("boot_fail", fail_b + " && " + write_array(0, 8));
	b.add_case("boot_stop", "sh /share/volbind-boot stop");
	b.add_case("boot_rebuilt",
		   "sh /share/volbind-boot assemble 0 && " + wait_idle(0) + " && " + reads_back(0, 8) +
			   " && volhalt /dev/md1 && volhalt /dev/md2",
		   "", REBUILD);

	// A REBUILD cut short by a stop begins again.
	b.add_case("slow_fail", fail_b + " && volhalt /dev/md0");
	b.add_case("slow_start", SLOW + " && volbind -r /dev/md0", "", REBUILD);
	b.add_case("slow_cut", "volhalt /dev/md0 && " + MIRROR_RECORD, "md0 clean 8192,8192 /tmp/c/b=rebuilding@T\n");
	b.add_case("slow_again",
		   FAST + " && volbind -r /dev/md0 && " + wait_idle(0) + " && " + reads_back(0, 8) +
			   " && volhalt /dev/md0",
		   "", REBUILD);

	// One half gone: degraded only when asked, its data readable, and
	// the half back later is stale.
	b.add_case("gone", "rm /tmp/c/b && volbind -r /dev/md0", "", "/tmp/c/b: No such file or directory\n", 1);
	b.add_case("gone_degraded", "volbind -r -d /dev/md0 && " + reads_back(0, 8), "",
		   "/dev/md0: started degraded, /tmp/c/b is missing\n");
	b.add_case("gone_write", write_array(0, 0) + " && volhalt /dev/md0 && " + MIRROR_RECORD,
		   "md0 clean 8192,8192 /tmp/c/b=missing@T\n");
	b.add_case("back_stale",
		   "ln -s " + b.node(1) + " /tmp/c/b && volbind -r /dev/md0 && " + wait_idle(0) + " && " +
			   reads_back(0, 0),
		   "", REBUILD);

	// A half taken out, then given back from the table while the mirror runs.
	b.add_case("out_running", "volhalt /dev/md0 /tmp/c/b", "",
		   "/dev/md0: /tmp/c/b taken out, marked out of date\n");
	b.add_case("back_running", "volbind -r /dev/md0 && " + wait_idle(0) + " && " + reads_back(0, 0), "",
		   "/dev/md0: rebuilding /tmp/c/b in slot 1\n");

	// A half taken out by hand, replaced by a disk full of noise.
	b.add_case("take_out", "volhalt /dev/md0 /tmp/c/b", "", "/dev/md0: /tmp/c/b taken out, marked out of date\n");
	b.add_case("replace", "volbind /dev/md0 " + spare + " && " + wait_idle(0) + " && " + reads_back(0, 0), "",
		   "/dev/md0: rebuilding " + spare +
			   " in slot 1\n/dev/md0: /etc/mdtab names /tmp/c/b in slot 1; the line for the new "
			   "member: voltab /dev/md0 raid1,4k,0 /tmp/c/a " +
			   spare + "\n");
	b.add_case("replaced_equal", "cmp " + b.node(0) + " " + spare + " && volhalt /dev/md0");

	// raid5 stopped clean starts degraded; raid0 never does.
	b.add_case("parity_start", "volbind -r /dev/md1 && " + wait_idle(1) + " && " + write_array(1, 0));
	b.add_case("parity_stop", "volhalt /dev/md1 && grep '^md1' /etc/volbind/state", "md1 clean 4096,4096,4096\n");
	b.add_case("parity_gone", "rm /tmp/c/e && volbind -r -d /dev/md1 && " + reads_back(1, 0), "",
		   "/dev/md1: started degraded, /tmp/c/e is missing\n");
	b.add_case("stripes_gone", "rm /tmp/c/g && volbind -r -d /dev/md2", "",
		   "/dev/md2: not started, raid0 does not start with a member missing\n", 1);
	b.add_case("stripes_left", gone(2, true));
	// Runs at the same time take the array in turn: each one succeeds, and
	// the array runs as listed.
	b.add_case("racing_table", "voltab /dev/md3 raid0,8k,0" + joined(racing.nodes) + " >>/etc/mdtab");
	b.add_case("racing",
		   "f=0; for i in $(seq 20); do p=; for j in 1 2 3; do volbind -r /dev/md3 & p=\"$p $!\"; done; "
		   "for q in $p; do wait $q || f=$((f + 1)); done; grep -qF 'md3 : active raid0 " +
			   member(racing.nodes[1], 1) + " " + member(racing.nodes[0], 0) +
			   "' /proc/mdstat || f=$((f + 1)); volhalt /dev/md3 || f=$((f + 1)); " + gone(3, true) +
			   " || f=$((f + 1)); done; echo $f",
		   "0\n");
	// Two runs over a table of two arrays at the same time: both succeed.
	const std::string both = "md3 : active raid0 " + member(racing.nodes[1], 1) + " " + member(racing.nodes[0], 0) +
				 "\nmd4 : active raid1 " + member(racing_mirror.nodes[1], 1) + " " +
				 member(racing_mirror.nodes[0], 0);
	b.add_case("racing_all",
		   "cp /etc/mdtab /tmp/mdtab.all && { grep '^/dev/md3 ' /tmp/mdtab.all && voltab /dev/md4 "
		   "raid1,8k,0" +
			   joined(racing_mirror.nodes) +
			   "; } >/etc/mdtab && f=0; for i in $(seq 10); do volbind -a -r & p=$!; volbind -a -r || "
			   "f=$((f + 1)); wait $p || f=$((f + 1)); [ \"$(grep '^md[34] ' /proc/mdstat | "
			   "sort)\" = '" +
			   both + "' ] || f=$((f + 1)); volhalt -a || f=$((f + 1)); " + gone(3, true) + " && " +
			   gone(4, true) + " || f=$((f + 1)); done; cp /tmp/mdtab.all /etc/mdtab; echo $f",
		   "0\n");
	// The power goes while the mirror rebuilds and the raid5 runs.
	b.add_case("power_cut", SLOW + " && volbind -r /dev/md0", "", REBUILD);
}

// After the power cut.
void members_second_boot(Boot &b)
{
	const std::string links = members_links(b);
	b.add_case("links_again", links + " && rm /tmp/c/e /tmp/c/g && cp /share/mdtab /etc/mdtab");
	b.add_case("power_rebuilt", "volbind -r /dev/md0 && " + wait_idle(0) + " && " + reads_back(0, 0), "", REBUILD);
	b.add_case("parity_dirty", "volbind -r -d /dev/md1", "",
		   "/dev/md1: not started degraded, it was not stopped clean (-D starts it all the same)\n", 1);
	b.add_case("parity_forced", "volbind -r -D /dev/md1 && " + reads_back(1, 0), "",
		   "/dev/md1: started degraded, /tmp/c/e is missing\n");
	b.add_case("stop_all", "volhalt /dev/md0 && volhalt /dev/md1");
}

void members_third_boot(Boot &b)
{
	// What the second boot left: the halves the same, with what was written
	// last.
	b.found["halves"] = check_halves(b.array("mirror"));
	// 64 KiB of the second half made to differ on the host, where the
	// array cannot see it: the kernel's check counts them.
	{
		std::fstream image(b.array("mirror").images[1], std::ios::in | std::ios::out | std::ios::binary);
		image.seekp(1 * MiB);
		image << std::string(64 * KiB, '\x55');
	}
	b.add_case("links_check", members_links(b) + " && cp /share/mdtab /etc/mdtab");
	b.add_case("mismatch", "volbind -r /dev/md0 && voltab -c /dev/md0", "", "/dev/md0: 128 mismatched sectors\n",
		   1);
	b.add_case("repaired",
		   "echo repair >/sys/block/md0/md/sync_action && sleep 0.1 && " + wait_idle(0) +
			   " && voltab -c /dev/md0 && volhalt /dev/md0",
		   "/dev/md0: 0 mismatched sectors\n");
}

// StatusView: voltab -s and -c on the real driver. The lines of arrays that
// are stopped, resynchronise, run degraded, rebuild and run, and of one the
// table does not list; checks refused while an array is busy or degraded,
// a check that finds the halves of a mirror equal, and one that finds what
// was written to one half behind the array's back.
// Waits until array n shows how far its resynchronisation or rebuild is.
std::string progress(int n)
{
	return "while ! grep -q / /sys/block/md" + std::to_string(n) + "/md/sync_completed; do sleep 0.05; done";
}

void status_view_boot(Boot &b)
{
	const std::string spare = b.disks_of_cases[0], other = b.disks_of_cases[1], another = b.disks_of_cases[2];
	const std::string links = "mkdir -p /tmp/c" + component_links(b);
	// A resynchronisation or rebuild slow enough to be seen, then fast.
	const std::string slow = "echo 1 >/proc/sys/dev/raid/speed_limit_min && echo 100 "
				 ">/proc/sys/dev/raid/speed_limit_max",
			  fast = "echo 200000 >/proc/sys/dev/raid/speed_limit_max";
	// voltab -s and its status, its percentages as N.
	const std::string view = "voltab -s >/tmp/view; s=$?; sed 's/([0-9]*%)/(N%)/' /tmp/view; exit $s";
	const std::string all_run = "/dev/md0: runs\n/dev/md1: runs\n/dev/md2: runs\n";
	b.add_case("links", links);
	b.add_case("table", "{ voltab /dev/md0 raid1,4k,0 /tmp/c/a /tmp/c/b && voltab /dev/md1 raid5,8k,0 "
			    "/tmp/c/c /tmp/c/d /tmp/c/e && voltab /dev/md2 raid0,8k,0 /tmp/c/f /tmp/c/g; } "
			    ">/etc/mdtab");
	b.add_case("none_runs", view, "/dev/md0: stopped\n/dev/md1: stopped\n/dev/md2: stopped\n", "", 3);
	b.add_case("start", "modprobe md_mod && " + slow + " && volbind -a -r && " + progress(1));
	b.add_case("resyncing", view, "/dev/md0: runs\n/dev/md1: resyncs (N%)\n/dev/md2: runs\n", "", 1);
	b.add_case("busy", "voltab -c /dev/md1 /dev/md2", "",
		   "/dev/md1: not checked, it resyncs\n/dev/md2: not checked, it is raid0, not raid1 or raid5\n", 2);
	b.add_case("resynced", fast + " && " + wait_idle(1) + " && " + view, all_run);
	b.add_case("failed", "echo faulty >/sys/block/md0/md/dev-" + kernel_name(b.node(1)) + "/state && " + view,
		   "/dev/md0: runs degraded, /tmp/c/b failed\n/dev/md1: runs\n/dev/md2: runs\n", "", 1);
	b.add_case("degraded", "voltab -c /dev/md0", "", "/dev/md0: not checked, it runs degraded\n", 1);
	b.add_case(
		"rebuilding", slow + " && volbind /dev/md0 " + spare + " 2>/dev/null && " + progress(0) + " && " + view,
		"/dev/md0: rebuilds (N%), /tmp/c/b missing, " + spare + " rebuilding\n/dev/md1: runs\n/dev/md2: runs\n",
		"", 1);
	b.add_case("rebuilt", fast + " && " + wait_idle(0) + " && " + view,
		   "/dev/md0: runs, /tmp/c/b missing, " + spare +
			   " not in /etc/mdtab\n/dev/md1: runs\n/dev/md2: runs\n",
		   "", 1);
	b.add_case("new_line",
		   "{ voltab /dev/md0 raid1,4k,0 /tmp/c/a " + spare +
			   " && sed 1d /etc/mdtab; } >/tmp/mdtab && mv /tmp/mdtab /etc/mdtab && " + view,
		   all_run);
	b.add_case("check", "voltab -c", "/dev/md0: 0 mismatched sectors\n/dev/md1: 0 mismatched sectors\n");
	b.add_case("mismatch",
		   "dd if=/dev/urandom of=" + spare +
			   " bs=4k seek=64 count=10 oflag=direct conv=notrunc 2>/dev/null && voltab -c /dev/md0 "
			   "2>/tmp/err; s=$?; sed 's/: [0-9][0-9]* mismatched/: N mismatched/' /tmp/err >&2; "
			   "exit $s",
		   "", "/dev/md0: N mismatched sectors\n", 1);
	b.add_case("not_listed", "volbind -r -p1 /dev/md9 " + other + " " + another + " && " + view,
		   all_run + "md9: runs, not in /etc/mdtab\n");
	b.add_case("stopped", "volhalt /dev/md9 && volhalt /dev/md2 && " + view,
		   "/dev/md0: runs\n/dev/md1: runs\n/dev/md2: stopped\n", "", 1);
	b.add_case("stop", "volhalt /dev/md0 && volhalt /dev/md1");
}

// Every case of every boot gave its output, errors and status.
void every_case(const Boot &b)
{
	for (const Boot::Done &d : b.done) {
		ASSERT_TRUE(d.powered_off) << d.console;
		ASSERT_EQ(d.status, "0\n") << d.output;
		for (size_t i = 0; i < d.cases.size(); i++) {
			const GuestCase &c = d.cases[i];
			SCOPED_TRACE(c.name + ": " + c.command);
			EXPECT_EQ(d.gave[i].out, c.out);
			EXPECT_EQ(d.gave[i].err, c.err);
			EXPECT_EQ(d.gave[i].status, std::to_string(c.status) + "\n");
		}
	}
}

// Where the level of each array with one of the labels put its data.
std::string layouts_of(const Boot &b, const std::vector<std::string> &labels)
{
	std::vector<std::string> found;
	for (const std::string &label : labels)
		found.push_back(check_layout(b.array(label)));
	return findings(found);
}

// A disk for cases of their own: its size, and what it holds (repeated),
// or nothing.
struct Disk {
	uint64_t bytes;
	std::string fill = "";
};

// So many disks of each size, holding nothing.
std::vector<Disk> blank(std::initializer_list<std::pair<int, uint64_t>> counts)
{
	std::vector<Disk> disks;
	for (const auto &[count, bytes] : counts)
		disks.insert(disks.end(), static_cast<size_t>(count), Disk{bytes});
	return disks;
}

// A test of what a suite's boots left on the host: "" or what is wrong.
struct HostCheck {
	const char *test;
	std::string (*check)(const Boot &);
};

// A suite of tests over the boots of one guest: the arrays, whose disks
// come first, then further disks for cases of their own, then each boot,
// which adds its cases (after what the host does before it); every case
// of every boot is a test, and so is each of the host's checks afterwards.
struct Suite {
	const char *name;
	std::vector<Array> arrays;
	std::vector<Disk> disks;
	std::vector<void (*)(Boot &)> boots;
	std::vector<HostCheck> checks;
};

const std::vector<Suite> &suites()
{
	static const std::vector<Suite> table = {
		{"Layouts",
		 {{"linear", 0, Level::linear, 8 * KiB, {1 * MiB + 12 * KiB, 2 * MiB + 4 * KiB, 1536 * KiB}},
		  {"raid0_equal", 1, Level::raid0, 4 * KiB, {2 * MiB, 2 * MiB, 2 * MiB}},
		  // The first zone ends after an odd number of chunks over three
		  // members, so in the second zone, of two, the layouts place chunks
		  // differently.
		  {"raid0_unequal", 2, Level::raid0, 16 * KiB, {1 * MiB + 16 * KiB, 3 * MiB + 8 * KiB, 2 * MiB}},
		  {"raid5_equal", 3, Level::raid5, 8 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}},
		  {"raid5_unequal", 4, Level::raid5, 64 * KiB, {2 * MiB, 2 * MiB + 32 * KiB, 3 * MiB}}},
		 {},
		 {layouts_boot},
		 {{"TheImagesHoldTheDataWhereTheLevelPutsIt",
		   [](const Boot &b) {
			   std::vector<std::string> found;
			   for (const Array &a : b.arrays)
				   found.push_back(check_array(b, a));
			   return findings(found);
		   }}}},
		{"Redundancy",
		 {{"raid1_equal", 0, Level::raid1, 4 * KiB, {2 * MiB, 2 * MiB}},
		  {"raid1_unequal", 1, Level::raid1, 64 * KiB, {1 * MiB + 4 * KiB, 1 * MiB, 2 * MiB}},
		  {"raid5_four", 2, Level::raid5, 32 * KiB, {1 * MiB, 1 * MiB + 32 * KiB, 2 * MiB, 1 * MiB}},
		  {"raid1_trusted",
		   3,
		   Level::raid1,
		   4 * KiB,
		   {1 * MiB, 1 * MiB},
		   {"first mirror\n", "second mirror\n"}},
		  {"raid5_junk",
		   4,
		   Level::raid5,
		   16 * KiB,
		   {1 * MiB, 1 * MiB, 1 * MiB},
		   {"junk one ", "other junk ", "third heap of junk "}}},
		 {},
		 {redundancy_boot},
		 {{"TheImagesHoldTheDataWhereTheLevelPutsIt",
		   [](const Boot &b) {
			   return layouts_of(b, {"raid1_equal", "raid1_unequal", "raid5_four"});
		   }},
		  {"Raid1StartsTrustingItsMembers",
		   [](const Boot &b) {
			   const Array &mirror = b.array("raid1_trusted");
			   const std::string first = testbed::read_file(mirror.images[0]),
					     second = testbed::read_file(mirror.images[1]);
			   return findings({first.substr(0, 26) == "first mirror\nfirst mirror\n"
						    ? ""
						    : "the first half changed",
					    second.substr(0, 28) == "second mirror\nsecond mirror\n" &&
							    second.find("first") == std::string::npos
						    ? ""
						    : "the second half changed"});
		   }},
		  {"Raid5StartsNotCleanAndRecomputesTheParity",
		   [](const Boot &b) { return check_parity(b.array("raid5_junk")); }}}},
		{"Commands", {}, blank({{9, 1 * MiB}, {2, 1024 * MiB}}), {commands_boot}, {}},
		{"Creation", {}, blank({{5, 1 * MiB}}), {creation_boot}, {}},
		{"Slots",
		 {{"striped", 1, Level::raid0, 8 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}},
		  {"refused", 2, Level::raid0, 4 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}, {"first ", "second ", "third "}},
		  {"mirror", 3, Level::raid1, 4 * KiB, {1 * MiB, 1 * MiB}},
		  {"small", 5, Level::raid0, 128 * KiB, {64 * KiB, 64 * KiB}, {"small one ", "small two "}}},
		 blank({{1, 1 * MiB}}),
		 {slots_boot},
		 {{"TheFilledSlotPutsTheDataInPlace", [](const Boot &b) { return layouts_of(b, {"striped"}); }},
		  {"RefusedStartsLeaveTheComponentsAsTheyWere",
		   [](const Boot &b) {
			   return findings({check_untouched(b.array("refused")), check_untouched(b.array("small"))});
		   }}}},
		{"Members",
		 {{"mirror", 0, Level::raid1, 4 * KiB, {HALF, HALF}},
		  {"parity", 1, Level::raid5, 8 * KiB, {PARITY, PARITY, PARITY}},
		  {"stripes", 2, Level::raid0, 8 * KiB, {1 * MiB, 1 * MiB}},
		  {"racing", 3, Level::raid0, 8 * KiB, {1 * MiB, 1 * MiB}},
		  {"racing_mirror", 4, Level::raid1, 8 * KiB, {1 * MiB, 1 * MiB}}},
		 {{HALF, noise()}},
		 {members_first_boot, members_second_boot, members_third_boot},
		 // The check's repair made them equal again.
		 {{"TheHalvesAreEqualAndHoldWhatWasWrittenLast",
		   [](const Boot &b) {
			   return findings({b.found.at("halves"), check_halves(b.array("mirror"))});
		   }}}},
		{"StatusView",
		 {{"mirror", 0, Level::raid1, 4 * KiB, {2 * MiB, 2 * MiB}},
		  {"parity", 1, Level::raid5, 8 * KiB, {1 * MiB, 1 * MiB, 1 * MiB}},
		  {"stripes", 2, Level::raid0, 8 * KiB, {1 * MiB, 1 * MiB}}},
		 blank({{1, 2 * MiB}, {2, 1 * MiB}}),
		 {status_view_boot},
		 {}},
	};
	return table;
}

// The fixture of every suite of the table: once for the suite, a guest with
// the suite's arrays and disks, booted once for each of its boots; each
// test then looks at what the boots left. Every test skips where no guest
// can run.
class GuestSuite : public testing::Test {
      public:
	explicit GuestSuite(std::function<void(const Boot &)> test) : test_(std::move(test)) {}
	static void SetUpTestSuite()
	{
		if (!testbed::guest_unavailable().empty())
			return;
		const std::string name = testing::UnitTest::GetInstance()->current_test_suite()->name();
		const Suite &suite =
			*std::find_if(suites().begin(), suites().end(), [&](const Suite &s) { return name == s.name; });
		boot = std::make_unique<Boot>();
		for (const Array &a : suite.arrays)
			boot->add(a);
		for (const Disk &d : suite.disks)
			boot->disks_of_cases.push_back(boot->add_disk(d.bytes, d.fill));
		for (void (*cases)(Boot &) : suite.boots) {
			cases(*boot);
			boot->run();
		}
	}
	static void TearDownTestSuite() { boot.reset(); }

      protected:
	void SetUp() override
	{
		if (std::string why = testbed::guest_unavailable(); !why.empty())
			GTEST_SKIP() << why;
	}
	void TestBody() override { test_(*boot); }

      private:
	static inline std::unique_ptr<Boot> boot;
	std::function<void(const Boot &)> test_;
};

// The tests of the table, suite by suite: every case, then the host's checks.
const bool registered = [] {
	for (const Suite &s : suites()) {
		testing::RegisterTest(s.name, "EveryCaseGivesItsOutputAndStatus", nullptr, nullptr, __FILE__, __LINE__,
				      []() -> GuestSuite * { return new GuestSuite(every_case); });
		for (const HostCheck &c : s.checks)
			testing::RegisterTest(s.name, c.test, nullptr, nullptr, __FILE__, __LINE__,
					      [check = c.check]() -> GuestSuite * {
						      return new GuestSuite(
							      [check](const Boot &b) { EXPECT_EQ(check(b), ""); });
					      });
	}
	return true;
}();

// A guest that runs past its limit is killed with every process it made.
TEST(GuestLimit, KilledGuestLeavesNoProcess)
{
	if (std::string why = testbed::guest_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	testbed::Guest guest;
	guest.put("run", "for i in 1 2 3 4; do sh -c 'while :; do :; done' & done\nsleep 1000\n");
	ASSERT_FALSE(guest.boot_image(guest.initrd(), {"guesttimeout=1000"}, 6));
	std::vector<std::string> left;
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string cmdline = testbed::read_file(entry.path().string() + "/cmdline");
		if (cmdline.find(guest.share()) != std::string::npos)
			left.push_back(entry.path().filename().string());
	}
	EXPECT_TRUE(left.empty()) << left.size() << " processes of the guest are left, " << left[0];
}

} // namespace
