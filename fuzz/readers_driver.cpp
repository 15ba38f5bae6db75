// SPDX-License-Identifier: GPL-2.0-or-later
// AFL driver comparing the one-pass table reader with the rescanning reader
// it replaced, on the table afl-fuzz writes: every entry in order, a lookup
// of each first token, a walk back and forth. Any difference aborts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "oracle_reader.h"
#include "reader_diff.h"
#include "volbind.h"

int main()
{
	std::ifstream in(MDTAB_PATH, std::ios::binary);
	std::ostringstream table;
	table << in.rdbuf();
	std::mt19937 random(static_cast<unsigned>(table.str().size()));
	for (const std::vector<readerdiff::Call> &calls :
	     readerdiff::call_sequences(readerdiff::keys_of(table.str()), random)) {
		std::string one_pass = readerdiff::transcript(readerdiff::one_pass, false, calls);
		std::string rescanning = readerdiff::transcript(oracle::parser, true, calls);
		if (one_pass != rescanning) {
			fprintf(stderr,
				"check failed: the readers differ\none-pass reader:\n%s\nrescanning reader:\n%s\n",
				one_pass.c_str(), rescanning.c_str());
			abort();
		}
	}
	return 0;
}
