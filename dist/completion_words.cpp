// SPDX-License-Identifier: GPL-2.0-or-later
// Makes the bash completion from its template at build time: the -p
// characters and the table's personality names it offers come from the
// tool's own table of personalities, so that it offers what the tool takes,
// and the table it offers arrays from is the programs' table.
// Usage: completion_words TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "volbind.h"

namespace {

void replace(std::string &text, const std::string &placeholder, const std::string &words)
{
	for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
		text.replace(at, placeholder.size(), words);
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 3) {
		std::cerr << "usage: completion_words TEMPLATE OUTPUT\n";
		return 2;
	}
	std::ifstream in(argv[1]);
	std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	std::string letters, names;
	// Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about a
	// text made with operator+ here in optimised builds.
	for (const personality &p : PERSONALITIES) {
		for (char c : p.letters) {
			if (!letters.empty())
				letters += ' ';
			letters += c;
		}
		// The first name is the usual one; the others are old spellings.
		if (!names.empty())
			names += ' ';
		names += p.names[0];
	}
	replace(text, "@PERSONALITY_LETTERS@", letters);
	replace(text, "@PERSONALITY_NAMES@", names);
	replace(text, "@MISSING_WORD@", MISSING_WORD);
	replace(text, "@VOLBIND_MDTAB_PATH@", MDTAB_PATH);
	std::ofstream out(argv[2]);
	out << text;
	return in && out ? 0 : 1;
}
