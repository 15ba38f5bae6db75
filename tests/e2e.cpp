// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "md_model.h"
#include "volbind.h"

namespace {

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
}

} // namespace

BedKind default_bed_kind()
{
	// Memcheck watches the built programs.
	if (testbed::env_or("VOLBIND_BED", "") == "e2e" || getenv("VOLBIND_MEMCHECK") != nullptr)
		return BedKind::end_to_end;
	return BedKind::in_process;
}

std::string bed_unavailable(BedKind kind)
{
	if (kind == BedKind::in_process)
		return "";
	// The list is built before the loop starts, so all three probes run even when the first
	// already gives a reason; the first reason that is not empty is returned.
	for (const std::string &why :
	     {testbed::driver_unavailable(), testbed::loop_unavailable(), testbed::namespace_unavailable()})
		if (!why.empty())
			return why;
	return "";
}

// End to end, path and minor go unused: the loop device brings its own path and number. In process
// the node is added to the model under the path given.
Component::Component(BedKind kind, const std::string &path, unsigned minor, uint64_t sectors)
    : path_(path), sectors_(sectors)
{
	if (kind == BedKind::end_to_end) {
		loop_ = std::make_unique<testbed::LoopDevice>(sectors);
		path_ = loop_->path();
		devno_ = loop_->devno();
	} else {
		devno_ = static_cast<uint32_t>(model::add_device(path, minor, sectors));
	}
}

void Component::detach()
{
	// loop_ is set only end to end, so it also tells which kind of component this is.
	if (loop_)
		loop_->detach();
	else
		model::detach(path_);
}

BedDriver::BedDriver(BedKind kind, const std::string &dir)
{
	if (kind == BedKind::end_to_end) {
		stand_ = std::make_unique<testbed::Driver>();
		return;
	}
	// The model is state shared by the whole process, so it is reset before anything is added. Bed
	// declares its driver ahead of c1 to c3 for the same reason: their constructors add devices to
	// the model.
	model::reset();
	model::driver().answers_legacy = true;
	// array() builds its paths from nodes_, so this must be set before the loop below calls it.
	nodes_ = dir + "/mnt";
	if (mkdir(nodes_.c_str(), 0755) != 0)
		throw testbed::failure("mkdir " + nodes_);
	for (unsigned n = 0; n < 8; n++)
		model::add_legacy_array(array(static_cast<int>(n)), n);
}

std::string BedDriver::array(int n) const
{
	return stand_ ? stand_->array(n) : nodes_ + "/md" + std::to_string(n);
}

std::string BedDriver::mount_point() const
{
	return stand_ ? stand_->mount_point() : nodes_;
}

std::string BedDriver::requests() const
{
	return stand_ ? stand_->requests() : model::driver().record;
}

void BedDriver::fail_next(int array, std::string_view request, int err)
{
	model::Legacy kind;
	if (stand_)
		stand_->fail_next(array, request, err);
	else if (model::legacy_kind(std::string(request), &kind))
		model::fail_next(static_cast<unsigned>(array), kind, err);
	else
		throw std::invalid_argument("no request " + std::string(request));
}

void BedDriver::vanish_after(unsigned long answered)
{
	if (!stand_)
		throw std::logic_error("only the stand-in vanishes");
	stand_->vanish_after(answered);
}

// In process this returns false at once, without waiting.
bool BedDriver::wait_vanished(std::chrono::milliseconds limit)
{
	return stand_ && stand_->wait_vanished(limit);
}

// Members are initialised in the order the class declares them, so dir and the driver are ready
// before the components and the nodes made here.
Bed::Bed(BedKind kind)
    : kind(kind), c1(kind, "/dev/c1", 1, 2048), c2(kind, "/dev/c2", 2, 4096), c3(kind, "/dev/c3", 3, 8192)
{
	make_node(dir + "/floppy", makedev(2, 0));
	std::ofstream(dir + "/file") << "not a device\n";
	mkfifo((dir + "/fifo").c_str(), 0600);
}

std::unique_ptr<Component> Bed::component(uint64_t sectors)
{
	// c1 to c3 hold minors 1 to 3, so the first extra component in process is /dev/c4 with minor
	// 4.
	unsigned minor = next_minor_++;
	return std::make_unique<Component>(kind, "/dev/c" + std::to_string(minor), minor, sectors);
}

void Bed::make_node(const std::string &path, dev_t dev, mode_t mode) const
{
	if (kind == BedKind::end_to_end) {
		if (mknod(path.c_str(), S_IFBLK | mode, dev) != 0)
			throw testbed::failure("mknod " + path);
	} else {
		model::add_block_node(path, dev);
	}
	// mknod applies the umask to the mode: 0444 under a umask of 077 would leave 0400. Setting the
	// bits again makes them exact.
	if (chmod(path.c_str(), mode) != 0)
		throw testbed::failure("chmod " + path);
}

std::string Bed::table_line(const std::string &array, const std::string &options, uint32_t word,
			    const std::vector<std::string> &components) const
{
	if (kind == BedKind::end_to_end)
		return testbed::table_line(array, options, word, components);
	std::vector<std::pair<uint64_t, std::string>> sized;
	for (const std::string &path : components)
		sized.push_back({md_device_sectors(md_device_of(path.c_str())), path});
	return testbed::table_line(array, options, word, sized);
}

std::string Bed::table() const
{
	return kind == BedKind::end_to_end ? "/etc/mdtab" : dir + "/mdtab";
}

std::string Bed::expand(std::string text) const
{
	// {sum WORD NAME...}: the checksum of the named components and the word.
	for (size_t at = text.find("{sum "); at != std::string::npos; at = text.find("{sum ", at)) {
		// For "{sum 00010000 c3}" the closing brace is at offset 16, so the 11 characters from
		// offset 5 are "00010000 c3", and all 17 are replaced by eight hexadecimal digits.
		size_t end = text.find('}', at);
		std::istringstream fields(text.substr(at + 5, end - at - 5));
		std::string word, name;
		std::vector<std::pair<uint64_t, std::string>> components;
		fields >> word;
		while (fields >> name) {
			const Component *c = name == "c1" ? &c1 : name == "c2" ? &c2 : &c3;
			components.push_back({c->sectors(), c->path()});
		}
		char sum[16];
		snprintf(sum, sizeof sum, "%08x",
			 testbed::checksum(components, static_cast<uint32_t>(std::stoul(word, nullptr, 16))));
		text.replace(at, end + 1 - at, sum);
	}
	for (int n = 0; n < 8; n++)
		replace_all(text, "{md" + std::to_string(n) + "}", driver.array(n));
	const Component *components[] = {&c1, &c2, &c3};
	for (int n = 0; n < 3; n++) {
		// The closing brace is part of each pattern, so "{c1}" cannot match inside "{c1.dev}" and
		// their order does not matter.
		std::string c = "{c" + std::to_string(n + 1);
		replace_all(text, c + "}", components[n]->path());
		replace_all(text, c + ".dev}", testbed::hex(components[n]->devno()));
	}
	replace_all(text, "{floppy}", dir + "/floppy");
	replace_all(text, "{file}", dir + "/file");
	replace_all(text, "{fifo}", dir + "/fifo");
	replace_all(text, "{missing}", dir + "/missing");
	replace_all(text, "{dir}", dir);
	replace_all(text, "{mnt}", driver.mount_point());
	replace_all(text, "{mdtab}", table());
	return text;
}

testbed::Result Bed::run(const std::vector<std::string> &argv, testbed::Run how) const
{
	std::vector<std::string> args;
	for (const std::string &arg : argv)
		args.push_back(expand(arg));
	// how is a copy, so the caller's table text keeps its placeholders and can serve several runs.
	if (how.mdtab)
		how.mdtab = expand(*how.mdtab);
	const bool voltab = !args.empty() && args[0] == "voltab";
	if (kind == BedKind::end_to_end) {
		if (how.program.empty() && voltab)
			how.program = testbed::voltab_path();
		return testbed::run_tool(args, how);
	}
	how.table_at = table();
	// An ordinary user is another user than root already.
	if (geteuid() != 0)
		how.uid = 0;
	const std::string table_path = table(), state = dir + "/state";
	return testbed::run_in_child(
		[&] {
			// The commands take an argv as main does: writable strings owned by args, then a null
			// pointer that argc does not count.
			std::vector<char *> vector;
			for (std::string &arg : args)
				vector.push_back(arg.data());
			vector.push_back(nullptr);
			record_path = state.c_str();
			int argc = static_cast<int>(args.size());
			return voltab ? voltab_command(argc, vector.data(), table_path.c_str())
				      : volbind_command(argc, vector.data(), table_path.c_str());
		},
		how);
}

testbed::Result Bed::run_with_table(const std::vector<std::string> &argv, const std::string &mdtab) const
{
	testbed::Run how;
	how.mdtab = mdtab;
	return run(argv, how);
}

void E2E::SetUp()
{
	// A skip returns from here with bed still null; googletest then does not run the test body.
	if (std::string why = bed_unavailable(kind()); !why.empty())
		GTEST_SKIP() << why;
	bed = std::make_unique<Bed>(kind());
}

void E2E::check(const Case &c)
{
	testbed::Run how;
	how.mdtab = c.mdtab;
	for (const std::vector<std::string> &argv : c.setup) {
		testbed::Result r = bed->run(argv, how);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// Armed only after the set-up runs, since a refusal fires once and a set-up run could use it
	// up.
	for (const Injection &i : c.inject)
		bed->driver.fail_next(i.array, i.request, i.err);
	testbed::Result r = bed->run(c.argv, how);
	EXPECT_EQ(r.out, bed->expand(c.out));
	EXPECT_EQ(r.err, bed->expand(c.err));
	EXPECT_EQ(r.status, c.status);
	// The record covers the set-up runs too: a case that only stops an array after a set-up with
	// -r expects the register and start lines before its own stop.
	EXPECT_EQ(bed->driver.requests(), bed->expand(c.requests));
}
