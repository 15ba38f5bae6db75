// SPDX-License-Identifier: GPL-2.0-or-later
// The one-pass table reader against the rescanning reader it replaced:
// generated tables and the fuzzing corpus, every entry in order, lookups and
// walks back and forth.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oracle_reader.h"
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
			return "table:\n" + escaped(table) + "\none-pass reader:\n" + one_pass + "\nrescanning reader:\n" +
			       rescanning + "\n";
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

// Runs the comparison in a child whose /etc is a private tmpfs, since both
// readers read /etc/mdtab; returns the first difference found.
std::string differences()
{
	int report[2];
	if (pipe(report) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(report[0]);
		std::string found;
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("tmpfs", "/etc", "tmpfs", 0, "size=64m") != 0)
			found = "no private /etc";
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
		if (write(report[1], found.data(), found.size()) < 0)
			_exit(2);
		_exit(0);
	}
	close(report[1]);
	std::string found;
	char buffer[4096];
	ssize_t n;
	while ((n = read(report[0], buffer, sizeof buffer)) > 0)
		found.append(buffer, static_cast<size_t>(n));
	close(report[0]);
	int status;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		found += "the comparing process failed";
	return found;
}

TEST(ReaderDiff, AgreesWithTheRescanningReader)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "not root: the readers read /etc/mdtab, which only root can mount privately";
	EXPECT_EQ(differences(), "");
}

} // namespace
