// SPDX-License-Identifier: GPL-2.0-or-later
// The end-to-end fixture: a fresh driver stand-in, three loop-device
// components and a few odd nodes per test, and cases written with
// placeholders for the paths and device numbers that differ between runs.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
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

struct Bed {
	Bed();
	// Replaces {md0}..{md7} (array devices), {c1}..{c3} (components of 2048,
	// 4096 and 8192 sectors), {c1.dev}..{c3.dev} (their device numbers as the
	// record shows them), {floppy} (a block node 2:0), {file} (a regular
	// file), {fifo} (a FIFO nobody writes), {missing} (a path that does not
	// exist) and {dir} (a directory of the test's own), {mnt} (the
	// stand-in's mount point) and {sum WORD NAME...} (the checksum of the
	// components named without braces and the personality word given in
	// hexadecimal).
	std::string expand(std::string text) const;
	// Runs the tool, or voltab when argv[0] is "voltab", unless how names
	// another program.
	testbed::Result run(const std::vector<std::string> &argv, testbed::Run how = {}) const;
	// The same with this text as /etc/mdtab.
	testbed::Result run_with_table(const std::vector<std::string> &argv, const std::string &mdtab) const;

	testbed::Driver driver;
	testbed::LoopDevice c1{2048}, c2{4096}, c3{8192};
	testbed::TempDir temp{"voltest-e2e"}; // removed with the bed
	const std::string dir = temp.path();
};

class E2E : public testing::Test {
      protected:
	void SetUp() override;
	// Runs a case and checks its output, status and the requests the driver got.
	void check(const Case &c);

	std::unique_ptr<Bed> bed;
};

// Each test file derives its own fixture from this one for its table of cases.
class E2ECases : public E2E, public testing::WithParamInterface<Case> {};
