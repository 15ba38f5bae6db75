// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package: what it holds, what it depends on, what its
// maintainer scripts do, that its unpacked executables run on the test bed,
// that its initramfs hook and boot scripts assemble the table's arrays, and
// what the commands of its unit do.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>

#include "boot_common.h"
#include "e2e.h"

namespace fs = std::filesystem;

namespace {

using boot::output_of;

class Package : public E2E {
      protected:
	void SetUp() override
	{
		E2E::SetUp();
		if (IsSkipped())
			return;
		std::string no_package;
		deb = boot::package(&no_package);
		ASSERT_FALSE(deb.empty()) << no_package;
		root = bed->dir + "/root";
		ASSERT_EQ(system(("dpkg-deb -x '" + deb.string() + "' '" + root + "'").c_str()), 0);
	}

	fs::path deb;
	std::string root;
};

// The files of tests/installed-files, sorted, one a line as find lists
// them: a link followed by its target.
std::string installed_files()
{
	std::ifstream list(INSTALLED_FILES);
	std::vector<std::string> files;
	for (std::string line; std::getline(list, line);)
		if (!line.starts_with('#'))
			files.push_back(line);
	std::sort(files.begin(), files.end());
	std::string text;
	for (const std::string &file : files)
		text += file + "\n";
	return text;
}

TEST_F(Package, HoldsTheToolItsLinksPagesAndSystemFiles)
{
	EXPECT_EQ(output_of("cd '" + root + "' && find . ! -type d -printf '%P %l\\n' | sed 's/ $//' | LC_ALL=C sort"),
		  installed_files());
	EXPECT_EQ(output_of("dpkg-deb -f '" + deb.string() + "' Package Version Section"),
		  "Package: volbind\nVersion: " VOLBIND_VERSION "\nSection: admin\n");
	std::string depends = output_of("dpkg-deb -f '" + deb.string() + "' Depends");
#ifdef VOLBIND_STATIC_BUILD
	EXPECT_EQ(depends, "\n"); // no Depends field
#else
	const std::string libc = "libc6 (>= "; // then a version, and nothing more
	EXPECT_TRUE(depends.starts_with(libc) && depends.ends_with(")\n") &&
		    depends.find_first_not_of("0123456789.", libc.size()) == depends.size() - 2)
		<< depends;
#endif
}

// No script starts or stops the unit: installing, upgrading or removing the
// package leaves the arrays alone (enabling and purging the unit are
// tests/package-install.sh's). Only the check's timer is started and stopped
// as Debian's scripts do, through deb-systemd-invoke, which starts no unit
// that is not enabled, and the package does not enable it; and the monitor,
// which only watches the arrays. The initramfs is made again through the
// trigger.
TEST_F(Package, ScriptsNeverStartOrStopTheUnitATriggerRemakesTheInitramfs)
{
	const std::string control = bed->dir + "/control";
	ASSERT_EQ(system(("dpkg-deb -e '" + deb.string() + "' '" + control + "'").c_str()), 0);
	EXPECT_EQ(output_of("cd '" + control + "' && ls"), "control\nmd5sums\npostinst\npostrm\nprerm\ntriggers\n");
	EXPECT_EQ(
		output_of(
			"cd '" + control +
			"' && grep -h 'deb-systemd-invoke\\|systemctl [a-z-]* .*volbind' postinst postrm prerm |"
			" grep -v \"deb-systemd-invoke [^ ]* '\\(volbind-check.timer\\|volbind-monitor.service\\)' \""),
		"");
	EXPECT_EQ(output_of("grep -v '^#' '" + control + "/triggers'"), "activate-noawait update-initramfs\n");
}

TEST_F(Package, UnpackedExecutablesRun)
{
	testbed::Run how;
	how.program = root + "/usr/sbin/volhalt";
	EXPECT_EQ(bed->run({"volhalt", "-V"}, how), (testbed::Result{version_line("volhalt"), usage("volhalt"), 1}));

	how.program = root + "/usr/sbin/voltab";
	testbed::Result line = bed->run({"voltab", "{md0}", "raid1,8k,1", "{c1}", "{c2}"}, how);
	ASSERT_EQ(line.status, 0) << line.err;
	how.program = root + "/usr/sbin/volbind";
	how.mdtab = line.out;
	EXPECT_EQ(bed->run({"volbind", "-a", "-r"}, how), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->driver.requests(),
		  bed->expand("md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n"));
}

// The hook builds an initramfs tree as mkinitramfs would, and the boot
// scripts run in it as the initramfs' init would (tests/initramfs.sh), with
// the stand-in's arrays as the table's: local-top, then local-block as init
// runs it while it waits for the root device.
struct InitramfsCase {
	std::string name;
	std::optional<std::string> mdtab; // "{late-sum}": the checksum of {c1} and {dir}/late as {c2}
	testbed::TableKind mdtab_kind = testbed::TableKind::file;
	bool static_copy = true;   // the package keeps its static copies of the tools
	bool refuse_start = false; // the stand-in refuses md0's start
	bool late = false;         // {dir}/late appears, a link to {c2}, between local-top and local-block
	std::string out;           // after the hook's listing of what it put in place
	std::string err = "";
	std::string requests = "";
};

void PrintTo(const InitramfsCase &b, std::ostream *os)
{
	*os << b.name;
}

class InitramfsBoot : public Package, public testing::WithParamInterface<InitramfsCase> {};

constexpr const char *table = "{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n";
constexpr const char *tools = "usr/sbin/volbind \n"
			      "usr/sbin/volbind-boot \n"
			      "usr/sbin/volhalt volbind\n"
			      "usr/sbin/volstart volbind\n"
			      "usr/sbin/voltab \n";
const std::string table_tools_and_modules = std::string("etc/mdtab \n"
							"usr/lib/modules/none/md/linear.ko \n"
							"usr/lib/modules/none/md/md_mod.ko \n"
							"usr/lib/modules/none/md/raid0.ko \n"
							"usr/lib/modules/none/md/raid1.ko \n"
							"usr/lib/modules/none/md/raid456.ko \n") +
					    tools;
constexpr const char *assembling = "Begin: Assembling the md arrays of /etc/mdtab ... done.\n";
constexpr const char *both_stages = "local-top: 0\nlocal-block: 0\n";
constexpr const char *assembled = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n";

TEST_P(InitramfsBoot, Run)
{
	const InitramfsCase &c = GetParam();
	if (!c.static_copy)
		fs::remove(root + "/usr/libexec/volbind/volbind-static");
	if (c.refuse_start)
		bed->driver.fail_next(0, "start", EBUSY);
	testbed::Run how;
	how.program = "/bin/sh";
	how.mdtab_kind = c.mdtab_kind;
	if (c.mdtab) {
		char late_sum[16];
		snprintf(late_sum, sizeof late_sum, "%08x",
			 testbed::checksum({{2048, bed->expand("{c1}")}, {4096, bed->expand("{dir}/late")}},
					   0x00030101));
		std::string mdtab = *c.mdtab;
		if (size_t at = mdtab.find("{late-sum}"); at != std::string::npos)
			mdtab.replace(at, strlen("{late-sum}"), late_sum);
		how.mdtab = mdtab;
	}
	std::string work = bed->dir + "/work";
	fs::create_directory(work);
	std::vector<std::string> argv = {"sh", INITRAMFS_TEST, root, INITRAMFS_TOOLS, work, bed->driver.mount_point()};
	if (c.late)
		argv.insert(argv.end(), {bed->expand("{dir}/late"), bed->expand("{c2}")});
	EXPECT_EQ(bed->run(argv, how), (testbed::Result{bed->expand("hook: 0\n" + c.out), bed->expand(c.err), 0}));
	EXPECT_EQ(bed->driver.requests(), bed->expand(c.requests));
}

const InitramfsCase initramfs_cases[] = {
	{.name = "AssemblesTheTable",
	 .mdtab = table,
	 .out = table_tools_and_modules + assembling + both_stages,
	 .requests = assembled},
	// local-block does not try the array again.
	{.name = "RefusedStartReportedBootGoesOn",
	 .mdtab = table,
	 .refuse_start = true,
	 .out = table_tools_and_modules + assembling + both_stages,
	 .err = "{md0}: Device or resource busy\n"
		"{md0}: not assembled, volbind -r exited with status 1\n",
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 EBUSY\n"},
	{.name = "MissingDiskKeepsNoLaterArrayDown",
	 .mdtab = "{md0} raid1,8k,1,00000000 {c1} {missing}\n"
		  "{md1} raid1,8k,1,{sum 00030101 c2 c3} {c2} {c3}\n",
	 .out = table_tools_and_modules + assembling + both_stages,
	 .err = "{md0}: not assembled, {missing} is missing\n",
	 .requests = "md1 register {c2.dev} ok\nmd1 register {c3.dev} ok\nmd1 start 0x00030101 ok\n"},
	{.name = "LateDiskAssembledWhileTheRootIsAwaited",
	 .mdtab = "{md0} raid1,8k,1,{late-sum} {c1} {dir}/late\n",
	 .late = true,
	 .out = table_tools_and_modules + assembling + both_stages,
	 .err = "{md0}: not assembled, {dir}/late is missing\n",
	 .requests = assembled},
	{.name = "WithoutTableOnlyTheTools", .mdtab = std::nullopt, .out = std::string(tools) + both_stages},
	// Neither is a table the initramfs could carry.
	{.name = "FifoTableNotCopied",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::fifo_without_writer,
	 .out = std::string(tools) + both_stages,
	 .err = "W: volbind: /etc/mdtab is not a regular file: arrays are not assembled in the initramfs\n"},
	{.name = "DirectoryTableNotCopied",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::directory,
	 .out = std::string(tools) + both_stages,
	 .err = "W: volbind: /etc/mdtab is not a regular file: arrays are not assembled in the initramfs\n"},
	{.name = "WithoutStaticCopyNothing",
	 .mdtab = table,
	 .static_copy = false,
	 .out = both_stages,
	 .err = "W: volbind: /usr/libexec/volbind/volbind-static is missing: arrays are not assembled in the "
		"initramfs\n"},
};
INSTANTIATE_TEST_SUITE_P(Package, InitramfsBoot, testing::ValuesIn(initramfs_cases),
			 [](const testing::TestParamInfo<InitramfsCase> &info) { return info.param.name; });

// The unit's commands, run one kind after the other as systemd runs them
// at boot and at shutdown, with the programs of the unpacked package and
// the stand-in's arrays as the table's; udevadm is a stand-in that does
// nothing.
struct UnitRun {
	std::string name;
	std::string mdtab;
	testbed::TableKind mdtab_kind = testbed::TableKind::file;
	std::vector<std::vector<std::string>> setup = {}; // tool runs made first, each must succeed
	std::vector<std::pair<std::string, testbed::Result>>
		runs;              // ExecStartPre, ExecStart or ExecStop: what they give
	std::string requests = ""; // the stand-in's record after the set-up
};

void PrintTo(const UnitRun &u, std::ostream *os)
{
	*os << u.name;
}

class UnitCommands : public Package, public testing::WithParamInterface<UnitRun> {};

// The words of a unit's command line as systemd splits them: blanks
// separate, quotes group, "$$" is a "$"; the prefixes of the first word
// ("-" and the like) go.
std::vector<std::string> unit_words(const std::string &line)
{
	std::vector<std::string> words;
	std::string word;
	bool in_word = false;
	char quote = 0;
	for (size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (quote == 0 && (c == ' ' || c == '\t')) {
			if (in_word)
				words.push_back(word);
			word.clear();
			in_word = false;
			continue;
		}
		in_word = true;
		if (quote == 0 && (c == '\'' || c == '"'))
			quote = c;
		else if (c == quote)
			quote = 0;
		else if (c == '$' && i + 1 < line.size() && line[i + 1] == '$')
			word += line[++i];
		else
			word += c;
	}
	if (in_word)
		words.push_back(word);
	if (!words.empty())
		words[0].erase(0, words[0].find_first_not_of("-@+!:"));
	return words;
}

TEST_P(UnitCommands, Run)
{
	const UnitRun &u = GetParam();
	const std::string stubs = bed->dir + "/stubs";
	fs::create_directory(stubs);
	std::ofstream(stubs + "/udevadm") << "#!/bin/sh\nexit 0\n";
	fs::permissions(stubs + "/udevadm", fs::perms::owner_all);
	for (const std::vector<std::string> &argv : u.setup) {
		testbed::Result r = bed->run_with_table(argv, bed->expand(u.mdtab));
		ASSERT_EQ(r.status, 0) << r.err;
	}
	std::ifstream unit(root + "/lib/systemd/system/volbind.service");
	std::vector<std::pair<std::string, std::vector<std::string>>> commands;
	for (std::string line; std::getline(unit, line);)
		if (size_t equals = line.find('='); line.starts_with("Exec") && equals != std::string::npos)
			commands.emplace_back(line.substr(0, equals), unit_words(line.substr(equals + 1)));
	for (const auto &[kind, expected] : u.runs) {
		SCOPED_TRACE(kind);
		int found = 0;
		for (const auto &[key, words] : commands) {
			if (key != kind)
				continue;
			found++;
			std::vector<std::string> argv = {"env",
							 "PATH=" + stubs + ":" + root + "/usr/sbin:/usr/bin:/bin"};
			for (const std::string &word : words)
				argv.push_back(word.starts_with('/') && fs::exists(root + word) ? root + word : word);
			testbed::Run how;
			how.program = "/usr/bin/env";
			how.mdtab = bed->expand(u.mdtab);
			how.mdtab_kind = u.mdtab_kind;
			how.limit = std::chrono::seconds(10);
			testbed::Result want = expected;
			want.err = bed->expand(want.err);
			EXPECT_EQ(bed->run(argv, how), want);
		}
		EXPECT_EQ(found, 1);
	}
	EXPECT_EQ(bed->driver.requests(), bed->expand(u.requests));
}

constexpr testbed::Result nothing = {"", "", 0};
const std::string unlisted = "/etc/mdtab: voltab -l exited with status 1, the entries it did not list are left alone\n";

const UnitRun unit_runs[] = {
	{.name = "FifoTableIsEmpty",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::fifo_without_writer,
	 .runs = {{"ExecStartPre", nothing}, {"ExecStart", nothing}, {"ExecStop", nothing}}},
	{.name = "DirectoryTableReported",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::directory,
	 .runs = {{"ExecStartPre", nothing},
		  {"ExecStart", {"", "/etc/mdtab: Is a directory\n" + unlisted, 1}},
		  {"ExecStop", {"", "/etc/mdtab: Is a directory\n" + unlisted, 1}}}},
	// The component that cannot be opened ends volbind -r for its array only.
	{.name = "AssemblesPastAnArrayThatFails",
	 .mdtab = "{md0} raid1,8k,1,00000000 {c1} {floppy}\n"
		  "{md1} raid1,8k,1,{sum 00030101 c2 c3} {c2} {c3}\n",
	 .runs = {{"ExecStartPre", nothing},
		  {"ExecStart",
		   {"", "{floppy}: No such device or address\n{md0}: not assembled, volbind -r exited with status 1\n",
		    1}}},
	 .requests = "md1 register {c2.dev} ok\nmd1 register {c3.dev} ok\nmd1 start 0x00030101 ok\n"},
	// An array whose device is not there was never assembled.
	{.name = "StopsEveryArrayThatIsThere",
	 .mdtab = "{missing} raid1,8k,1,00000000 {c1}\n"
		  "{md1} raid1,8k,1,{sum 00030101 c2 c3} {c2} {c3}\n",
	 .setup = {{"volbind", "-r", "{md1}"}},
	 .runs = {{"ExecStop", nothing}},
	 .requests = "md1 register {c2.dev} ok\nmd1 register {c3.dev} ok\nmd1 start 0x00030101 ok\n"
		     "md1 stop 0x00000000 ok\n"},
};
INSTANTIATE_TEST_SUITE_P(Package, UnitCommands, testing::ValuesIn(unit_runs),
			 [](const testing::TestParamInfo<UnitRun> &info) { return info.param.name; });

} // namespace
