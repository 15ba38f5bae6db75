// SPDX-License-Identifier: GPL-2.0-or-later
#include "boot_common.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "common.h"
#include "guest.h"
#include "runner.h"
#include "tablesum.h"

namespace fs = std::filesystem;

namespace boot {

// Failure comes back as an empty path, and *why is written only then, so a caller tests the path
// first.
fs::path package(std::string *why)
{
	const char *dir = getenv("VOLBIND_PACKAGE_DIR");
	if (dir == nullptr) {
		*why = "VOLBIND_PACKAGE_DIR names no directory";
		return {};
	}
	// The first match is returned, in an order the iterator leaves unspecified, so the directory
	// should hold just one such package.
	for (const fs::directory_entry &file : fs::directory_iterator(dir))
		if (file.path().filename().string().starts_with("volbind_") && file.path().extension() == ".deb")
			return file.path();
	*why = std::string("no package in ") + dir;
	return {};
}

std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::string> &components, uint64_t bytes)
{
	std::vector<std::pair<uint64_t, std::string>> sized;
	// Table lines count 512-byte sectors, so 8 MiB becomes 16384. Giving the size spares looking
	// up components that exist only in the guest.
	for (const std::string &component : components)
		sized.emplace_back(bytes / 512, component);
	return testbed::table_line(array, options, word, sized);
}

std::string unique_marker(const std::string &what)
{
	std::random_device random;
	char digits[32];
	// Two 32-bit values give 16 hex digits, which fit the buffer with their terminator.
	snprintf(digits, sizeof digits, "%08x%08x", random(), random());
	return what + ", boot " + digits;
}

std::string hook_listing(bool settings, bool record)
{
	// The listing is compared as exact text, so the optional files keep their sorted places.
	return std::string(settings ? "etc/default/volbind\n" : "") + "etc/mdtab\n" +
	       (record ? "etc/volbind/state\n" : "") +
	       "module linear\n"
	       "module md-mod\n"
	       "module raid0\n"
	       "module raid1\n"
	       "module raid456\n"
	       "scripts/init-bottom/volbind\n"
	       "scripts/local-block/volbind\n"
	       "scripts/local-top/volbind\n"
	       "usr/sbin/volbind\n"
	       "usr/sbin/volbind-boot\n"
	       "usr/sbin/volhalt\n"
	       "usr/sbin/volstart\n"
	       "usr/sbin/voltab\n";
}

std::string unavailable(const std::string &tree, const std::string &what, const std::string &made_by)
{
	if (std::string why = testbed::guest_unavailable(); !why.empty())
		return why;
	if (std::string why = testbed::namespace_unavailable(); !why.empty())
		return why;
	// A recorded reason wins over a ready mark when the tree holds both.
	if (fs::exists(tree + "/unavailable"))
		return testbed::read_file(tree + "/unavailable");
	if (!fs::exists(tree + "/ready"))
		return "no " + what + " in " + tree + "; the test " + made_by + " makes it";
	return "";
}

Needs needs(const std::string &tree, const std::string &what, const std::string &made_by)
{
	Needs n;
	n.skip = unavailable(tree, what, made_by);
	// A skipped test never looks for the package, so deb and missing both stay empty: check skip
	// before deb.
	if (n.skip.empty())
		n.deb = package(&n.missing);
	return n;
}

std::string output_of(const std::string &command)
{
	testbed::Run how;
	how.program = "/bin/sh";
	how.mdtab_kind = testbed::TableKind::inherited;
	// Only standard output is returned; the command's status and error text are dropped.
	return testbed::run_tool({"sh", "-c", command}, how).out;
}

} // namespace boot
