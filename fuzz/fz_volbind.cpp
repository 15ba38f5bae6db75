// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart and volhalt on the fuzzers' table, /fz/mdtab: the file
// afl-fuzz -f writes each input to inside fuzz/sandbox; the record beside it.
#include "volbind.h"

int main(int argc, char *argv[])
{
	record_path = "/fz/state";
	return volbind_command(argc, argv, "/fz/mdtab");
}
