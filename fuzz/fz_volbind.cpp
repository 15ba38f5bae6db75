// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart and volhalt on the fuzzers' table, /fz/mdtab: the file
// afl-fuzz -f writes each input to inside fuzz/sandbox.
#include "volbind.h"

int main(int argc, char *argv[])
{
	return volbind_command(argc, argv, "/fz/mdtab");
}
