// SPDX-License-Identifier: GPL-2.0-or-later
#include "private_etc.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "read_to_end.h"

std::string private_etc_unavailable()
{
	return geteuid() == 0 ? "" : "not root: a private /etc needs a mount namespace";
}

std::string in_private_etc(const std::function<std::string()> &body)
{
	int report[2];
	if (pipe(report) != 0)
		return "pipe failed";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(report[0]);
		std::string result = "no private /etc";
		if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		    mount("tmpfs", "/etc", "tmpfs", 0, "size=64m") == 0)
			result = body();
		const char *at = result.data();
		for (size_t left = result.size(); left > 0;) {
			ssize_t n = write(report[1], at, left);
			if (n <= 0)
				_exit(2);
			at += n;
			left -= static_cast<size_t>(n);
		}
		_exit(0);
	}
	close(report[1]);
	std::string result = read_to_end(report[0]);
	close(report[0]);
	int status;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		result += "\n(the child with the private /etc failed)";
	return result;
}
