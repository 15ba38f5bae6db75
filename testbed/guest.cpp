// SPDX-License-Identifier: GPL-2.0-or-later
#include "guest.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

namespace {

std::string slurp(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::string guest_unavailable()
{
	if (std::string(GUEST_VOLBIND).empty())
		return "the guest runs static executables, which a sanitizer build does not make";
	if (getuid() != 0)
		return "the guest's md driver tests need root";
	if (fs::exists(GUEST_DIR "/unavailable"))
		return slurp(GUEST_DIR "/unavailable");
	if (!fs::exists(GUEST_DIR "/ready"))
		return "no guest in " GUEST_DIR "; the test kernel.guest makes it";
	return "";
}

Guest::Guest()
{
	std::string name = (fs::temp_directory_path() / "voltest-guest.XXXXXX").string();
	if (mkdtemp(name.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	dir_ = name;
	share_ = dir_ + "/share";
	fs::create_directories(share_ + "/bin");
	fs::copy_file(GUEST_VOLBIND, share_ + "/bin/volbind");
	fs::copy_file(GUEST_VOLTAB, share_ + "/bin/voltab");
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
	if (!fill.empty())
		for (uint64_t done = 0; done < bytes; done += fill.size())
			image.write(fill.data(),
				    static_cast<std::streamsize>(std::min<uint64_t>(fill.size(), bytes - done)));
	image.close();
	fs::resize_file(path, bytes);
	disks_.push_back(path);
	return path;
}

void Guest::put(const std::string &name, const std::string &content) const
{
	std::ofstream(share_ + "/" + name, std::ios::binary) << content;
}

bool Guest::boot(const std::string &script, int seconds)
{
	put("run", script);
	return boot_image(GUEST_DIR "/initrd", {"guesttimeout=" + std::to_string(seconds - 5)}, seconds);
}

bool Guest::boot_image(const std::string &initrd, const std::vector<std::string> &arguments, int seconds)
{
	std::vector<std::string> args = {"sh", GUEST_BOOT, "-t", std::to_string(seconds),
					 "-s", share_,     "-l", dir_ + "/console"};
	for (const std::string &disk : disks_) {
		args.push_back("-d");
		args.push_back(disk);
	}
	args.insert(args.end(), {GUEST_DIR "/linux", initrd});
	args.insert(args.end(), arguments.begin(), arguments.end());
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	auto started = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		execv("/bin/sh", argv.data());
		_exit(127);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	console_ = slurp(dir_ + "/console");
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Guest::read(const std::string &name) const
{
	return slurp(share_ + "/" + name);
}

} // namespace testbed
