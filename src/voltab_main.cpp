// SPDX-License-Identifier: GPL-2.0-or-later
// voltab on the system's array table.
#include "volbind.h"

int main(int argc, char *argv[])
{
	record_path = RECORD_PATH;
	return voltab_command(argc, argv, MDTAB_PATH);
}
