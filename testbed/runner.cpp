// SPDX-License-Identifier: GPL-2.0-or-later
#include "runner.h"
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace testbed {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the run's process group is killed, how long its pipes may take to
// give up what they still hold.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(1);
// How often the runner looks whether the tool has opened a FIFO table.
constexpr auto READER_POLL = milliseconds(1);

// A descriptor closed when it goes.
struct Fd {
	int fd = -1;
	Fd() = default;
	explicit Fd(int fd) : fd(fd) {}
	Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
	Fd &operator=(Fd &&other) noexcept
	{
		if (this != &other) {
			reset();
			fd = std::exchange(other.fd, -1);
		}
		return *this;
	}
	~Fd() { reset(); }
	void reset()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	explicit operator bool() const { return fd >= 0; }
};

struct Pipe {
	Fd read, write;
};

Pipe make_pipe()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		throw failure("pipe");
	return {Fd(ends[0]), Fd(ends[1])};
}

// Puts the whole text into a pipe at once, so that its writer never waits for
// a reader that stops early.
void fill(int fd, const std::string &text)
{
	if (static_cast<size_t>(fcntl(fd, F_GETPIPE_SZ)) < text.size() &&
	    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(text.size())) < 0)
		throw failure("a table of " + std::to_string(text.size()) + " bytes in one pipe");
	for (size_t done = 0; done < text.size();) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno != EINTR)
			throw failure("writing the table into its pipe");
		done += n > 0 ? static_cast<size_t>(n) : 0;
	}
}

// One captured stream of the tool, kept up to KEPT_OUTPUT bytes.
struct Capture {
	Fd fd;
	std::string text;
	bool cut = false;

	explicit Capture(Fd from) : fd(std::move(from)) {}

	void read_some()
	{
		char buffer[65536];
		ssize_t n = read(fd.fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			return;
		if (n <= 0) {
			fd.reset();
			return;
		}
		size_t keep = std::min(static_cast<size_t>(n), KEPT_OUTPUT - text.size());
		text.append(buffer, keep);
		cut = cut || keep < static_cast<size_t>(n);
	}

	std::string kept() const { return cut ? text + std::string(CUT_NOTE) : text; }
};

// The started tool: its process group is killed and the tool reaped however
// the run ends, exceptions included.
struct Started {
	pid_t pid;
	Fd exited; // a pidfd, readable once the tool has ended
	bool reaped = false;

	explicit Started(pid_t pid) : pid(pid)
	{
		// The child does the same; whichever comes first makes the group.
		setpgid(pid, pid);
		exited = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
		if (!exited) {
			int saved = errno;
			end_group();
			errno = saved;
			throw failure("pidfd_open");
		}
	}
	Started(const Started &) = delete;
	Started &operator=(const Started &) = delete;
	~Started()
	{
		if (!reaped)
			end_group();
	}

	// Until the tool is reaped its id cannot be reused, so it still names
	// only the run's group.
	void kill_group() const { kill(-pid, SIGKILL); }

	void end_group()
	{
		kill_group();
		wait_status();
	}

	int wait_status()
	{
		int status = 0;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
		reaped = true;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
};

// The descriptors the child ends up with, and the pipes of the hand-over
// with the runner before a FIFO table (-1 when unused).
struct ChildFds {
	int input, out, err;
	int ready, go;
	pid_t runner;
};

[[noreturn]] void die(const char *what)
{
	dprintf(2, "test bed: %s: %s\n", what, strerror(errno));
	_exit(127);
}

// In the child: gives it a private /etc with the table the run asks for
// (none for an inherited one) and the run's descriptors. Only
// async-signal-safe calls from here on.
void enter_run(const char *overlay, const Run &how, const ChildFds &fds)
{
	if (setpgid(0, 0) != 0)
		die("setpgid");
	if (how.mdtab_kind != TableKind::inherited && how.table_at.empty() &&
	    (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	     mount("overlay", "/etc", "overlay", 0, overlay) != 0))
		die("a private /etc");
	if (fds.ready >= 0) {
		// The runner opens the FIFO table's writer through this namespace.
		char byte = 0;
		if (write(fds.ready, &byte, 1) != 1 || read(fds.go, &byte, 1) != 1)
			die("waiting for the table's writer");
	}
	if (how.max_files != 0) {
		rlimit limit{static_cast<rlim_t>(how.max_files), static_cast<rlim_t>(how.max_files)};
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
			die("setrlimit");
	}
	if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
		die("chdir");
	if (how.uid != 0 && (setgid(how.uid) != 0 || setuid(how.uid) != 0))
		die("setuid");
	// A killed runner takes the run with it (set after setuid, which clears it).
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != fds.runner)
		die("following the runner");
	if ((fds.input >= 0 && dup2(fds.input, 0) < 0) || (fds.out >= 0 && dup2(fds.out, 1) < 0) ||
	    (fds.err >= 0 && dup2(fds.err, 2) < 0))
		die("redirecting");
	for (int fd : how.closed)
		close(fd);
}

// Opens the FIFO table for writing once the child has mounted its overlay,
// through the child's namespace: the upper layer's node is a FIFO of its own;
// or, for a table at Run::table_at, there.
// A reader of the runner's holds the FIFO open while the text goes in.
Fd open_fifo_writer(pid_t pid, int ready, int go, const std::string &text, const Run &how)
{
	char byte = 0;
	if (read(ready, &byte, 1) != 1)
		return Fd(); // the child failed and says why
	std::string path = how.table_at.empty() ? "/proc/" + std::to_string(pid) + "/root/etc/mdtab" : how.table_at;
	Fd holder(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	Fd writer(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	if (!holder || !writer)
		throw failure(path);
	fill(writer.fd, text);
	if (write(go, &byte, 1) != 1)
		throw failure("starting the tool");
	return writer;
}

// A pipe's write end reports an error while nobody has the other end open.
bool has_reader(const Fd &writer)
{
	pollfd p{writer.fd, POLLOUT, 0};
	return poll(&p, 1, 0) >= 0 && (p.revents & POLLERR) == 0;
}

enum class End { exited, timed_out, cancelled };

// Collects the tool's output until it ends, the limit passes or the run is
// cancelled, then kills what is left of its process group and reads what the
// pipes still hold. The FIFO table's writer closes once the tool has opened
// the FIFO.
End collect(Started &tool, Capture &out, Capture &err, Fd &writer, const Run &how)
{
	const auto deadline = Clock::now() + how.limit;
	std::optional<End> end;
	while (!end) {
		auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
		if (writer)
			left = std::min<milliseconds>(left, READER_POLL);
		pollfd fds[4] = {{tool.exited.fd, POLLIN, 0},
				 {out.fd.fd, POLLIN, 0},
				 {err.fd.fd, POLLIN, 0},
				 {how.cancel, POLLIN, 0}};
		if (poll(fds, 4, static_cast<int>(std::max<milliseconds>(left, milliseconds(0)).count())) < 0 &&
		    errno != EINTR)
			throw failure("poll");
		if (fds[1].revents != 0)
			out.read_some();
		if (fds[2].revents != 0)
			err.read_some();
		if (writer && has_reader(writer))
			writer.reset();
		if (fds[0].revents != 0)
			end = End::exited;
		else if (fds[3].revents != 0)
			end = End::cancelled;
		else if (Clock::now() >= deadline)
			end = End::timed_out;
	}
	tool.kill_group();
	const auto drained = Clock::now() + DRAIN_LIMIT;
	while ((out.fd || err.fd) && Clock::now() < drained) {
		pollfd fds[2] = {{out.fd.fd, POLLIN, 0}, {err.fd.fd, POLLIN, 0}};
		auto left = std::chrono::ceil<milliseconds>(drained - Clock::now());
		if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
			continue;
		if (fds[0].revents != 0)
			out.read_some();
		if (fds[1].revents != 0)
			err.read_some();
	}
	return *end;
}

// Valgrind names its program by the path it starts, so under memcheck a link
// named like argv[0]'s last component stands in for the tool; an argv[0]
// without one cannot be expressed and runs natively.
std::string memcheck_stand_in(const std::vector<std::string> &argv, const fs::path &dir, const std::string &program,
			      const Run &how)
{
	// Valgrind opens files of its own on descriptors the tool started
	// without, so such runs stay native too.
	if (getenv("VOLBIND_MEMCHECK") == nullptr || argv.empty() || !how.closed.empty())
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
	return "the running kernel has no overlay file system";
}

std::string tool_path()
{
	return env_or("VOLBIND", VOLBIND_PATH);
}

std::string voltab_path()
{
	return env_or("VOLTAB", VOLTAB_PATH);
}

namespace {

// Refuses a run whose options contradict each other.
void check_options(const Run &how)
{
	for (int fd : how.closed)
		if (fd < 0 || fd > 2)
			throw std::invalid_argument("only descriptors 0, 1 and 2 can start closed");
	auto is_closed = [&](int fd) {
		return std::find(how.closed.begin(), how.closed.end(), fd) != how.closed.end();
	};
	if ((is_closed(0) || how.inherit_stdio) && how.mdtab_kind == TableKind::stdin_pipe)
		throw std::invalid_argument("a table behind standard input needs descriptor 0 of its own");
	if (how.output != Run::Output::apart && (is_closed(1) || is_closed(2) || how.inherit_stdio))
		throw std::invalid_argument("standard output goes somewhere else only when 1 and 2 are captured");
	if (how.output_fd >= 0 && (is_closed(1) || how.inherit_stdio || how.output != Run::Output::apart))
		throw std::invalid_argument(
			"standard output on a descriptor of the test's is neither closed nor captured");
}

// Puts the run's /etc/mdtab into the overlay's upper layer.
void make_table(const fs::path &table, const Run &how)
{
	switch (how.mdtab_kind) {
	case TableKind::file:
		if (how.mdtab) {
			std::ofstream(table, std::ios::binary) << *how.mdtab;
			chmod(table.c_str(), how.mdtab_mode);
		} else if (how.table_at.empty() && mknod(table.c_str(), S_IFCHR, makedev(0, 0)) != 0) {
			// A whiteout: no table, even if the host had one.
			throw failure("mknod " + table.string());
		}
		break;
	case TableKind::directory:
		fs::create_directory(table);
		break;
	case TableKind::stdin_pipe:
		fs::create_symlink("/dev/stdin", table);
		break;
	case TableKind::dangling_link:
		fs::create_symlink("/nonexistent/mdtab", table);
		break;
	case TableKind::fifo:
	case TableKind::fifo_without_writer:
		if (mkfifo(table.c_str(), 0600) != 0 || chmod(table.c_str(), how.mdtab_mode) != 0)
			throw failure("mkfifo " + table.string());
		break;
	case TableKind::inherited:
		break;
	}
}

// The program a run starts: under another user, a copy in the run's own
// directory, since the build may lie where that user cannot reach it.
std::string program_of(const Run &how, const fs::path &dir)
{
	std::string program = how.program.empty() ? tool_path() : how.program;
	if (how.uid == 0)
		return program;
	chmod(dir.c_str(), 0755);
	fs::path copy = dir / "tool";
	fs::copy_file(program, copy);
	chmod(copy.c_str(), 0755);
	return copy.string();
}

// What the run executes: the program with its arguments, or valgrind's
// memcheck over a stand-in for it (memcheck_stand_in).
struct Command {
	std::string program;
	std::vector<std::string> words;
	std::string stand_in; // empty when not under memcheck
	fs::path log;
};

Command command_of(const std::vector<std::string> &argv, const std::string &program, const fs::path &dir,
		   const Run &how)
{
	Command c{program, argv, memcheck_stand_in(argv, dir, program, how), dir / "memcheck.log"};
	if (c.stand_in.empty())
		return c;
	c.words = {"valgrind",
		   "--quiet",
		   "--log-file=" + c.log.string(),
		   "--leak-check=full",
		   "--show-leak-kinds=definite,indirect,possible",
		   "--errors-for-leak-kinds=definite,indirect,possible",
		   c.stand_in};
	c.words.insert(c.words.end(), argv.begin() + 1, argv.end());
	c.program = VALGRIND_PATH;
	if (how.uid != 0) {
		// The other user writes the log.
		std::ofstream{c.log};
		if (chown(c.log.c_str(), how.uid, how.uid) != 0)
			throw failure("chown " + c.log.string());
	}
	return c;
}

// The runner's ends of the run's descriptors, and the child's until the fork.
struct Plumbing {
	Fd input;
	Pipe out, err, ready, go;
	int child_out = -1;
};

Plumbing plumbing_of(const Run &how, const std::string &text)
{
	auto is_closed = [&](int fd) {
		return std::find(how.closed.begin(), how.closed.end(), fd) != how.closed.end();
	};
	Plumbing p;
	if (how.inherit_stdio) {
		// The child keeps the runner's descriptors 0, 1 and 2.
	} else if (how.mdtab_kind == TableKind::stdin_pipe) {
		// The writer is done and gone before the tool starts.
		Pipe table_pipe = make_pipe();
		fill(table_pipe.write.fd, text);
		p.input = std::move(table_pipe.read);
	} else {
		p.input = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
		if (!p.input)
			throw failure("/dev/null");
	}
	if (!is_closed(1) && !how.inherit_stdio && how.output != Run::Output::with_errors && how.output_fd < 0)
		p.out = make_pipe();
	if (!is_closed(2) && !how.inherit_stdio)
		p.err = make_pipe();
	if (how.output == Run::Output::reader_gone)
		p.out.read.reset();
	p.child_out = how.output == Run::Output::with_errors ? p.err.write.fd : p.out.write.fd;
	if (how.output_fd >= 0)
		p.child_out = how.output_fd;
	if (how.mdtab_kind == TableKind::fifo) {
		p.ready = make_pipe();
		p.go = make_pipe();
	}
	return p;
}

// What the run gave, with the runner's notes: how it ended, a table it
// changed, and memcheck's report with the stand-in's name mapped back.
Result finished(Result result, End end, const Run &how, const fs::path &table, const Command &command,
		const std::vector<std::string> &argv)
{
	if (end == End::timed_out)
		result.err += "test bed: killed at the run's limit of " + std::to_string(how.limit.count()) + " ms\n";
	else if (end == End::cancelled)
		result.err += "test bed: run cancelled\n";
	// The tool only reads the table; a run that changed it fails.
	if (how.mdtab && how.mdtab_kind == TableKind::file) {
		// A table of the test's own that its user may not read is read
		// here all the same.
		if (!how.table_at.empty())
			chmod(table.c_str(), how.mdtab_mode | S_IRUSR);
		if (read_file(table) != *how.mdtab)
			result.err += "test bed: the run changed " +
				      (how.table_at.empty() ? std::string("/etc/mdtab") : how.table_at) + "\n";
	}
	if (!command.stand_in.empty()) {
		for (std::string *captured : {&result.out, &result.err})
			for (size_t at = captured->find(command.stand_in); at != std::string::npos;
			     at = captured->find(command.stand_in, at))
				captured->replace(at, command.stand_in.size(), argv[0]);
		result.err += memcheck_report(command.log);
	}
	return result;
}

} // namespace

namespace {

// What the child of a run does once it is in the run: exec a program, or
// run a function of the test's and exit with its result.
struct Launch {
	const char *program = nullptr;
	char *const *argv = nullptr;
	const std::function<int()> *body = nullptr;
};

// Runs the child of a run, as run_tool and run_in_child describe it.
Result run_child(const Run &how, const Launch &launch, const Command &command, const std::vector<std::string> &argv,
		 const fs::path &dir)
{
	const fs::path upper = dir / "upper", work = dir / "work";
	const fs::path table = how.table_at.empty() ? upper / "mdtab" : fs::path(how.table_at);
	fs::create_directory(upper);
	fs::create_directory(work);
	if (!how.table_at.empty())
		fs::remove_all(table);
	make_table(table, how);
	const std::string overlay = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
	const std::string text = how.mdtab.value_or("");
	Plumbing p = plumbing_of(how, text);
	const pid_t runner = getpid();
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		throw failure("fork");
	if (pid == 0) {
		enter_run(overlay.c_str(), how,
			  {p.input.fd, p.child_out, p.err.write.fd, p.ready.write.fd, p.go.read.fd, runner});
		if (launch.body == nullptr) {
			// Nothing else of the test process reaches the tool.
			close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
			execv(launch.program, launch.argv);
			die(launch.program);
		}
		close_range(3, ~0U, 0);
		int status = (*launch.body)();
		fflush(nullptr);
		_exit(status);
	}
	Started child(pid);
	for (Fd *child_end : {&p.input, &p.out.write, &p.err.write, &p.ready.write, &p.go.read})
		child_end->reset();
	Fd writer;
	if (how.mdtab_kind == TableKind::fifo)
		writer = open_fifo_writer(pid, p.ready.read.fd, p.go.write.fd, text, how);
	if (how.started)
		how.started(pid);

	Capture out(std::move(p.out.read)), err(std::move(p.err.read));
	End end = collect(child, out, err, writer, how);
	return finished({out.kept(), err.kept(), child.wait_status()}, end, how, table, command, argv);
}

} // namespace

Result run_tool(const std::vector<std::string> &argv, const Run &how)
{
	check_options(how);
	TempDir run_dir("voltest-run");
	const Command command = command_of(argv, program_of(how, run_dir.path()), run_dir.path(), how);
	std::vector<char *> args;
	for (const std::string &arg : command.words)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);
	return run_child(how, {.program = command.program.c_str(), .argv = args.data()}, command, argv, run_dir.path());
}

Result run_in_child(const std::function<int()> &body, const Run &how)
{
	check_options(how);
	TempDir run_dir("voltest-run");
	return run_child(how, {.body = &body}, Command{}, {}, run_dir.path());
}

} // namespace testbed
