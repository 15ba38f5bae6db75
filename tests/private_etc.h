// SPDX-License-Identifier: GPL-2.0-or-later
// The tool's table reader reads /etc/mdtab: tests that call it in-process do
// so in a child of the test bed's runner, whose /etc is a private overlay,
// so the host's /etc is never touched.
#pragma once

#include <functional>
#include <string>

// Why in_private_etc cannot run here, or "" when it can.
std::string private_etc_unavailable();

// Runs body in a child process with a private /etc without a table and
// returns what body returned, followed by a note when the child did not end
// normally.
std::string in_private_etc(const std::function<std::string()> &body);
