// SPDX-License-Identifier: GPL-2.0-or-later
#include "private_etc.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "runner.h"

std::string private_etc_unavailable()
{
	return geteuid() == 0 ? "" : "not root: a private /etc needs a mount namespace";
}

std::string in_private_etc(const std::function<std::string()> &body)
{
	testbed::Run how;
	// The differential test compares hundreds of tables in one such run.
	how.limit = std::chrono::minutes(10);
	testbed::Result r = testbed::run_in_child(
		[&] {
			// What body prints goes with the errors; standard output
			// carries its result alone.
			fflush(stdout);
			int result_fd = dup(STDOUT_FILENO);
			dup2(STDERR_FILENO, STDOUT_FILENO);
			std::string result = body();
			fflush(stdout);
			dup2(result_fd, STDOUT_FILENO);
			return write(STDOUT_FILENO, result.data(), result.size()) == static_cast<ssize_t>(result.size())
				       ? 0
				       : 2;
		},
		how);
	if (r.status != 0)
		r.out += "\n(the child with the private /etc failed: " + r.err + ")";
	return r.out;
}
