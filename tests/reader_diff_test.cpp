// SPDX-License-Identifier: GPL-2.0-or-later
// The one-pass table reader against the rescanning reader it replaced:
// generated tables and the fuzzing corpus, every entry in order, lookups and
// walks back and forth.
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oracle_reader.h"
#include "private_etc.h"
#include "reader_diff.h"
#include "volbind.h"

namespace {

namespace fs = std::filesystem;
using readerdiff::Call;

std::string escaped(const std::string &text)
{
	std::string shown;
	char hex[8];
	for (unsigned char c : text)
		if (c == '\n')
			shown += "\\n\n";
		else if (c < ' ' || c >= 0x7f) {
			snprintf(hex, sizeof hex, "\\x%02x", c);
			shown += hex;
		} else
			shown += static_cast<char>(c);
	return shown;
}

// Compares the readers on one table; returns what differs, or "".
std::string compare(const std::string &table, const std::vector<std::vector<Call>> &sequences)
{
	std::ofstream("/etc/mdtab", std::ios::binary | std::ios::trunc) << table;
	for (const std::vector<Call> &calls : sequences) {
		std::string one_pass = readerdiff::transcript(parser, false, calls);
		std::string rescanning = readerdiff::transcript(oracle::parser, true, calls);
		if (one_pass != rescanning)
			return "table:\n" + escaped(table) + "\none-pass reader:\n" + one_pass +
			       "\nrescanning reader:\n" + rescanning + "\n";
	}
	return "";
}

std::vector<std::string> corpus_tables()
{
	std::vector<std::string> tables;
	for (const fs::directory_entry &file : fs::directory_iterator(FUZZ_TABLE_CORPUS)) {
		std::ifstream in(file.path(), std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		tables.push_back(text.str());
	}
	return tables;
}

// Compares the readers on the fuzzing corpus, generated tables and one
// line of a million characters; returns the first difference found.
std::string differences()
{
	std::string found;
	std::mt19937 random(20261223);
	for (const std::string &table : corpus_tables())
		if (found.empty())
			found = compare(table, readerdiff::call_sequences(readerdiff::keys_of(table), random));
	for (int t = 0; t < 1500 && found.empty(); t++) {
		std::vector<std::string> keys;
		std::string table = readerdiff::random_table(random, &keys);
		found = compare(table, readerdiff::call_sequences(keys, random));
	}
	// A line of a million characters is thousands of data lines.
	if (found.empty())
		found = compare("/d/md0 linear " + std::string(1000000, 'q') + "\n/d/md1 linear c1\n",
				{{{true, "/d/md1", 0}, {true, "/d/md0", 0}}});
	return found;
}

TEST(ReaderDiff, AgreesWithTheRescanningReader)
{
	if (std::string why = private_etc_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	EXPECT_EQ(in_private_etc(differences), "");
}

} // namespace

namespace {

// A table that cannot seek is read forward; a call that needs a line
// already passed ends the run with the table's system error instead of
// reading from where the pipe happens to be.
TEST(OnePassReader, CannotGoBackOnAFifo)
{
	if (std::string why = private_etc_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	std::string transcript = in_private_etc([] {
		// The whole table is in the FIFO, and its writer gone, before the
		// reader opens it; a reader end held here keeps the text there.
		const char table[] = "/d/md0 linear c1\n/d/md1 raid1 c2\n/d/md2 linear\n";
		if (mkfifo("/etc/mdtab", 0600) != 0)
			return std::string("mkfifo failed");
		int holder = open("/etc/mdtab", O_RDONLY | O_NONBLOCK);
		int writer = open("/etc/mdtab", O_WRONLY | O_NONBLOCK);
		if (holder < 0 || writer < 0 || write(writer, table, sizeof table - 1) != sizeof table - 1)
			return std::string("filling the FIFO failed");
		close(writer);
		std::string text =
			readerdiff::transcript(parser, false, {{false, "", 1}, {false, "", 2}, {false, "", 1}});
		close(holder);
		return text;
	});
	EXPECT_EQ(transcript, "> entry 1\nword 00010000, no checksum\n[/d/md0]\n[c1]\n"
			      "> entry 2\nword 00030000, no checksum\n[/d/md1]\n[c2]\n"
			      "> entry 1\n/etc/mdtab: Illegal seek\nexit 1");
}

} // namespace
