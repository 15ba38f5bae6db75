// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-in through a real FUSE mount, and the Driver's cleanup.
#include "common.h"
#include "driver.h"
#include "runner.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testbed {
namespace {

using namespace std::chrono_literals;

constexpr unsigned REGISTER = 0x0901, START = 0x0902, STOP = 0x0903;

bool exists(const std::string &path)
{
	// lstat does not follow links, so an entry that is itself a symbolic link counts even if its
	// target is missing.
	struct stat st {};
	return lstat(path.c_str(), &st) == 0;
}

// 0 or the errno of an ioctl carrying an integer argument.
int call(int fd, unsigned cmd, std::uint64_t arg)
{
	// errno is read only after a failure, since a successful call may leave an old value there.
	return ioctl(fd, cmd, static_cast<unsigned long>(arg)) == 0 ? 0 : errno;
}

struct Block {
	std::uint32_t devno;
	std::string text; // MAJOR:MINOR
};

// Block devices this machine has; the stand-in only looks them up.
std::vector<Block> present_blocks()
{
	std::vector<Block> out;
	for (const std::string &name : directory_entries("/sys/dev/block")) {
		unsigned ma = 0, mi = 0;
		// 12 bits of major and 20 of minor are what fits in the 32-bit devno: 8:1 becomes 0x801.
		// Larger numbers would be cut by the cast, so they are left out.
		if (std::sscanf(name.c_str(), "%u:%u", &ma, &mi) == 2 && ma < 4096 && mi < (1u << 20))
			out.push_back({static_cast<std::uint32_t>(makedev(ma, mi)), name});
	}
	return out;
}

std::string line(int array, const std::string &request, std::uint64_t arg, const char *result)
{
	// Must match the daemon's record byte for byte, as in "md0 register 0x00000801 ok" and a
	// newline.
	return "md" + std::to_string(array) + " " + request + " " + hex(arg) + " " + result + "\n";
}

class DriverTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// GTEST_SKIP returns from SetUp, so driver_ stays empty, and the test body, which uses it
		// unchecked, is not run.
		if (const std::string why = driver_unavailable(); !why.empty())
			GTEST_SKIP() << why;
		blocks_ = present_blocks();
		// The model test needs two different components, a and b.
		if (blocks_.size() < 2)
			GTEST_SKIP() << "fewer than two block devices in /sys/dev/block";
		driver_.emplace();
	}

	int open_array(int n, int flags = O_RDONLY)
	{
		const int fd = open(driver_->array(n).c_str(), flags | O_CLOEXEC);
		// An ASSERT would not compile in a function that returns a value, so callers that depend
		// on the descriptor check it themselves.
		EXPECT_GE(fd, 0) << driver_->array(n) << ": " << std::strerror(errno);
		return fd;
	}

	std::vector<Block> blocks_;
	std::optional<Driver> driver_;
};

TEST_F(DriverTest, IoctlsFollowTheModelAndAreRecorded)
{
	const Block &a = blocks_[0];
	const Block &b = blocks_[1];
	// The highest numbers present_blocks() would accept; 0xfffff is 1048575. The next line makes
	// sure that no real device has them.
	const std::uint32_t absent = static_cast<std::uint32_t>(makedev(4095, 0xfffff));
	ASSERT_FALSE(exists("/sys/dev/block/4095:1048575"));
	struct Step {
		int array;
		unsigned cmd;
		std::uint64_t arg;
		int err;
	};
	// The order matters, as each step builds on the state left before it. md1 is refused device a
	// because md0 holds it, and has nothing to start. Once md0 runs it takes no further component,
	// so b is still free for md7.
	const std::vector<Step> steps = {
		{0, REGISTER, a.devno, 0},
		{1, REGISTER, a.devno, EBUSY},
		{1, REGISTER, absent, ENXIO},
		{1, START, 0x00010000, EINVAL},
		{0, START, 0xffffffff, EINVAL},
		// All 64 bits reach the record: a sign-extended -1, stray upper
		// bits over a zero.
		{1, START, ~std::uint64_t{0}, EINVAL},
		{2, STOP, 0xffffffff00000000, ENXIO},
		{0, START, 0x00030001, 0},
		{0, REGISTER, b.devno, EBUSY},
		{7, REGISTER, b.devno, 0},
		{3, STOP, 0, ENXIO},
		{4, 0x0904, 7, ENOTTY},
	};
	std::string expected;
	for (std::size_t i = 0; i < steps.size(); ++i) {
		const Step &s = steps[i];
		SCOPED_TRACE(testing::Message() << "step " << i);
		// Every step opens the array anew, which shows that the state belongs to the array and not
		// to the open file.
		const int fd = open_array(s.array);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(call(fd, s.cmd, s.arg), s.err);
		close(fd);
		char code[16];
		// A command without a name is recorded by its number, here "0x0904".
		std::snprintf(code, sizeof code, "0x%04x", s.cmd);
		const std::string request = s.cmd == REGISTER ? "register"
					    : s.cmd == START  ? "start"
					    : s.cmd == STOP   ? "stop"
							      : code;
		// Failures are recorded by the errno's name, such as "EBUSY", not by its number or
		// message.
		expected += line(s.array, request, s.arg, s.err == 0 ? "ok" : strerrorname_np(s.err));
	}
	EXPECT_EQ(driver_->requests(), expected);
	// Only arrays that hold a component are listed. md7 was registered but not started, hence
	// "stopped"; the refused steps on the others left no trace.
	const std::string state = "md0 running 0x00030001 " + a.text + "\nmd7 stopped " + b.text + "\n";
	EXPECT_EQ(driver_->state(), state);

	// What a shell sees: cat reads the whole text, and the size is right.
	const std::string state_path = driver_->mount_point() + "/state";
	testbed::Run cat;
	cat.program = "/bin/cat";
	cat.mdtab_kind = TableKind::inherited;
	const Result shown = run_tool({"cat", state_path}, cat);
	EXPECT_EQ(shown.status, 0);
	EXPECT_EQ(shown.out, state);
	struct stat st {};
	ASSERT_EQ(stat(state_path.c_str(), &st), 0);
	EXPECT_EQ(static_cast<std::size_t>(st.st_size), state.size());
	// Reads at odd offsets piece the same text together.
	const int rf = open(state_path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(rf, 0);
	std::string seen;
	// Shorter than any line of the state, so reads begin and end in the middle of lines.
	char buf[7];
	for (ssize_t n; (n = read(rf, buf, sizeof buf)) > 0;)
		seen.append(buf, static_cast<std::size_t>(n));
	close(rf);
	EXPECT_EQ(seen, state);

	// Stopping releases the component, so another array can take it.
	int fd = open_array(0, O_RDWR);
	// Gives device a back; md0 then vanishes from the state, and md5 can register a below.
	EXPECT_EQ(call(fd, STOP, 0), 0);
	close(fd);
	fd = open_array(5);
	EXPECT_EQ(call(fd, REGISTER, a.devno), 0);
	close(fd);
	EXPECT_EQ(driver_->state(), "md5 stopped " + a.text + "\nmd7 stopped " + b.text + "\n");
}

TEST_F(DriverTest, FilesOpenAsTheirModesSay)
{
	const std::string root = driver_->mount_point();
	const std::vector<std::pair<std::string, int>> cases = {
		{"/md0", O_RDONLY},
		{"/md7", O_RDWR},
		{"/state", O_RDONLY},
		{"/ctl", O_WRONLY | O_TRUNC},
	};
	for (const auto &[name, flags] : cases) {
		const int fd = open((root + name).c_str(), flags | O_CLOEXEC);
		EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
		if (fd >= 0)
			close(fd);
	}
	// The opposite cases: opening for a direction the file does not offer, and an array one past
	// md7, must fail.
	for (const auto &[name, flags] :
	     std::vector<std::pair<std::string, int>>{{"/state", O_RDWR}, {"/ctl", O_RDONLY}, {"/md8", O_RDONLY}}) {
		EXPECT_EQ(open((root + name).c_str(), flags | O_CLOEXEC), -1) << name;
	}
	EXPECT_EQ(driver_->state(), "") << "all arrays idle";
}

TEST_F(DriverTest, InjectionFailsOnlyTheNextRequest)
{
	const int fd = open_array(2);
	ASSERT_GE(fd, 0);
	// Armed before the register call, which still succeeds: the failure waits for the first
	// request of its own kind on that array.
	driver_->fail_next(2, "start", EIO);
	EXPECT_EQ(call(fd, REGISTER, blocks_[0].devno), 0);
	EXPECT_EQ(call(fd, START, 0x00010000), EIO);
	// The injected failure changed nothing: the component is still registered, so the same start
	// works when repeated.
	EXPECT_EQ(driver_->state(), "md2 stopped " + blocks_[0].text + "\n");
	EXPECT_EQ(call(fd, START, 0x00010000), 0);

	// The way a shell writes it: open with O_TRUNC, a name instead of a number.
	const std::string ctl = driver_->mount_point() + "/ctl";
	const int c = open(ctl.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	ASSERT_GE(c, 0) << std::strerror(errno);
	const std::string cmd = "fail md2 stop EPERM\n";
	EXPECT_EQ(write(c, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
	const std::string bad = "fail md2 explode EPERM\n";
	// A line the daemon cannot parse fails the write itself and arms nothing, so the EPERM below
	// comes from the earlier good line.
	EXPECT_EQ(write(c, bad.data(), bad.size()), -1);
	EXPECT_EQ(errno, EINVAL);
	close(c);
	EXPECT_EQ(call(fd, STOP, 0), EPERM);
	EXPECT_EQ(call(fd, STOP, 0), 0);
	close(fd);

	// There is no md9, so the daemon refuses the line and control() turns that into an exception.
	EXPECT_THROW(driver_->fail_next(9, "start", EIO), std::runtime_error);
	const std::string dev = hex(blocks_[0].devno);
	// Injected failures are recorded like real ones, while lines written to ctl are not recorded.
	EXPECT_EQ(driver_->requests(), "md2 register " + dev +
					       " ok\n"
					       "md2 start 0x00010000 EIO\n"
					       "md2 start 0x00010000 ok\n"
					       "md2 stop 0x00000000 EPERM\n"
					       "md2 stop 0x00000000 ok\n");
}

TEST_F(DriverTest, VanishLeavesTheCallerWithADeadConnection)
{
	const int fd = open_array(0);
	ASSERT_GE(fd, 0);
	// Failed requests count as answered: the stop with ENXIO and the register use up the two, and
	// the start is the one left hanging.
	driver_->vanish_after(2);
	EXPECT_EQ(call(fd, STOP, 0), ENXIO);
	EXPECT_EQ(call(fd, REGISTER, blocks_[0].devno), 0);
	EXPECT_EQ(call(fd, START, 0x00010000), ECONNABORTED) << "in flight when the daemon died";
	EXPECT_EQ(call(fd, STOP, 0), ENOTCONN) << "later on the same file";
	ASSERT_TRUE(driver_->wait_vanished());
	EXPECT_FALSE(exists(driver_->array(0))) << "the mount went with the daemon";
	close(fd);

	// The log lies beside the mount, not in it, so it can still be read, whereas state() needs the
	// mount and throws.
	EXPECT_EQ(driver_->requests(), "md0 stop 0x00000000 ENXIO\nmd0 register " + hex(blocks_[0].devno) + " ok\n")
		<< "the unanswered request is not recorded";
	EXPECT_THROW(driver_->state(), std::runtime_error);

	// Copied out first, because reset() destroys the Driver they are asked from. Its teardown
	// meets a daemon that wait_vanished() has already reaped.
	const pid_t pid = driver_->pid();
	const std::string dir = driver_->directory();
	driver_.reset();
	EXPECT_TRUE(process_gone(pid));
	EXPECT_FALSE(exists(dir));
}

TEST_F(DriverTest, DestroyedWithFilesOpenLeavesNoMountNorProcess)
{
	const int md = open_array(1);
	const int st = open((driver_->mount_point() + "/state").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(md, 0);
	ASSERT_GE(st, 0);
	const pid_t pid = driver_->pid();
	const std::string mnt = driver_->mount_point();
	const std::string dir = driver_->directory();
	// Both descriptors are still open here, which would make an ordinary unmount fail as busy; the
	// lazy one detaches the mount anyway.
	driver_.reset();
	EXPECT_FALSE(mounted_at(mnt));
	EXPECT_TRUE(process_gone(pid));
	EXPECT_FALSE(exists(dir));
	// The descriptor outlives the mount, but requests through it find no daemon.
	EXPECT_EQ(call(md, STOP, 0), ENOTCONN);
	// close reports the dead connection (ENOTCONN from the flush) but frees the fd.
	close(md);
	close(st);
}

// The test process dies without running destructors, or a whole process
// tree is killed (as a test runner does on timeout).
class DriverCrashTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		if (const std::string why = driver_unavailable(); !why.empty())
			GTEST_SKIP() << why;
		// A temporary root of our own, which TearDown checks is empty again.
		tmpdir_.emplace();
	}

	void TearDown() override
	{
		// Still set when a failed assertion ended the test before it killed the child.
		if (child_ > 0)
			kill_child();
		if (!mnt_.empty()) {
			// What no destructor removed; a stale mount only if the test failed.
			if (mounted_at(mnt_))
				umount2(mnt_.c_str(), MNT_DETACH);
			// Cuts the 4 characters of "/mnt", so "/tmp/x/mnt" gives "/tmp/x".
			const std::string dir = mnt_.substr(0, mnt_.size() - 4);
			for (const char *name : {"/requests.log", "/stand.err"})
				unlink((dir + name).c_str());
			rmdir(mnt_.c_str());
			rmdir(dir.c_str());
		}
		if (tmpdir_) {
			// Checked before reset(), which removes the directory. After a skip tmpdir_ is empty
			// and there is nothing to check.
			EXPECT_TRUE(std::filesystem::is_empty(tmpdir_->path())) << tmpdir_->path();
			tmpdir_.reset();
		}
	}

	// Forks a stand-in for a test process that makes a Driver and waits to be
	// killed.  Returns the daemon's pid; sets mnt_.
	pid_t spawn()
	{
		int p[2];
		if (pipe(p) != 0)
			return -1;
		// The child inherits the changed TMPDIR, so its Driver puts everything below tmpdir_,
		// where TearDown looks for leftovers.
		child_ = fork();
		if (child_ == 0) {
			close(p[0]);
			try {
				// Made in the child, so the daemon's death signal is tied to the child and not to
				// the test process.
				Driver d;
				const std::string msg = std::to_string(d.pid()) + " " + d.mount_point() + "\n";
				// Reports to the parent only once the mount is up, then keeps the Driver alive
				// until the kill. If the write fails, the Driver is destroyed on leaving the
				// block.
				if (write(p[1], msg.data(), msg.size()) == static_cast<ssize_t>(msg.size()))
					for (;;)
						pause();
			} catch (...) {
			}
			// _exit keeps the forked copy from running the test program's own exit handlers or
			// going on with its tests.
			_exit(1);
		}
		// With its own write end open, the parent would never see end of file if the child failed
		// without a message.
		close(p[1]);
		std::string msg;
		char buf[512];
		// A read may return only part of the line, so it goes on until the newline or end of file.
		for (ssize_t n; msg.find('\n') == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0;)
			msg.append(buf, static_cast<std::size_t>(n));
		close(p[0]);
		pid_t daemon = -1;
		// With no message, daemon does not come out above 0, which the caller's ASSERT_GT catches,
		// and mnt_ stays empty.
		std::istringstream(msg) >> daemon >> mnt_;
		return daemon;
	}

	void kill_child()
	{
		// SIGKILL cannot be caught, so the child's Driver destructor does not run and the cleanup
		// is left to the daemon and its helper.
		kill(child_, SIGKILL);
		waitpid(child_, nullptr, 0);
		// Keeps TearDown from signalling a pid that has been reaped and may be in use again.
		child_ = -1;
	}

	pid_t child_ = -1;
	std::string mnt_;
	std::optional<TmpdirOverride> tmpdir_;
};

TEST_F(DriverCrashTest, KilledTestTakesDaemonAndMountWithIt)
{
	const pid_t daemon = spawn();
	ASSERT_GT(daemon, 0);
	ASSERT_TRUE(mounted_at(mnt_));
	kill_child();
	// The daemon ends on its own time after the child's death, so both conditions are polled, for
	// five seconds by default.
	EXPECT_TRUE(eventually([&] { return !mounted_at(mnt_) && process_gone(daemon); }));
}

} // namespace
} // namespace testbed
