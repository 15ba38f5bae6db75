// SPDX-License-Identifier: GPL-2.0-or-later
#include "driver.h"
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef MDSTAND_PATH
#define MDSTAND_PATH "mdstand"
#endif

namespace testbed {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_LIMIT = 5s;
constexpr auto POLL = 2ms;

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error("mdstand: " + what);
}

std::string stand_path()
{
	return env_or("MDSTAND", MDSTAND_PATH);
}

std::string comm(pid_t pid)
{
	// A process that has gone gives "", which matches no helper name in teardown().
	std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
	if (!name.empty() && name.back() == '\n')
		name.pop_back();
	return name;
}

// /proc/PID/task/TID/children is there only where the kernel was built with
// it: look at every process instead.
std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> out;
	for (const std::string &name : directory_entries("/proc")) {
		char *end = nullptr;
		const long pid = std::strtol(name.c_str(), &end, 10);
		// "self" parses as 0 and a name with trailing letters leaves *end set, so only whole
		// positive numbers pass.
		if (pid <= 0 || *end != '\0')
			continue;
		pid_t ppid = 0;
		// A process can end between the listing and this read; its state is then 0 and it is
		// skipped.
		if (process_state(static_cast<pid_t>(pid), &ppid) != 0 && ppid == parent)
			out.push_back(static_cast<pid_t>(pid));
	}
	return out;
}

void remove_tree(const std::string &dir)
{
	// Only what the Driver puts there; never recurse into a mount.
	for (const char *name : {"/requests.log", "/stand.err"})
		unlink((dir + name).c_str());
	// rmdir takes only an empty directory, so an unexpected file is left in place along with the
	// directories above it.
	if (!mounted_at(dir + "/mnt"))
		rmdir((dir + "/mnt").c_str());
	rmdir(dir.c_str());
}

} // namespace

std::string driver_unavailable()
{
	if (geteuid() != 0)
		return "not root";
	// Root without CAP_SYS_ADMIN (an unprivileged container) cannot mount.
	std::istringstream status(read_file("/proc/self/status"));
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("CapEff:", 0) != 0)
			continue;
		// The mask is hexadecimal and starts after the 7 characters of "CapEff:"; strtoull skips
		// the tab between them.
		const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
		if ((caps & (1ull << 21)) == 0)
			return "no CAP_SYS_ADMIN";
	}
	// Opening the device also shows a refusal that a look at its permission bits would miss.
	const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fuse < 0)
		return std::string("no /dev/fuse (") + std::strerror(errno) + ")";
	close(fuse);
	bool helper = false;
	std::string path = env_or("PATH", "");
	// The usual directories come last, so the helper is found even with PATH unset. Empty entries
	// are skipped below.
	path += ":/usr/bin:/bin";
	std::istringstream dirs(path);
	for (std::string d; std::getline(dirs, d, ':') && !helper;)
		helper = !d.empty() && access((d + "/fusermount3").c_str(), X_OK) == 0;
	if (!helper)
		return "no fusermount3 (needed for auto_unmount)";
	const std::string stand = stand_path();
	if (access(stand.c_str(), X_OK) != 0)
		return "no mdstand at " + stand;
	return "";
}

Driver::Driver()
{
	dir_ = make_temp_dir("mdstand");
	mnt_ = dir_ + "/mnt";
	// When a constructor throws, its destructor does not run, so the handler has to call
	// teardown() itself. That works from any point because teardown() checks which members are
	// set.
	try {
		if (mkdir(mnt_.c_str(), 0755) != 0)
			throw failure("mdstand: mkdir " + mnt_);
		const std::string stand = stand_path();
		const std::string log = dir_ + "/requests.log";
		const std::string err = dir_ + "/stand.err";
		// requests() works before the first ioctl.
		const int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (logfd < 0)
			throw failure("mdstand: " + log);
		close(logfd);
		const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		const int nullfd = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (errfd < 0 || nullfd < 0)
			throw failure("mdstand: opening " + err + " or /dev/null");

		// Built before the fork, because allocating memory in the child is not async-signal-safe.
		// execv takes pointers to non-const characters, hence the local copies.
		std::string a0 = stand, a1 = "--log", a2 = log, a3 = mnt_;
		char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
		// Taken before the fork for the child to compare with. If the parent died before prctl
		// took effect, no signal would ever come; getppid() then differs and the child ends at
		// once.
		const pid_t parent = getpid();
		pid_ = fork();
		if (pid_ == 0) {
			// Only async-signal-safe calls until exec.  The daemon must not outlive
			// the test: if it dies, SIGTERM makes the daemon unmount and end.
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			if (getppid() != parent)
				_exit(127);
			// The copies made by dup2 do not carry O_CLOEXEC, so they survive the exec while the
			// original descriptors close.
			dup2(nullfd, 0);
			dup2(nullfd, 1);
			dup2(errfd, 2);
			execv(argv[0], argv);
			_exit(127);
		}
		// The two close calls may overwrite errno, which failure() reads if the fork failed.
		const int fork_err = errno;
		close(errfd);
		close(nullfd);
		errno = fork_err;
		if (pid_ < 0)
			throw failure("mdstand: fork");

		const auto deadline = Clock::now() + START_LIMIT;
		for (;;) {
			int status = 0;
			// Checked on each round so that a daemon that dies early is reported at once with its
			// error output, not after the full limit.
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				// From here on the pid may belong to another process, so teardown() must neither
				// signal it nor wait for it.
				reaped_ = true;
				std::string why = WIFEXITED(status)
							  ? "exited with status " + std::to_string(WEXITSTATUS(status))
							  : "killed by signal " + std::to_string(WTERMSIG(status));
				// 127 is what the child returns when execv fails, so the path is added to the
				// message.
				if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
					why += " (could not run " + stand + ")";
				fail(why + " before mounting " + mnt_ + ": " + read_file(err));
			}
			// Look in mountinfo first: stat on the bare directory would succeed too.
			struct stat st {};
			if (mounted_at(mnt_) && stat((mnt_ + "/state").c_str(), &st) == 0)
				break;
			if (Clock::now() > deadline)
				fail("no mount on " + mnt_ + " within 5 s: " + read_file(err));
			std::this_thread::sleep_for(POLL);
		}
		// Noted while the daemon lives: once it ends, its children get another parent and
		// children_of() no longer finds them.
		helpers_ = children_of(pid_);
	} catch (...) {
		teardown();
		throw;
	}
}

Driver::~Driver()
{
	teardown();
}

std::string Driver::array(int n) const
{
	return mnt_ + "/md" + std::to_string(n);
}
std::string Driver::mount_point() const
{
	return mnt_;
}
std::string Driver::directory() const
{
	return dir_;
}

std::string Driver::requests() const
{
	return read_file(record_file());
}

std::string Driver::record_file() const
{
	return dir_ + "/requests.log";
}

std::string Driver::state() const
{
	const std::string path = mnt_ + "/state";
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		throw failure("mdstand: " + path);
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<std::size_t>(n));
	// Saved before close can change it. The loop ends with n at 0 on end of file and at -1 on an
	// error.
	const int err = errno;
	close(fd);
	if (n < 0)
		fail(path + ": " + std::strerror(err));
	return text;
}

void Driver::control(const std::string &line)
{
	const std::string path = mnt_ + "/ctl";
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		throw failure("mdstand: " + path);
	// The whole command goes in a single write, and the daemon's refusal comes back as that
	// write's error.
	const ssize_t n = write(fd, line.data(), line.size());
	const int err = errno;
	close(fd);
	// A short write sets no errno, so it is reported as EIO. The message drops the line's last
	// character, so callers must end the line with a newline.
	if (n != static_cast<ssize_t>(line.size()))
		fail("ctl refused \"" + line.substr(0, line.size() - 1) + "\": " + std::strerror(n < 0 ? err : EIO));
}

void Driver::fail_next(int array, std::string_view request, int err)
{
	control("fail md" + std::to_string(array) + " " + std::string(request) + " " + std::to_string(err) + "\n");
}

void Driver::vanish_after(unsigned long answered)
{
	control("vanish " + std::to_string(answered) + "\n");
}

bool Driver::reap(std::chrono::milliseconds limit)
{
	const auto deadline = Clock::now() + limit;
	while (!reaped_) {
		int status = 0;
		const pid_t r = waitpid(pid_, &status, WNOHANG);
		// A result of 0 means the daemon still runs. ECHILD means there is no such child left to
		// wait for, which counts as ended.
		if (r == pid_ || (r < 0 && errno == ECHILD)) {
			reaped_ = true;
		} else {
			if (Clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(POLL);
		}
	}
	return true;
}

bool Driver::wait_vanished(std::chrono::milliseconds limit)
{
	// Set before reap(), so that the wait for the process and the wait for the mount share one
	// limit.
	const auto deadline = Clock::now() + limit;
	if (!reap(limit))
		return false;
	while (mounted_at(mnt_)) {
		if (Clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(POLL);
	}
	return true;
}

void Driver::teardown() noexcept
{
	try {
		// Searched again because a constructor that failed early never filled helpers_. It must
		// happen before the daemon is ended, while the helpers are still its children.
		if (pid_ > 0 && !reaped_)
			for (pid_t h : children_of(pid_))
				if (std::find(helpers_.begin(), helpers_.end(), h) == helpers_.end())
					helpers_.push_back(h);
		// Detach first: no new request reaches the daemon, and once no file is
		// open the kernel drops the connection, which ends the daemon by itself.
		if (!mnt_.empty() && mounted_at(mnt_))
			umount2(mnt_.c_str(), MNT_DETACH);
		if (pid_ > 0 && !reaped_) {
			kill(pid_, SIGTERM);
			// SIGTERM gets three seconds, then SIGKILL, which cannot be caught. The long second
			// limit in effect waits until the process is reaped.
			if (!reap(3s)) {
				kill(pid_, SIGKILL);
				reap(1h);
			}
		}
		// The auto_unmount helper ends once the daemon's socket closes.
		const auto deadline = Clock::now() + 3s;
		// All helpers share one deadline. The name is compared each time because a pid may have
		// been reused by an unrelated process, which must not be killed.
		for (pid_t h : helpers_) {
			while (!process_gone(h) && comm(h) == "fusermount3" && Clock::now() < deadline)
				std::this_thread::sleep_for(POLL);
			if (!process_gone(h) && comm(h) == "fusermount3")
				kill(h, SIGKILL);
		}
		// A mount that came up while the daemon was being ended.
		if (!mnt_.empty() && mounted_at(mnt_))
			umount2(mnt_.c_str(), MNT_DETACH);
		// Last, after the unmounts, so that the mount point is a plain empty directory again.
		if (!dir_.empty())
			remove_tree(dir_);
	} catch (...) {
		// Out of memory in a destructor: nothing better to do than leave the rest.
	}
}

} // namespace testbed
