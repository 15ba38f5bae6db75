// SPDX-License-Identifier: GPL-2.0-or-later
// What a child process wrote into a pipe: everything the descriptor gives
// until end of file.
#pragma once

#include <string>
#include <unistd.h>

inline std::string read_to_end(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	return text;
}
