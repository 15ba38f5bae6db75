// SPDX-License-Identifier: GPL-2.0-or-later
// The one-pass table reader against the rescanning reader it replaced:
// generated tables and the fuzzing corpus, every entry in order, lookups and
// walks back and forth.
#include <chrono>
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
		std::string one_pass = readerdiff::transcript(readerdiff::one_pass, false, calls);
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

// Generated tables compared after the corpus. Clang's source coverage of
// src/mdparse.cpp and the rescanning reader over the corpus and N tables
// (regions, branches, of 248 and 178) and libFuzzer-like features (edges by
// hit-count bucket, of 672 reached by 3000 tables):
//   N = 0: 225, 151, 597;  25: 227, 153, 631;  100: 227, 153, 658;
//   300: 227, 153, 666;  1500: 227, 153, 670.
// Three other seeds reach 227 and 153 by 25 tables too. Past 300 tables only
// a few edges run more often in one call. The sanitized build, where every
// one of a table's six child processes pays for a leak check at its exit,
// stops at 100: every region and branch, and all but 14 of the features.
#ifdef VOLBIND_SANITIZED_BUILD
constexpr int GENERATED_TABLES = 100;
#else
constexpr int GENERATED_TABLES = 300;
#endif

// Says how far the comparison has gone, so that a slow run shows where it is.
void progress(const char *what, int done, int total, std::chrono::steady_clock::time_point start)
{
	std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
	fprintf(stderr, "reader diff: %d of %d %s compared, %.1f s\n", done, total, what, elapsed.count());
}

// Compares the readers on the fuzzing corpus, generated tables and one
// line of a million characters; returns the first difference found.
std::string differences()
{
	std::string found;
	std::mt19937 random(20261223);
	auto start = std::chrono::steady_clock::now();
	std::vector<std::string> corpus = corpus_tables();
	for (const std::string &table : corpus)
		if (found.empty())
			found = compare(table, readerdiff::call_sequences(readerdiff::keys_of(table), random));
	progress("corpus tables", static_cast<int>(corpus.size()), static_cast<int>(corpus.size()), start);
	for (int t = 0; t < GENERATED_TABLES && found.empty(); t++) {
		std::vector<std::string> keys;
		std::string table = readerdiff::random_table(random, &keys);
		found = compare(table, readerdiff::call_sequences(keys, random));
		if ((t + 1) % 50 == 0 || t + 1 == GENERATED_TABLES)
			progress("generated tables", t + 1, GENERATED_TABLES, start);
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
		std::string text = readerdiff::transcript(readerdiff::one_pass, false,
							  {{false, "", 1}, {false, "", 2}, {false, "", 1}});
		close(holder);
		return text;
	});
	EXPECT_EQ(transcript, "> entry 1\nword 00010000, no checksum\n[/d/md0]\n[c1]\n"
			      "> entry 2\nword 00030000, no checksum\n[/d/md1]\n[c2]\n"
			      "> entry 1\n/etc/mdtab: Illegal seek\nexit 1");
}

} // namespace
