// SPDX-License-Identifier: GPL-2.0-or-later
// mdbed: runs a program on a test bed of its own, for scripts that show or
// measure the tool. It starts the md driver stand-in, attaches a loop device
// for each component asked for and runs the program the way the tests run
// the tool: in a private mount namespace whose /etc is an overlay, in a
// process group of its own. Everything goes again when the program ends, the
// limit passes or a signal stops mdbed.
#include "common.h"
#include "driver.h"
#include "loopdev.h"
#include "runner.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char USAGE[] = "usage: mdbed [-c SIZE]... [-t SECONDS] PROGRAM [ARG...]\n"
			       "Runs PROGRAM as root on a test bed of its own: the md driver stand-in, a\n"
			       "loop device for each -c SIZE (bytes, or with K, M or G; a multiple of 512)\n"
			       "and a private mount namespace whose /etc is an overlay without /etc/mdtab.\n"
			       "PROGRAM finds\n"
			       "  MDBED_MNT         the stand-in's mount point: md0..md7, state, ctl\n"
			       "  MDBED_REQUESTS    the stand-in's record file, complete even after it ended\n"
			       "  MDBED_COMPONENTS  the loop devices, in the order given, between spaces\n"
			       "and the tools under test first in PATH. It keeps mdbed's standard input,\n"
			       "output and error (a terminal's input would stop it: it runs in a process\n"
			       "group of its own). After PROGRAM, whatever is left of its process group is\n"
			       "killed and everything removed; so it is after -t SECONDS (default 600) and\n"
			       "after SIGINT, SIGTERM or SIGHUP. Exit status: PROGRAM's; 137 after the\n"
			       "limit; 128 + N after signal N; 1 when the test bed cannot be made; 2 for\n"
			       "bad usage.\n";
constexpr int DEFAULT_LIMIT_SECONDS = 600;
constexpr std::uint64_t MAX_SIZE = std::uint64_t{1} << 40;

volatile std::sig_atomic_t caught_signal = 0;
int cancel_fd = -1; // the write end of the run's cancel pipe

void on_signal(int sig)
{
	caught_signal = sig;
	const char byte = 0;
	[[maybe_unused]] ssize_t ignored = write(cancel_fd, &byte, 1);
}

// "8M" -> 8388608; nothing for what is not a whole number of sectors up to 1 TiB.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
	std::uint64_t value = 0;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
	const int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
	if (ec != std::errc{} || end == text.data() || shift < 0 || value == 0 || value > MAX_SIZE >> shift)
		return std::nullopt;
	value <<= shift;
	if (value % 512 != 0)
		return std::nullopt;
	return value;
}

// PROGRAM as a shell would find it.
std::string find_program(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return name;
	std::string dirs = testbed::env_or("PATH", "/usr/bin:/bin");
	for (std::size_t at = 0; at <= dirs.size();) {
		std::size_t colon = dirs.find(':', at);
		if (colon == std::string::npos)
			colon = dirs.size();
		const std::string dir = colon == at ? "." : dirs.substr(at, colon - at);
		const std::string path = dir + "/" + name;
		if (access(path.c_str(), X_OK) == 0)
			return path;
		at = colon + 1;
	}
	return name;
}

// The tools under test first, then the rest of PATH.
std::string tools_path()
{
	namespace fs = std::filesystem;
	std::string tools = fs::path(testbed::tool_path()).parent_path().string();
	const std::string voltab = fs::path(testbed::voltab_path()).parent_path().string();
	if (voltab != tools)
		tools += ":" + voltab;
	return tools + ":" + testbed::env_or("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
}

int usage()
{
	std::string_view first_line(USAGE, std::strchr(USAGE, '\n') + 1 - USAGE);
	std::fprintf(stderr, "%.*sTry mdbed -h for more.\n", static_cast<int>(first_line.size()), first_line.data());
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::uint64_t> sizes;
	long limit = DEFAULT_LIMIT_SECONDS;
	int opt;
	while ((opt = getopt(argc, argv, "+c:t:h")) != -1) {
		if (opt == 'c') {
			const auto size = parse_size(optarg);
			if (!size) {
				std::fprintf(stderr, "mdbed: %s: not a size in whole sectors\n", optarg);
				return usage();
			}
			sizes.push_back(*size);
		} else if (opt == 't') {
			char *end = nullptr;
			limit = std::strtol(optarg, &end, 10);
			if (*optarg == '\0' || *end != '\0' || limit <= 0 || limit > 86400) {
				std::fprintf(stderr, "mdbed: %s: not a number of seconds\n", optarg);
				return usage();
			}
		} else if (opt == 'h') {
			std::fputs(USAGE, stdout);
			return 0;
		} else {
			return usage();
		}
	}
	if (optind == argc)
		return usage();
	for (const std::string &why :
	     {testbed::driver_unavailable(), testbed::loop_unavailable(), testbed::namespace_unavailable()}) {
		if (!why.empty()) {
			std::fprintf(stderr, "mdbed: cannot make a test bed here: %s\n", why.c_str());
			return 1;
		}
	}

	// A signal cancels the run; then the destructors below clean up.
	int cancel[2];
	if (pipe2(cancel, O_CLOEXEC | O_NONBLOCK) != 0) {
		std::perror("mdbed: pipe");
		return 1;
	}
	cancel_fd = cancel[1];
	struct sigaction action {};
	action.sa_handler = on_signal;
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &action, nullptr);

	int status = 1;
	try {
		testbed::Driver driver;
		std::vector<std::unique_ptr<testbed::LoopDevice>> components;
		std::string paths;
		for (std::uint64_t size : sizes) {
			components.push_back(std::make_unique<testbed::LoopDevice>(size / 512));
			paths += (paths.empty() ? "" : " ") + components.back()->path();
		}
		setenv("MDBED_MNT", driver.mount_point().c_str(), 1);
		setenv("MDBED_REQUESTS", driver.record_file().c_str(), 1);
		setenv("MDBED_COMPONENTS", paths.c_str(), 1);
		setenv("PATH", tools_path().c_str(), 1);
		// The runner's memcheck is for the tool, not for PROGRAM.
		unsetenv("VOLBIND_MEMCHECK");

		testbed::Run how;
		how.program = find_program(argv[optind]);
		how.inherit_stdio = true;
		how.limit = std::chrono::seconds(limit);
		how.cancel = cancel[0];
		if (caught_signal == 0) {
			testbed::Result result = testbed::run_tool({argv + optind, argv + argc}, how);
			std::fputs(result.err.c_str(), stderr);
			status = result.status;
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "mdbed: %s\n", e.what());
		status = 1;
	}
	if (caught_signal != 0)
		status = 128 + caught_signal;
	return status;
}
