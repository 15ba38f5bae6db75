// SPDX-License-Identifier: GPL-2.0-or-later
#include "guest.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "common.h"
#include "runner.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

// Builds a private directory on the host, runs the boot script on it through /bin/sh and keeps
// what came back. The constructor lays out the share with the tools and the destructor deletes the
// whole directory, so no path handed out outlives the object. Disks must be added before booting:
// boot_image() passes them in the order of disks_, and disk_node() relies on that order. boot()
// only stores the script as run in the share and goes on to boot_image().
std::string machine_dir()
{
	return GUEST_DIR "/" + guest_machine();
}

std::string first_line(const std::string &text)
{
	return text.substr(0, text.find('\n'));
}

} // namespace

std::string guest_machine()
{
	return env_or("VOLBIND_GUEST", "uml-6.1");
}

std::string guest_unavailable()
{
	if (std::string(GUEST_VOLBIND).empty())
		return "the guest runs static executables, which a sanitizer build does not make";
	if (getuid() != 0)
		return "the guest's md driver tests need root";
	const std::string dir = machine_dir();
	if (fs::exists(dir + "/unavailable"))
		return read_file(dir + "/unavailable");
	if (!fs::exists(dir + "/ready"))
		return "no guest in " + dir + "; the test kernel.guest." + guest_machine() + " makes it";
	return "";
}

// machine_dir_ is declared before kind_, so it is already set when kind_ reads the machine file.
Guest::Guest() : machine_dir_(machine_dir()), kind_(first_line(read_file(machine_dir_ + "/machine")))
{
	dir_ = make_temp_dir("voltest-guest");
	share_ = dir_ + "/share";
	fs::create_directories(share_ + "/bin");
	fs::copy_file(GUEST_VOLBIND, share_ + "/bin/volbind");
	fs::copy_file(GUEST_VOLTAB, share_ + "/bin/voltab");
	// The targets are relative, so the links still resolve where the guest mounts the share.
	for (const char *link : {"volstart", "volhalt"})
		fs::create_symlink("volbind", share_ + "/bin/" + link);
}

Guest::~Guest()
{
	std::error_code ignored;
	fs::remove_all(dir_, ignored);
}

std::string Guest::add_disk(uint64_t bytes, const std::string &fill)
{
	std::string path = dir_ + "/disk" + std::to_string(disks_.size());
	std::ofstream image(path, std::ios::binary);
	// The last piece is cut to size: 8 bytes with a fill of 3 are written as 3, 3 and 2.
	if (!fill.empty())
		for (uint64_t done = 0; done < bytes; done += fill.size())
			image.write(fill.data(),
				    static_cast<std::streamsize>(std::min<uint64_t>(fill.size(), bytes - done)));
	image.close();
	// Without a fill the file is still empty here, and growing it leaves a hole that takes no data
	// blocks.
	fs::resize_file(path, bytes);
	disks_.push_back(path);
	return path;
}

std::string Guest::disk_node(int n) const
{
	return (kind_ == "qemu" ? "/dev/vd" : "/dev/ubd") + std::string(1, static_cast<char>('a' + n));
}

void Guest::put(const std::string &name, const std::string &content) const
{
	std::ofstream(share_ + "/" + name, std::ios::binary) << content;
}

bool Guest::boot(const std::string &script, int seconds, const std::vector<std::string> &arguments)
{
	put("run", script);
	// The guest is told 5 seconds less than the limit, 55 for 60, so its own timeout can come
	// first.
	std::vector<std::string> all = {"guesttimeout=" + std::to_string(seconds - 5)};
	all.insert(all.end(), arguments.begin(), arguments.end());
	return boot_image(initrd(), all, seconds);
}

bool Guest::boot_image(const std::string &initrd, const std::vector<std::string> &arguments, int seconds)
{
	std::vector<std::string> args = {
		"sh", GUEST_BOOT, "-M", kind_, "-t", std::to_string(seconds), "-s", share_, "-l", dir_ + "/console"};
	for (const std::string &disk : disks_) {
		args.push_back("-d");
		args.push_back(disk);
	}
	args.insert(args.end(), {machine_dir_ + "/kernel", initrd});
	args.insert(args.end(), arguments.begin(), arguments.end());
	Run how;
	how.program = "/bin/sh";
	how.mdtab_kind = TableKind::inherited;
	// guest/boot keeps to the guest's limit; this one is for boot itself.
	how.limit = std::chrono::seconds(seconds + 60);
	auto started = std::chrono::steady_clock::now();
	Result r = run_tool(args, how);
	seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	console_ = read_file(dir_ + "/console") + r.out + r.err;
	// What boot says of a guest shows in the test's log, also when it passed.
	if (!r.err.empty())
		fprintf(stderr, "%s", r.err.c_str());
	return r.status == 0;
}

std::string Guest::read(const std::string &name) const
{
	return read_file(share_ + "/" + name);
}

bool Guest::has_linear() const
{
	// The newline and the equals sign demand a set option: a commented line saying it is not set
	// does not match.
	return read_file(machine_dir_ + "/config").find("\nCONFIG_MD_LINEAR=") != std::string::npos;
}

} // namespace testbed
