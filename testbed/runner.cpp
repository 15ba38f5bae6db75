// SPDX-License-Identifier: GPL-2.0-or-later
#include "runner.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

namespace {

constexpr int TIMEOUT_MS = 30000;

std::runtime_error failure(const std::string &what)
{
	return std::runtime_error(what + ": " + strerror(errno));
}

// A temporary directory removed with everything in it.
struct TempDir {
	fs::path path;
	TempDir()
	{
		std::string name = (fs::temp_directory_path() / "voltest-run.XXXXXX").string();
		if (mkdtemp(name.data()) == nullptr)
			throw failure("mkdtemp");
		path = name;
	}
	~TempDir()
	{
		std::error_code ignored;
		fs::remove_all(path, ignored);
	}
};

[[noreturn]] void die(const char *what)
{
	dprintf(2, "test bed: %s: %s\n", what, strerror(errno));
	_exit(127);
}

// In the child: gives it a private /etc with the table the run asks for,
// then becomes the tool. Only async-signal-safe calls from here on.
[[noreturn]] void become_tool(const char *program, char *const argv[], const char *overlay,
			      const Run &how, int out, int err)
{
	if (unshare(CLONE_NEWNS) != 0)
		die("unshare");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		die("making / private");
	if (mount("overlay", "/etc", "overlay", 0, overlay) != 0)
		die("overlay on /etc");
	if (how.max_files != 0) {
		rlimit limit{static_cast<rlim_t>(how.max_files), static_cast<rlim_t>(how.max_files)};
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
			die("setrlimit");
	}
	if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
		die("chdir");
	if (how.uid != 0 && (setgid(how.uid) != 0 || setuid(how.uid) != 0))
		die("setuid");
	int null = open("/dev/null", O_RDONLY);
	if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
		die("redirecting");
	execv(program, argv);
	die(program);
}

void read_into(int fd, std::string &to, bool &open)
{
	char buffer[65536];
	ssize_t n = read(fd, buffer, sizeof buffer);
	if (n > 0)
		to.append(buffer, static_cast<size_t>(n));
	else if (n == 0 || errno != EINTR)
		open = false;
}

// Valgrind names its program by the path it starts, so under memcheck a link
// named like argv[0]'s last component stands in for the tool; an argv[0]
// without one cannot be expressed and runs natively.
std::string memcheck_stand_in(const std::vector<std::string> &argv, const fs::path &dir,
			      const std::string &program)
{
	if (getenv("VOLBIND_MEMCHECK") == nullptr || argv.empty())
		return "";
	fs::path name = fs::path(argv[0]).filename();
	if (name.empty() || name == "." || name == ".." || name.string().size() > NAME_MAX)
		return "";
	fs::create_directory(dir / "bin");
	fs::create_symlink(program, dir / "bin" / name);
	return (dir / "bin" / name).string();
}

// What memcheck reported, without its notices about the md requests, which
// carry no size or direction bits for it to check.
std::string memcheck_report(const fs::path &log)
{
	std::ifstream in(log);
	std::string report, line;
	while (std::getline(in, line))
		if (line.find("noted but unhandled ioctl") == std::string::npos &&
		    line.find("could cause spurious value errors") == std::string::npos &&
		    line.find("README_MISSING_SYSCALL_OR_IOCTL") == std::string::npos)
			report += line + "\n";
	return report;
}

} // namespace

std::string namespace_unavailable()
{
	if (geteuid() != 0)
		return "not root: a private mount namespace with an overlay /etc needs root";
	std::ifstream filesystems("/proc/filesystems");
	std::string line;
	while (std::getline(filesystems, line))
		if (line.ends_with("\toverlay"))
			return "";
	return "no overlay file system in this kernel";
}

static std::string from_environment(const char *name, const char *built)
{
	const char *path = getenv(name);
	return path != nullptr && *path != '\0' ? path : built;
}

std::string tool_path()
{
	return from_environment("VOLBIND", VOLBIND_PATH);
}

std::string voltab_path()
{
	return from_environment("VOLTAB", VOLTAB_PATH);
}

Result run_tool(const std::vector<std::string> &argv, const Run &how)
{
	TempDir dir;
	fs::path upper = dir.path / "upper", work = dir.path / "work";
	fs::create_directory(upper);
	fs::create_directory(work);
	fs::path table = upper / "mdtab";
	if (how.mdtab_directory)
		fs::create_directory(table);
	else if (how.mdtab) {
		std::ofstream(table, std::ios::binary) << *how.mdtab;
		chmod(table.c_str(), how.mdtab_mode);
	} else if (mknod(table.c_str(), S_IFCHR, makedev(0, 0)) != 0)
		// A whiteout: no table, even if the host had one.
		throw failure("mknod " + table.string());
	std::string overlay = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
	std::string program = how.program.empty() ? tool_path() : how.program;
	if (how.uid != 0) {
		// The build may lie where the other user cannot reach it: run a copy
		// from the run's own directory, opened up to that user.
		chmod(dir.path.c_str(), 0755);
		fs::path copy = dir.path / "tool";
		fs::copy_file(program, copy);
		chmod(copy.c_str(), 0755);
		program = copy.string();
	}

	std::vector<std::string> words = argv;
	fs::path log = dir.path / "memcheck.log";
	std::string stand_in = memcheck_stand_in(argv, dir.path, program);
	if (!stand_in.empty()) {
		words = {"valgrind", "--quiet", "--log-file=" + log.string(), "--leak-check=full",
			 "--show-leak-kinds=definite,indirect,possible",
			 "--errors-for-leak-kinds=definite,indirect,possible", stand_in};
		words.insert(words.end(), argv.begin() + 1, argv.end());
		program = VALGRIND_PATH;
		if (how.uid != 0) {
			// The other user writes the log.
			std::ofstream{log};
			if (chown(log.c_str(), how.uid, how.uid) != 0)
				throw failure("chown " + log.string());
		}
	}
	std::vector<char *> args;
	for (const std::string &arg : words)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);

	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw failure("pipe");
	pid_t pid = fork();
	if (pid < 0)
		throw failure("fork");
	if (pid == 0)
		become_tool(program.c_str(), args.data(), overlay.c_str(), how, out[1], err[1]);
	close(out[1]);
	close(err[1]);

	Result result{"", "", -1};
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	bool out_open = true, err_open = true;
	while (out_open || err_open) {
		fds[0].fd = out_open ? out[0] : -1;
		fds[1].fd = err_open ? err[0] : -1;
		int ready = poll(fds, 2, TIMEOUT_MS);
		if (ready == 0) {
			kill(pid, SIGKILL);
			break;
		}
		if (ready < 0)
			continue;
		if (fds[0].revents != 0)
			read_into(out[0], result.out, out_open);
		if (fds[1].revents != 0)
			read_into(err[0], result.err, err_open);
	}
	close(out[0]);
	close(err[0]);
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	// The tool only reads the table; a run that changed it fails.
	if (how.mdtab && !how.mdtab_directory) {
		std::ifstream in(table, std::ios::binary);
		std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (after != *how.mdtab)
			result.err += "test bed: the run changed /etc/mdtab\n";
	}
	if (!stand_in.empty()) {
		for (std::string *text : {&result.out, &result.err})
			for (size_t at = text->find(stand_in); at != std::string::npos; at = text->find(stand_in, at))
				text->replace(at, stand_in.size(), argv[0]);
		result.err += memcheck_report(log);
	}
	return result;
}

} // namespace testbed
