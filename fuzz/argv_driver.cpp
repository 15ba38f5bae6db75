// SPDX-License-Identifier: GPL-2.0-or-later
// AFL driver for the option scanner: turns its input into the arguments of
// -p, -c and -f and runs the tool's command on them, as its main does, on
// the fuzzers' table. No operand is ever passed, so every run ends in the
// option scanner or at the usage line, before any device is opened.
//
// Input: one byte choosing the command line, then the texts A, B and C
// separated by NUL bytes (missing ones are empty):
//   0  volstart -p A -c B -f C
//   1  volbind -c B -f C -p A
//   2  volhalt -f C -p A -c B
//   3  /sbin/volbind -cB -fC -pA      (attached arguments)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "volbind.h"

int main()
{
	std::string in;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
		in.append(buf, n);
	if (in.empty())
		return 0;

	int form = static_cast<unsigned char>(in[0]) % 4;
	std::string text[3];
	size_t pos = 1;
	for (std::string &t : text) {
		if (pos > in.size())
			break;
		size_t end = in.find('\0', pos);
		if (end == std::string::npos)
			end = in.size();
		t = in.substr(pos, end - pos);
		pos = end + 1;
	}
	const std::string &a = text[0], &b = text[1], &c = text[2];

	std::vector<std::string> words;
	switch (form) {
	case 0:
		words = {"volstart", "-p", a, "-c", b, "-f", c};
		break;
	case 1:
		words = {"volbind", "-c", b, "-f", c, "-p", a};
		break;
	case 2:
		words = {"volhalt", "-f", c, "-p", a, "-c", b};
		break;
	default:
		// Each word starts with '-', so none of them can become an operand.
		words = {"/sbin/volbind", "-c" + b, "-f" + c, "-p" + a};
		break;
	}
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	return volbind_command(static_cast<int>(words.size()), argv.data(), "/fz/mdtab");
}
