// SPDX-License-Identifier: GPL-2.0-or-later
// Two table readers compared: the same calls on the same table must give the
// same entries, words, checksum fields, notices and fatal errors. Used by
// the differential test and its fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace readerdiff {

using Reader = char **(*)(const char *md_dev, int number, int *personality, uint32_t **chksum);

// The tool's reader as volbind calls it, its notices on standard output.
char **one_pass(const char *md_dev, int number, int *personality, uint32_t **chksum);

// One call of a reader: a lookup of key or, when lookup is false, the
// number-th entry.
struct Call {
	bool lookup;
	std::string key;
	int number;
};

// Runs the calls with the reader in a child process on the table the
// reader opens, and returns everything they gave and printed, in order,
// and how the child ended. With caller_frees the entry's texts are the
// caller's to free, as the rescanning reader hands them out. The child
// starts with no descriptor but the standard ones; once it runs, started
// is called with its process id (to feed a FIFO table, say) before its
// output is read.
std::string transcript(Reader reader, bool caller_frees, const std::vector<Call> &calls,
		       const std::function<void(pid_t)> &started = {});

// The call sequences worth comparing on a table with these keys: every
// entry in order as the -a commands walk them, a lookup of each key, and a
// walk back and forth mixing both.
std::vector<std::vector<Call>> call_sequences(const std::vector<std::string> &keys, std::mt19937 &random);

// A table of odd lines: blanks, tabs, CR and NUL bytes, comments, lines
// around the 255 characters the reader keeps, too many components, unknown
// names. Its first tokens go to *keys.
std::string random_table(std::mt19937 &random, std::vector<std::string> *keys);

// The first tokens of a table's lines, roughly as the readers see them.
std::vector<std::string> keys_of(const std::string &table);

} // namespace readerdiff
