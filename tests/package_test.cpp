// SPDX-License-Identifier: GPL-2.0-or-later
// The Debian package: what it holds, what it depends on, and that its
// unpacked executables run on the test bed.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/wait.h>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

std::string output_of(const std::string &command)
{
	std::string text;
	FILE *pipe = popen(command.c_str(), "r");
	char buffer[4096];
	size_t n;
	while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
		text.append(buffer, n);
	if (pipe != nullptr)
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
			if (file.path().extension() == ".deb")
				deb = file.path();
		ASSERT_FALSE(deb.empty()) << "no package in " << dir;
		root = bed->dir + "/root";
		ASSERT_EQ(system(("dpkg-deb -x '" + deb.string() + "' '" + root + "'").c_str()), 0);
	}

	fs::path deb;
	std::string root;
};

TEST_F(Package, HoldsTheToolItsLinksAndPages)
{
	std::string listing = output_of("cd '" + root + "' && find . ! -type d -printf '%P %l\\n' | sort");
	EXPECT_EQ(listing, "usr/sbin/volbind \n"
			   "usr/sbin/volhalt volbind\n"
			   "usr/sbin/volstart volbind\n"
			   "usr/sbin/voltab \n"
			   "usr/share/man/man5/mdtab.5.gz \n"
			   "usr/share/man/man8/volbind.8.gz \n"
			   "usr/share/man/man8/volhalt.8.gz volbind.8.gz\n"
			   "usr/share/man/man8/volstart.8.gz volbind.8.gz\n"
			   "usr/share/man/man8/voltab.8.gz \n");
	EXPECT_EQ(output_of("dpkg-deb -f '" + deb.string() + "' Package Version Section"),
		  "Package: volbind\nVersion: 0.3d\nSection: admin\n");
	std::string depends = output_of("dpkg-deb -f '" + deb.string() + "' Depends");
#ifdef VOLBIND_STATIC_BUILD
	EXPECT_EQ(depends, "\n"); // no Depends field

#elif defined(VOLBIND_SANITIZED_BUILD)
	EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
#else
	EXPECT_TRUE(std::regex_match(depends, std::regex("libc6 \\(>= [0-9.]+\\)\n"))) << depends;
#endif
}

TEST_F(Package, UnpackedExecutablesRun)
{
	testbed::Run how;
	how.program = root + "/usr/sbin/volhalt";
	EXPECT_EQ(bed->run({"volhalt", "-V"}, how),
		  (testbed::Result{"volhalt v0.3d compiled for md diskweave-0.42\n", bed->expand("usage :\tvolhalt [arivVpcf] [md-device] ...\n"), 1}));

	how.program = root + "/usr/sbin/voltab";
	testbed::Result line = bed->run({"voltab", "{md0}", "raid1,8k,1", "{c1}", "{c2}"}, how);
	ASSERT_EQ(line.status, 0) << line.err;
	how.program = root + "/usr/sbin/volbind";
	how.mdtab = line.out;
	EXPECT_EQ(bed->run({"volbind", "-a", "-r"}, how), (testbed::Result{"", "", 0}));
	EXPECT_EQ(bed->driver.requests(),
		  bed->expand("md0 register {c1.dev} ok\nmd0 register {c2.dev} ok\nmd0 start 0x00030101 ok\n"));
}

} // namespace
