// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package: what it holds, what it depends on, what its
// maintainer scripts do, that its unpacked executables run on the test bed,
// and that its initramfs hook and boot script assemble the table's arrays.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>

#include "e2e.h"
#include "read_to_end.h"

namespace fs = std::filesystem;

namespace {

std::string output_of(const std::string &command)
{
	FILE *pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return "";
	std::string text = read_to_end(fileno(pipe));
	pclose(pipe);
	return text;
}

class Package : public E2E {
      protected:
	void SetUp() override
	{
		E2E::SetUp();
		if (IsSkipped())
			return;
		const char *dir = getenv("VOLBIND_PACKAGE_DIR");
		ASSERT_NE(dir, nullptr) << "VOLBIND_PACKAGE_DIR names no directory";
		for (const fs::directory_entry &file : fs::directory_iterator(dir))
			if (file.path().filename().string().starts_with("volbind_") &&
			    file.path().extension() == ".deb")
				deb = file.path();
		ASSERT_FALSE(deb.empty()) << "no package in " << dir;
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

// Only postinst and postrm, and neither starts or stops the unit: installing,
// upgrading or removing the package leaves the arrays alone (enabling and
// purging the unit are tests/package-install.sh's). The initramfs is made
// again through the trigger.
TEST_F(Package, ScriptsNeverStartOrStopTheUnitATriggerRemakesTheInitramfs)
{
	const std::string control = bed->dir + "/control";
	ASSERT_EQ(system(("dpkg-deb -e '" + deb.string() + "' '" + control + "'").c_str()), 0);
	EXPECT_EQ(output_of("cd '" + control + "' && ls"), "control\nmd5sums\npostinst\npostrm\ntriggers\n");
	EXPECT_EQ(output_of("cd '" + control +
			    "' && grep -h 'deb-systemd-invoke\\|systemctl [a-z-]* .*volbind' postinst postrm"),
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
// script runs in it as the initramfs' init would (tests/initramfs.sh), with
// the stand-in's arrays as the table's.
struct Boot {
	std::string name;
	std::optional<std::string> mdtab;
	bool static_copy = true;   // the package keeps its static copy of the tool
	bool refuse_start = false; // the stand-in refuses md0's start
	std::string out;           // after the hook's listing of what it put in place
	std::string err = "";
	std::string requests = "";
};

void PrintTo(const Boot &b, std::ostream *os)
{
	*os << b.name;
}

class InitramfsBoot : public Package, public testing::WithParamInterface<Boot> {};

constexpr const char *table = "{md0} raid1,8k,1,{sum 00030101 c1 c2} {c1} {c2}\n";
constexpr const char *tool_and_links = "usr/sbin/volbind \n"
				       "usr/sbin/volhalt volbind\n"
				       "usr/sbin/volstart volbind\n";
const std::string table_tool_and_modules = std::string("etc/mdtab \n"
						       "usr/lib/modules/none/md/linear.ko \n"
						       "usr/lib/modules/none/md/md_mod.ko \n"
						       "usr/lib/modules/none/md/raid0.ko \n"
						       "usr/lib/modules/none/md/raid1.ko \n"
						       "usr/lib/modules/none/md/raid456.ko \n") +
					   tool_and_links;
constexpr const char *assembled = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n";

TEST_P(InitramfsBoot, Run)
{
	const Boot &c = GetParam();
	if (!c.static_copy)
		fs::remove(root + "/usr/libexec/volbind/volbind-static");
	if (c.refuse_start)
		bed->driver.fail_next(0, "start", EBUSY);
	testbed::Run how;
	how.program = "/bin/sh";
	how.mdtab = c.mdtab;
	std::string work = bed->dir + "/work";
	fs::create_directory(work);
	EXPECT_EQ(bed->run({"sh", INITRAMFS_TEST, root, INITRAMFS_TOOLS, work, bed->driver.mount_point()}, how),
		  (testbed::Result{bed->expand("hook: 0\n" + c.out), bed->expand(c.err), 0}));
	EXPECT_EQ(bed->driver.requests(), bed->expand(c.requests));
}

const Boot boots[] = {
	{.name = "AssemblesTheTable",
	 .mdtab = table,
	 .out = table_tool_and_modules + "Begin: Assembling the md arrays of /etc/mdtab ... done.\n"
					 "boot script: 0\n/run/volbind/initramfs: 0\n",
	 .requests = assembled},
	{.name = "RefusedStartReportedBootGoesOn",
	 .mdtab = table,
	 .refuse_start = true,
	 .out = table_tool_and_modules + "Begin: Assembling the md arrays of /etc/mdtab ... done.\n"
					 "Failure: volbind -a -r: exit status 1\n"
					 "boot script: 0\n/run/volbind/initramfs: 1\n",
	 .err = "{md0}: Device or resource busy\n",
	 .requests = "md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 EBUSY\n"},
	{.name = "WithoutTableOnlyTheTool",
	 .mdtab = std::nullopt,
	 .out = std::string(tool_and_links) + "boot script: 0\n"},
	{.name = "WithoutStaticCopyNothing",
	 .mdtab = table,
	 .static_copy = false,
	 .out = "boot script: 0\n",
	 .err = "W: volbind: /usr/libexec/volbind/volbind-static is missing: arrays are not assembled in the "
		"initramfs\n"},
};
INSTANTIATE_TEST_SUITE_P(Package, InitramfsBoot, testing::ValuesIn(boots),
			 [](const testing::TestParamInfo<Boot> &info) { return info.param.name; });

} // namespace
