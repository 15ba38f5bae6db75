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
#include <sstream>
#include <sys/wait.h>

#include "boot_common.h"
#include "e2e.h"

namespace fs = std::filesystem;

namespace {

using boot::output_of;

class Package : public EndToEnd {
      protected:
	void SetUp() override
	{
		EndToEnd::SetUp();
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

// No script starts or stops the units of the boot: installing, upgrading or
// removing the package leaves the arrays alone (enabling and purging the
// units are tests/package-install.sh's). Only the check's timer is started
// and stopped as Debian's scripts do, through deb-systemd-invoke, which
// starts no unit that is not enabled, and the package does not enable it;
// and the monitor, which only watches the arrays. The initramfs is made
// again through the trigger; the settings are the one conffile.
TEST_F(Package, ScriptsNeverStartOrStopTheUnitATriggerRemakesTheInitramfs)
{
	const std::string control = bed->dir + "/control";
	ASSERT_EQ(system(("dpkg-deb -e '" + deb.string() + "' '" + control + "'").c_str()), 0);
	EXPECT_EQ(output_of("cd '" + control + "' && ls"),
		  "conffiles\ncontrol\nmd5sums\npostinst\npostrm\nprerm\ntriggers\n");
	EXPECT_EQ(output_of("cat '" + control + "/conffiles'"), "/etc/default/volbind\n");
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
	// The root's /etc/volbind/state ("directory": a directory), the copy
	// beside it and /etc/default/volbind before the hook; none where unset.
	std::optional<std::string> record = std::nullopt, beside = std::nullopt, settings = std::nullopt;
	std::string out; // after the hook's listing of what it put in place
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
constexpr const char *both_stages = "local-top: 0\nlocal-block: 0\ninit-bottom: 0\n";
// A record the stand-in's starts leave as it is: the legacy interface keeps
// no record.
constexpr const char *record = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n"
			       "md0 clean 2048,4096\n"
			       "md7 dirty 2048,- {c3}=missing@1766650000\n";
constexpr const char *assembled = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n";

TEST_P(InitramfsBoot, Run)
{
	const InitramfsCase &c = GetParam();
	if (!c.static_copy)
		fs::remove(root + "/usr/libexec/volbind/volbind-static");
	if (c.refuse_start)
		bed->driver.fail_next(0, "start", EBUSY);
	testbed::Run how;
	how.program = "/usr/bin/env";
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
	std::vector<std::string> argv = {"env"};
	for (const auto &[name, text] : {std::pair{"RECORD", c.record}, {"BESIDE", c.beside}, {"SETTINGS", c.settings}})
		if (text)
			argv.push_back(name + ("=" + bed->expand(*text)));
	argv.insert(argv.end(), {"sh", INITRAMFS_TEST, root, INITRAMFS_TOOLS, work, bed->driver.mount_point()});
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
	// The record and the settings go in; the record's copy beside it is
	// what went in, and init-bottom leaves the initramfs' record for the
	// root.
	{.name = "RecordAndSettingsCarriedInRecordLeftForTheRoot",
	 .mdtab = table,
	 .record = record,
	 .beside = "md0 clean 2048,4096 {c2}=failed@1\n",
	 .settings = "VOLBIND_DEGRADED_BOOT=no\n",
	 .out = "etc/default/volbind \n" + table_tools_and_modules.substr(0, strlen("etc/mdtab \n")) +
		"etc/volbind/state \n" + table_tools_and_modules.substr(strlen("etc/mdtab \n")) + assembling +
		both_stages + "beside:\n" + record + "left:\n" + record,
	 .requests = assembled},
	// A copy beside of a record that is gone would be compared with.
	{.name = "WithoutRecordNoCopyBeside",
	 .mdtab = table,
	 .beside = "md0 clean 2048,4096 {c2}=failed@1\n",
	 .out = table_tools_and_modules + assembling + both_stages,
	 .requests = assembled},
	{.name = "DirectoryRecordNotCopied",
	 .mdtab = table,
	 .record = "directory",
	 .beside = "md0 clean 2048,4096 {c2}=failed@1\n",
	 .out = table_tools_and_modules + assembling + both_stages,
	 .err = "W: volbind: /etc/volbind/state is not a regular file: the initramfs trusts every member\n",
	 .requests = assembled},
	{.name = "WithoutTableOnlyTheTools", .mdtab = std::nullopt, .out = std::string(tools) + both_stages},
	// Neither is a table the initramfs could carry.
	{.name = "FifoTableNotCopied",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::fifo_without_writer,
	 .out = std::string(tools) + both_stages,
	 .err = "W: volbind: /etc/mdtab is not a regular file: arrays are not assembled in the initramfs\n"},
	{.name = "DanglingLinkTableNotCopied",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::dangling_link,
	 .out = std::string(tools) + both_stages,
	 .err = "W: volbind: /etc/mdtab is a link to nothing: arrays are not assembled in the initramfs\n"},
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

// The units' commands, run one kind after the other as systemd runs them
// at boot and at shutdown, with the programs of the unpacked package and
// the stand-in's arrays as the table's, each with a /run of its own and
// the case's files (tests/unit-run.sh). udevadm is a stand-in that does
// nothing; a case may put stand-ins of its own for other programs first on
// PATH, which find the package's programs in $REAL. A run names a kind of
// unit line ("ExecStartPre": the next such line after the last one run) or
// a command line of the boot helper ("volbind-boot retry {dir}/missing 0").
struct UnitRun {
	std::string name;
	std::string mdtab;
	testbed::TableKind mdtab_kind = testbed::TableKind::file;
	std::vector<std::vector<std::string>> setup = {}; // tool runs made first, each must succeed
	std::string unit = "volbind.service";
	// /etc/default/volbind, /etc/volbind/state and the copy beside it; none
	// where unset.
	std::optional<std::string> settings = std::nullopt, record = std::nullopt, beside = std::nullopt;
	std::vector<std::pair<std::string, std::string>> stubs = {}; // a program's name, its shell script
	std::vector<std::pair<std::string, testbed::Result>> runs;   // what each gives
	std::string requests = "";                                   // the stand-in's record after the set-up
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

// The argument vector that runs words with the package's programs, through
// tests/unit-run.sh with the files given as its variables, the stand-ins in
// stubs first on PATH.
std::vector<std::string> unit_run(const std::string &root, const std::string &stubs,
				  const std::vector<std::pair<std::string, std::optional<std::string>>> &files,
				  const std::vector<std::string> &words)
{
	std::vector<std::string> argv = {"env", "PATH=" + stubs + ":" + root + "/usr/sbin:/usr/bin:/bin",
					 "REAL=" + root + "/usr/sbin"};
	for (const auto &[name, text] : files)
		if (text)
			argv.push_back(name + "=" + *text);
	argv.insert(argv.end(), {"sh", UNIT_RUN});
	for (const std::string &word : words)
		argv.push_back(word.starts_with('/') && fs::exists(root + word) ? root + word : word);
	return argv;
}

TEST_P(UnitCommands, Run)
{
	const UnitRun &u = GetParam();
	const std::string stubs = bed->dir + "/stubs";
	fs::create_directory(stubs);
	std::vector<std::pair<std::string, std::string>> programs = {{"udevadm", "exit 0\n"}};
	programs.insert(programs.end(), u.stubs.begin(), u.stubs.end());
	for (const auto &[name, script] : programs) {
		std::ofstream(stubs + "/" + name) << "#!/bin/sh\n" << bed->expand(script);
		fs::permissions(stubs + "/" + name, fs::perms::owner_all);
	}
	std::string mdtab = bed->expand(u.mdtab);
	if (size_t at = mdtab.find("{degraded-sum}"); at != std::string::npos) {
		char sum[16];
		snprintf(
			sum, sizeof sum, "%08x",
			testbed::checksum({{2048, bed->expand("{c1}")}, {2048, bed->expand("{missing}")}}, 0x00030101));
		mdtab.replace(at, strlen("{degraded-sum}"), sum);
	}
	for (const std::vector<std::string> &argv : u.setup) {
		testbed::Result r = bed->run_with_table(argv, mdtab);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	std::ifstream unit(root + "/lib/systemd/system/" + u.unit);
	ASSERT_TRUE(unit.is_open()) << u.unit;
	std::vector<std::pair<std::string, std::vector<std::string>>> commands;
	for (std::string line; std::getline(unit, line);)
		if (size_t equals = line.find('='); line.starts_with("Exec") && equals != std::string::npos)
			commands.emplace_back(line.substr(0, equals), unit_words(line.substr(equals + 1)));
	auto expanded = [&](const std::optional<std::string> &text) {
		return text ? std::optional(bed->expand(*text)) : std::nullopt;
	};
	const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
		{"SETTINGS", expanded(u.settings)}, {"RECORD", expanded(u.record)}, {"BESIDE", expanded(u.beside)}};
	size_t next = 0; // the first unit line not run yet
	for (const auto &[kind, expected] : u.runs) {
		SCOPED_TRACE(kind);
		std::vector<std::string> words;
		if (kind.starts_with("Exec")) {
			while (next < commands.size() && commands[next].first != kind)
				next++;
			ASSERT_LT(next, commands.size()) << "no further " << kind << " in " << u.unit;
			words = commands[next++].second;
		} else {
			std::istringstream line(bed->expand(kind));
			for (std::string word; line >> word;)
				words.push_back(word == "volbind-boot" ? "/usr/libexec/volbind/volbind-boot" : word);
		}
		testbed::Run how;
		how.program = "/usr/bin/env";
		how.mdtab = mdtab;
		how.mdtab_kind = u.mdtab_kind;
		how.limit = std::chrono::seconds(10);
		testbed::Result want = expected;
		want.out = bed->expand(want.out);
		want.err = bed->expand(want.err);
		EXPECT_EQ(bed->run(unit_run(root, stubs, files, words), how), want);
	}
	EXPECT_EQ(bed->driver.requests(), bed->expand(u.requests));
}

constexpr testbed::Result nothing = {"", "", 0};
const std::string unlisted = "/etc/mdtab: voltab -l exited with status 1, the entries it did not list are left alone\n";

// Stand-ins for the tool's degraded start, which the legacy interface of
// the driver's stand-in cannot give, and for the status view.
constexpr const char *degrading_volbind = R"sh(if [ "$1 $2" = "-r -d" ]; then
	echo "$3: started degraded, {missing} is missing" >&2
	exit 0
fi
exec "$REAL/volbind" "$@"
)sh";
constexpr const char *refusing_volbind = R"sh(if [ "$1 $2" = "-r -d" ]; then
	echo "$3: not started degraded, it was not stopped clean (-D starts it all the same)" >&2
	exit 1
fi
exec "$REAL/volbind" "$@"
)sh";
constexpr const char *unhealthy_voltab = R"sh(if [ "$1" = -s ]; then
	echo "{md0}: degraded, {c2} is missing"
	exit 1
fi
exec "$REAL/voltab" "$@"
)sh";
// update-initramfs as it makes the initramfs with the package's hook, as
// it fails to copy the record, and as it fails.
constexpr const char *update_initramfs = R"sh(echo "update-initramfs $*" >&2
if [ -f /etc/volbind/state ]; then
	cp /etc/volbind/state /etc/volbind/state.initramfs
else
	rm -f /etc/volbind/state.initramfs
fi
)sh";
constexpr const char *update_initramfs_without_hook = "echo \"update-initramfs $*\" >&2\n";
constexpr const char *failing_update_initramfs = "echo \"update-initramfs $*\" >&2\nexit 1\n";

// A stand-in for volhalt over arrays built one on another: md0 is busy
// until md1 has stopped, md2 always.
constexpr const char *stacked_volhalt = R"sh(case $1 in
*/md1) : >"{dir}/md1-stopped" ;;
*/md0) [ -e "{dir}/md1-stopped" ] || { echo "$1: Device or resource busy" >&2; exit 1; } ;;
*/md2) echo "$1: Device or resource busy" >&2; exit 1 ;;
esac
)sh";

// md0 misses a component, md1 has both. {degraded-sum} is md0's checksum
// with the missing component of {c1}'s size, as a degraded start checks it.
constexpr const char *one_missing = "{md0} raid1,8k,1,{degraded-sum} {c1} {missing}\n"
				    "{md1} raid1,8k,1,{sum 00030101 c2 c3} {c2} {c3}\n";
constexpr const char *md1_assembled = "md1 register {c2.dev} ok\nmd1 register {c3.dev} ok\nmd1 start 0x00030101 ok\n";
const testbed::Result not_assembled = {"", "{md0}: not assembled, {missing} is missing\n", 1};
const testbed::Result started_degraded = {"", "{md0}: started degraded, {missing} is missing\n", 0};
const testbed::Result refused_degraded = {"",
					  "{md0}: not started degraded, it was not stopped clean (-D starts it all the "
					  "same)\n{md0}: not assembled, {missing} is missing\n",
					  1};
constexpr const char *marked = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n"
			       "md0 clean 2048,4096 {c2}=failed@1766650000\n";
const testbed::Result updated = {"", "update-initramfs -u -k all\n", 0};

const UnitRun unit_runs[] = {
	{.name = "FifoTableIsEmpty",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::fifo_without_writer,
	 .runs = {{"ExecStartPre", nothing}, {"ExecStartPre", nothing}, {"ExecStart", nothing}, {"ExecStop", nothing}}},
	{.name = "DirectoryTableReported",
	 .mdtab = "",
	 .mdtab_kind = testbed::TableKind::directory,
	 .runs = {{"ExecStartPre", nothing},
		  {"ExecStartPre", nothing},
		  {"ExecStart", {"", "/etc/mdtab: Is a directory\n" + unlisted, 1}},
		  {"ExecStop", {"", "/etc/mdtab: Is a directory\n" + unlisted, 1}}}},
	// The component that cannot be opened ends volbind -r for its array only.
	{.name = "AssemblesPastAnArrayThatFails",
	 .mdtab = "{md0} raid1,8k,1,00000000 {c1} {floppy}\n"
		  "{md1} raid1,8k,1,{sum 00030101 c2 c3} {c2} {c3}\n",
	 .runs = {{"ExecStartPre", nothing},
		  {"ExecStartPre", nothing},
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

	// An array another one is built on stops once that one has, whichever
	// the table lists first; one that stays busy is reported once.
	{.name = "StopsStackedArraysTopFirst",
	 .mdtab = "{md0} raid1 {c1}\n{md1} raid1 {c2}\n",
	 .stubs = {{"volhalt", stacked_volhalt}},
	 .runs = {{"ExecStop", nothing}}},
	{.name = "ReportsTheArrayThatStaysBusy",
	 .mdtab = "{md0} raid1 {c1}\n{md2} raid1 {c3}\n{md1} raid1 {c2}\n",
	 .stubs = {{"volhalt", stacked_volhalt}},
	 .runs = {{"ExecStop", {"", "{md2}: Device or resource busy\n", 1}}}},
	// The arrays left for later are kept whole, or reported.
	{.name = "ArraysLeftForLaterThatCannotBeKept",
	 .mdtab = one_missing,
	 .runs = {{"volbind-boot assemble 0 {file}/missing",
		   {"",
		    "{md0}: not assembled, {missing} is missing\n{file}/missing: cannot keep the arrays left for "
		    "later\n",
		    2}}},
	 .requests = md1_assembled},

	// Once the wait is over (the unit's is 20 s, here none), the array still
	// missing a component is started degraded where the tool allows it; the
	// tool's refusal is reported as the missing component. The degraded
	// start is no failure of the helper: volbind-health.service tells.
	{.name = "MissingComponentStartedDegradedAfterTheWait",
	 .mdtab = one_missing,
	 .stubs = {{"volbind", degrading_volbind}},
	 .runs = {{"volbind-boot assemble 0", started_degraded}},
	 .requests = md1_assembled},
	// The driver's stand-in has only the legacy interface, which cannot take
	// the member registered back.
	{.name = "ToolsRefusalReportedAsMissing",
	 .mdtab = one_missing,
	 .runs = {{"volbind-boot assemble 0",
		   {"",
		    "{md0}: not started, a degraded start needs the current md interface\n"
		    "{md0}: not assembled, {missing} is missing\n",
		    1}}},
	 .requests = std::string("md0 register {c1.dev} ok\n") + md1_assembled},
	{.name = "RefusedDegradedStartReportedAsMissing",
	 .mdtab = one_missing,
	 .stubs = {{"volbind", refusing_volbind}},
	 .runs = {{"volbind-boot assemble 0", refused_degraded}},
	 .requests = md1_assembled},
	{.name = "SettingNoKeepsTheArrayDown",
	 .mdtab = one_missing,
	 .settings = "# Not at boot.\nVOLBIND_DEGRADED_BOOT=no\n",
	 .stubs = {{"volbind", degrading_volbind}},
	 .runs = {{"volbind-boot assemble 0", not_assembled}},
	 .requests = md1_assembled},
	{.name = "OtherSettingTakenAsYes",
	 .mdtab = one_missing,
	 .settings = "VOLBIND_DEGRADED_BOOT=maybe\n",
	 .stubs = {{"volbind", degrading_volbind}},
	 .runs = {{"volbind-boot assemble 0",
		   {"",
		    "/etc/default/volbind: VOLBIND_DEGRADED_BOOT=maybe is neither yes nor no, taken as yes\n" +
			    started_degraded.err,
		    0}}},
	 .requests = md1_assembled},
	// The initramfs' local-top reports and keeps the array for later;
	// local-block starts it degraded once its wait is over, and only once.
	{.name = "InitramfsStartsDegradedAfterItsWait",
	 .mdtab = one_missing,
	 .stubs = {{"volbind", degrading_volbind}},
	 .runs = {{"volbind-boot assemble 0 {dir}/missing", not_assembled},
		  {"volbind-boot retry {dir}/missing 0", started_degraded},
		  {"volbind-boot retry {dir}/missing 0", nothing}},
	 .requests = md1_assembled},
	{.name = "InitramfsTriesTheDegradedStartOnce",
	 .mdtab = one_missing,
	 .stubs = {{"volbind", refusing_volbind}},
	 .runs = {{"volbind-boot assemble 0 {dir}/missing", not_assembled},
		  {"volbind-boot retry {dir}/missing 0", refused_degraded},
		  {"volbind-boot retry {dir}/missing 0", nothing}},
	 .requests = md1_assembled},

	// volbind-health.service fails with the status view's lines.
	{.name = "HealthFailsSayingWhy",
	 .mdtab = one_missing,
	 .unit = "volbind-health.service",
	 .stubs = {{"voltab", unhealthy_voltab}},
	 .runs = {{"ExecStart",
		   {"{md0}: degraded, {c2} is missing\n",
		    "/etc/mdtab: not every array runs with all its members, voltab -s exited with status 1\n", 1}}}},
	// The status view of the package, which the driver's stand-in's legacy
	// interface cannot give.
	{.name = "HealthOfTheLegacyInterfaceUnknown",
	 .mdtab = one_missing,
	 .unit = "volbind-health.service",
	 .runs = {{"ExecStart",
		   {"",
		    "{md0}: the status view needs the current md interface\n/etc/mdtab: not every array runs with all "
		    "its members, voltab -s exited with status 1\n",
		    1}}}},
	{.name = "HealthyArraysNothingToSay",
	 .mdtab = one_missing,
	 .unit = "volbind-health.service",
	 .stubs = {{"voltab", "[ \"$1\" = -s ] && exit 0\nexec \"$REAL/voltab\" \"$@\"\n"}},
	 .runs = {{"ExecStart", nothing}}},

	// volbind-initramfs.service makes the initramfs again only where the
	// members marked out of date differ from the hook's copy: not for the
	// clean word, the sizes, a reason or a time.
	{.name = "SameMarksNoNewInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .beside = "md0 dirty 2048,0 {c2}=rebuilding@1\n",
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart", nothing}}},
	{.name = "NoRecordNoCopyNoNewInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart", nothing}}},
	{.name = "NewMarkMakesTheInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .beside = "md0 clean 2048,4096\n",
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart", updated}}},
	{.name = "MarkedRecordWithoutCopyMakesTheInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart", updated}}},
	{.name = "LostRecordMakesTheInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .beside = marked,
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart", updated}}},
	// Once more where the record changed meanwhile, then it reports.
	{.name = "CopyStillDifferentReported",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .stubs = {{"update-initramfs", update_initramfs_without_hook}},
	 .runs = {{"ExecStart",
		   {"",
		    "update-initramfs -u -k all\nupdate-initramfs -u -k all\n/etc/volbind/state.initramfs: its marks "
		    "still differ from /etc/volbind/state after update-initramfs\n",
		    1}}}},
	// A record the tool cannot read is reported, and makes no initramfs; a
	// copy it cannot read differs.
	{.name = "RecordNotOfTheFormReported",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = std::string(marked) + "md1 clean 8 {c3}=failed@1x\n",
	 .beside = marked,
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart",
		   {"", "/etc/volbind/state: line 3 is not of the record's form, its marks are not compared\n", 1}}}},
	{.name = "CopyNotOfTheFormMakesTheInitramfs",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .beside = "md0 clean 2048,4096 {c2}=lost@1\n",
	 .stubs = {{"update-initramfs", update_initramfs}},
	 .runs = {{"ExecStart",
		   {"",
		    "/etc/volbind/state.initramfs: line 1 is not of the record's form, its marks are taken as "
		    "different\nupdate-initramfs -u -k all\n",
		    0}}}},
	{.name = "FailedUpdateReported",
	 .mdtab = one_missing,
	 .unit = "volbind-initramfs.service",
	 .record = marked,
	 .stubs = {{"update-initramfs", failing_update_initramfs}},
	 .runs = {{"ExecStart",
		   {"",
		    "update-initramfs -u -k all\n/etc/volbind/state: update-initramfs -u -k all exited with status 1\n",
		    1}}}},
};
INSTANTIATE_TEST_SUITE_P(Package, UnitCommands, testing::ValuesIn(unit_runs),
			 [](const testing::TestParamInfo<UnitRun> &info) { return info.param.name; });

// What the unit merges, before it assembles anything, of the record the
// initramfs left (scripts/init-bottom/volbind) into the root's record: a
// table of the records before, the hook's copy beside the root's record,
// what the initramfs left, and the files after (their paths, then what
// they hold).
struct MergeCase {
	std::string name;
	std::optional<std::string> record = std::nullopt, beside = std::nullopt, left = std::nullopt;
	std::string after; // after the status
	std::string err = "";
	int status = 0;
};

void PrintTo(const MergeCase &m, std::ostream *os)
{
	*os << m.name;
}

class RecordMerge : public Package, public testing::WithParamInterface<MergeCase> {};

TEST_P(RecordMerge, Run)
{
	const MergeCase &m = GetParam();
	std::ifstream unit(root + "/lib/systemd/system/volbind.service");
	std::vector<std::string> merge;
	for (std::string line; std::getline(unit, line);)
		if (line.starts_with("ExecStartPre=") && line.ends_with(" merge"))
			merge = unit_words(line.substr(strlen("ExecStartPre=")));
	ASSERT_FALSE(merge.empty()) << "no ExecStartPre= that merges";
	const std::string no_stubs = bed->dir + "/stubs";
	fs::create_directory(no_stubs);
	testbed::Run how;
	how.program = "/usr/bin/env";
	EXPECT_EQ(
		bed->run(unit_run(root, no_stubs,
				  {{"RECORD", m.record}, {"BESIDE", m.beside}, {"LEFT", m.left}, {"SHOW", "1"}}, merge),
			 how),
		(testbed::Result{"status: " + std::to_string(m.status) + "\n" + m.after, m.err, m.status}));
}

constexpr const char *header = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";
constexpr const char *state = "/etc/volbind/state:\n";
constexpr const char *state_beside = "/etc/volbind/state.initramfs:\n";
constexpr const char *state_left = "/run/volbind/state.initramfs:\n";

// count members marked out of date, named /dev/NAME0, /dev/NAME1, ...
std::string marks(const std::string &name, int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += " /dev/" + name + std::to_string(i) + "=failed@1";
	return text;
}

const MergeCase merge_cases[] = {
	{.name = "NothingLeftNothingToDo",
	 .record = std::string(header) + "md0 clean 2048,4096\n",
	 .after = std::string(state) + header + "md0 clean 2048,4096\n"},
	// A member marked on either side stays marked, since the earlier time,
	// for the initramfs' reason; a path may hold "=".
	{.name = "UnionOfTheMarks",
	 .record = std::string(header) + "md0 clean 2048,4096 /dev/sdb=failed@200 /dev/by=name=missing@300\n",
	 .left = std::string(header) + "md0 dirty 2048,4096 /dev/sdb=rebuilding@100 /dev/by=name=rebuilding@500 "
				       "/dev/sdd=missing@400\n",
	 .after = std::string(state) + header +
		  "md0 dirty 2048,4096 /dev/sdb=rebuilding@100 /dev/by=name=rebuilding@300 /dev/sdd=missing@400\n"},
	// Clean only where both say clean; the initramfs' sizes, slot by slot,
	// where it knows them.
	{.name = "CleanWordAndSizes",
	 .record = std::string(header) + "md0 clean 2048,4096\nmd1 dirty 1,1\nmd2 clean 8,8\nmd3 clean 5,5\n",
	 .left = std::string(header) + "md0 dirty 0,8192\nmd1 clean 1,1\nmd2 clean -\nmd3 clean 6,6,6\n",
	 .after = std::string(state) + header + "md0 dirty 2048,8192\nmd1 dirty 1,1\nmd2 clean 8,8\nmd3 clean 6,6,6\n"},
	// The root's lines keep their order and comments, the initramfs' other
	// arrays follow.
	{.name = "ArraysOfEitherSideKept",
	 .record = std::string(header) + "md2 clean 8,8\n# kept\nmd0 clean 8,8 /dev/sdb=failed@1\n",
	 .left = "# not kept\nmd5 dirty 4,4 /dev/sdq=missing@7\nmd0 clean 8,8\n",
	 .after = std::string(state) + header +
		  "md2 clean 8,8\n# kept\nmd0 clean 8,8 /dev/sdb=failed@1\nmd5 dirty 4,4 /dev/sdq=missing@7\n"},
	{.name = "WithoutRecordTheInitramfsRecord",
	 .left = std::string(header) + "md0 dirty 8,8 /dev/sdb=missing@7\n",
	 .after = std::string(state) + header + "md0 dirty 8,8 /dev/sdb=missing@7\n"},
	// The initramfs' line of an array it did not start is the hook's copy:
	// the root's clean word stays.
	{.name = "LineTheInitramfsDidNotChangeLeftOut",
	 .record = std::string(header) + "md0 clean 2048,4096\nmd1 clean 1,1 /dev/x=failed@5\n",
	 .beside = std::string(header) + "md0 dirty 2048,4096\nmd1 dirty 1,1 /dev/x=failed@5\n",
	 .left = std::string(header) + "md0 dirty 2048,4096\nmd1 dirty 1,1 /dev/x=rebuilding@5\n",
	 .after = std::string(state) + header + "md0 clean 2048,4096\nmd1 dirty 1,1 /dev/x=rebuilding@5\n" +
		  state_beside + header + "md0 dirty 2048,4096\nmd1 dirty 1,1 /dev/x=failed@5\n"},
	// Nothing merged rather than a mark lost: both records stay.
	{.name = "LeftLineNotOfTheRecordsFormNothingMerged",
	 .record = std::string(header) + "md0 clean 8,8\n",
	 .left = std::string(header) + "md0 dirty 8,8 /dev/sdb=gone@1\n",
	 .after = std::string(state) + header + "md0 clean 8,8\n" + state_left + header +
		  "md0 dirty 8,8 /dev/sdb=gone@1\n",
	 .err = "/run/volbind/state.initramfs: line 2 is not of the record's form, /run/volbind/state.initramfs is "
		"not merged\n",
	 .status = 1},
	// A line holds the marks of 27 members.
	{.name = "MarksBeyondALineNothingMerged",
	 .record = "md0 clean 8" + marks("a", 14) + "\n",
	 .left = "md0 clean 8" + marks("b", 14) + "\n",
	 .after = std::string(state) + "md0 clean 8" + marks("a", 14) + "\n" + state_left + "md0 clean 8" +
		  marks("b", 14) + "\n",
	 .err = "/run/volbind/state.initramfs: line 1 and /etc/volbind/state mark more than 27 members of its array "
		"out of date, /run/volbind/state.initramfs is not merged\n",
	 .status = 1},
	{.name = "RecordLineNotOfTheRecordsFormNothingMerged",
	 .record = "md0 clean\n",
	 .left = "md0 dirty 8,8 /dev/sdb=missing@1\n",
	 .after = std::string(state) + "md0 clean\n" + state_left + "md0 dirty 8,8 /dev/sdb=missing@1\n",
	 .err = "/etc/volbind/state: line 1 is not of the record's form, /run/volbind/state.initramfs is not merged\n",
	 .status = 1},
};
INSTANTIATE_TEST_SUITE_P(Package, RecordMerge, testing::ValuesIn(merge_cases),
			 [](const testing::TestParamInfo<MergeCase> &info) { return info.param.name; });

} // namespace
