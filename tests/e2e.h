// SPDX-License-Identifier: GPL-2.0-or-later
// The fixture of the case tables: a fresh md driver, three components and
// a few odd nodes per test, and cases written with placeholders for the
// paths and device numbers that differ between runs. The driver is the
// model in process, or the stand-in end to end (Bed).
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "driver.h"
#include "loopdev.h"
#include "runner.h"
#include "tablesum.h"

// A request the stand-in refuses once, with this error.
struct Injection {
	int array;
	const char *request; // register, start or stop
	int err;
};

// One run of the tool or voltab and everything it must produce; what a
// case leaves out it expects empty, and status 0. Texts may hold the
// placeholders Bed::expand knows.
struct Case {
	std::string name;
	std::vector<std::string> argv;
	std::string out = "";
	std::string err = "";
	int status = 0;
	std::string requests = "";                        // the stand-in's whole record after the run
	std::vector<Injection> inject = {};               // made just before the run
	std::vector<std::vector<std::string>> setup = {}; // runs made first, each must succeed
	std::optional<std::string> mdtab = {};            // /etc/mdtab for the set-up runs and the run
};

// What the tool prints on standard error for a bad command line, and on
// standard output for -V, after the name it was called by.
inline std::string usage(const std::string &name)
{
	return "usage :\t" + name + " [adDrivVpcf] [md-device] ...\n";
}

inline std::string version_line(const std::string &name)
{
	return name + " " VOLBIND_VERSION_TEXT "\n";
}

inline std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

inline void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// Where a bed runs the tool: in process, the commands' functions in a child
// against the model of the md driver (md_model.h), as any user; or end to
// end, the built programs on the driver stand-in, loop devices and a
// private /etc, as root. VOLBIND_BED=e2e makes end to end the default, and
// so does VOLBIND_MEMCHECK, which runs the programs under valgrind.
enum class BedKind { in_process, end_to_end };
BedKind default_bed_kind();
// Why a bed of the kind cannot be made here, or "" when it can.
std::string bed_unavailable(BedKind kind);

// A component: a loop device end to end, a node of the model's own /dev
// in process (/dev/c1, which the host's /dev need not have).
class Component {
      public:
	Component(BedKind kind, const std::string &path, unsigned minor, uint64_t sectors);
	const std::string &path() const { return path_; }
	// The device number as the tool sends it: the low 32 bits of st_rdev.
	uint32_t devno() const { return devno_; }
	uint64_t sectors() const { return sectors_; }
	// The device goes; path() then names no device that has a size.
	void detach();

      private:
	std::unique_ptr<testbed::LoopDevice> loop_;
	std::string path_;
	uint32_t devno_;
	uint64_t sectors_;
};

// The md driver as the cases see it: the stand-in end to end, the model in
// process, with the legacy requests answered and md0..md7 as its arrays.
class BedDriver {
      public:
	BedDriver(BedKind kind, const std::string &dir);
	std::string array(int n) const; // "<mount point>/md<n>"
	std::string mount_point() const;
	// The record of every request, as the stand-in writes it.
	std::string requests() const;
	// Arms "the next <request> (register, start, stop) on md<array> fails
	// with err".
	void fail_next(int array, std::string_view request, int err);
	// End to end only: the stand-in answers that many requests, then ends
	// without answering; waits until it has ended and its mount is gone.
	void vanish_after(unsigned long answered);
	bool wait_vanished(std::chrono::milliseconds limit = std::chrono::seconds(5));

      private:
	std::unique_ptr<testbed::Driver> stand_;
	std::string nodes_; // in process: the directory of the arrays' nodes
};

struct Bed {
	explicit Bed(BedKind kind = default_bed_kind());
	// Replaces {md0}..{md7} (array devices), {c1}..{c3} (components of 2048,
	// 4096 and 8192 sectors), {c1.dev}..{c3.dev} (their device numbers as the
	// record shows them), {floppy} (a block node 2:0), {file} (a regular
	// file), {fifo} (a FIFO nobody writes), {missing} (a path that does not
	// exist) and {dir} (a directory of the test's own), {mnt} (the
	// directory of the array devices), {mdtab} (the path of the table) and
	// {sum WORD NAME...} (the checksum of the components named without
	// braces and the personality word given in hexadecimal).
	std::string expand(std::string text) const;
	// Runs the tool, or voltab when argv[0] is "voltab"; end to end, how
	// may name another program.
	testbed::Result run(const std::vector<std::string> &argv, testbed::Run how = {}) const;
	// The same with this text as the table.
	testbed::Result run_with_table(const std::vector<std::string> &argv, const std::string &mdtab) const;
	// A component of its own of that many sectors.
	std::unique_ptr<Component> component(uint64_t sectors);
	// Makes path a block node of the device dev with the permission bits:
	// a node the model knows in process, where the device number of no
	// component is a device that is not there.
	void make_node(const std::string &path, dev_t dev, mode_t mode = 0600) const;
	// A table line whose checksum matches the components as they are now,
	// as testbed::table_line makes it of live devices.
	std::string table_line(const std::string &array, const std::string &options, uint32_t word,
			       const std::vector<std::string> &components) const;
	// The table's path: /etc/mdtab of a private /etc end to end, a file of
	// the bed's in process.
	std::string table() const;

	const BedKind kind;
	testbed::TempDir temp{"voltest-e2e"}; // removed with the bed
	const std::string dir = temp.path();
	BedDriver driver{kind, dir};
	Component c1, c2, c3;

      private:
	unsigned next_minor_ = 4;
};

class E2E : public testing::Test {
      protected:
	// The kind of bed the test runs on.
	virtual BedKind kind() const { return default_bed_kind(); }
	void SetUp() override;
	// Runs a case and checks its output, status and the requests the driver got.
	void check(const Case &c);

	std::unique_ptr<Bed> bed;
};

// Each test file derives its own fixture from this one for its table of cases.
class E2ECases : public E2E, public testing::WithParamInterface<Case> {};

// Tests of what only the built programs on the stand-in show: a driver
// that goes away, the installed package.
class EndToEnd : public E2E {
      protected:
	BedKind kind() const override { return BedKind::end_to_end; }
};
class EndToEndCases : public EndToEnd, public testing::WithParamInterface<Case> {};
