// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
}

} // namespace

Bed::Bed()
{
	mknod((dir + "/floppy").c_str(), S_IFBLK | 0600, makedev(2, 0));
	std::ofstream(dir + "/file") << "not a device\n";
	mkfifo((dir + "/fifo").c_str(), 0600);
}

std::string Bed::expand(std::string text) const
{
	// {sum WORD NAME...}: the checksum of the named components and the word.
	for (size_t at = text.find("{sum "); at != std::string::npos; at = text.find("{sum ", at)) {
		size_t end = text.find('}', at);
		std::istringstream fields(text.substr(at + 5, end - at - 5));
		std::string word, name;
		std::vector<std::string> components;
		fields >> word;
		while (fields >> name)
			components.push_back(expand("{" + name + "}"));
		char sum[16];
		snprintf(sum, sizeof sum, "%08x",
			 testbed::entry_checksum(components, static_cast<uint32_t>(std::stoul(word, nullptr, 16))));
		text.replace(at, end + 1 - at, sum);
	}
	for (int n = 0; n < 8; n++)
		replace_all(text, "{md" + std::to_string(n) + "}", driver.array(n));
	const testbed::LoopDevice *components[] = {&c1, &c2, &c3};
	for (int n = 0; n < 3; n++) {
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
	return text;
}

testbed::Result Bed::run(const std::vector<std::string> &argv, testbed::Run how) const
{
	std::vector<std::string> args;
	for (const std::string &arg : argv)
		args.push_back(expand(arg));
	if (how.mdtab)
		how.mdtab = expand(*how.mdtab);
	if (how.program.empty() && !args.empty() && args[0] == "voltab")
		how.program = testbed::voltab_path();
	return testbed::run_tool(args, how);
}

testbed::Result Bed::run_with_table(const std::vector<std::string> &argv, const std::string &mdtab) const
{
	testbed::Run how;
	how.mdtab = mdtab;
	return run(argv, how);
}

void E2E::SetUp()
{
	for (const std::string &why :
	     {testbed::driver_unavailable(), testbed::loop_unavailable(), testbed::namespace_unavailable()})
		if (!why.empty())
			GTEST_SKIP() << why;
	bed = std::make_unique<Bed>();
}

void E2E::check(const Case &c)
{
	testbed::Run how;
	how.mdtab = c.mdtab;
	for (const std::vector<std::string> &argv : c.setup) {
		testbed::Result r = bed->run(argv, how);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	for (const Injection &i : c.inject)
		bed->driver.fail_next(i.array, i.request, i.err);
	testbed::Result r = bed->run(c.argv, how);
	EXPECT_EQ(r.out, bed->expand(c.out));
	EXPECT_EQ(r.err, bed->expand(c.err));
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(bed->driver.requests(), bed->expand(c.requests));
}
