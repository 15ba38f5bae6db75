// SPDX-License-Identifier: GPL-2.0-or-later
#include "reader_diff.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "runner.h"
#include "volbind.h"

namespace readerdiff {

namespace {

// Prints a text with its odd bytes escaped, so that a transcript shows them.
void show(const char *text)
{
	// Bytes are read as unsigned, so 0xff prints as \xff. A backslash is escaped too, or a text
	// that spells out an escape would look like the byte itself.
	putchar('[');
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
		if (*p < ' ' || *p >= 0x7f || *p == '\\')
			printf("\\x%02x", *p);
		else
			putchar(*p);
	puts("]");
}

// Runs in the child that transcript starts. Each call's heading is printed before the reader runs,
// so if the reader ends the process, the transcript still shows at which call.
int run_calls(Reader reader, bool caller_frees, const std::vector<Call> &calls)
{
	// A reader that loops ends here instead of hanging the test.
	alarm(10);
	for (const Call &call : calls) {
		if (call.lookup) {
			printf("> lookup ");
			show(call.key.c_str());
		} else
			printf("> entry %d\n", call.number);
		// The word starts with a recognizable pattern and chksum points at it, so a reader that
		// leaves either one unset shows 5a5a5a5a in the transcript instead of an uninitialized
		// value.
		int pers = 0x5a5a5a5a;
		uint32_t *chksum = reinterpret_cast<uint32_t *>(&pers);
		char **ent = reader(call.lookup ? call.key.c_str() : nullptr, call.number, &pers, &chksum);
		if (ent == nullptr) {
			puts("none");
			continue;
		}
		if (chksum == nullptr)
			printf("word %08x, no checksum\n", static_cast<unsigned>(pers));
		else
			printf("word %08x, checksum %08x\n", static_cast<unsigned>(pers), *chksum);
		// The list ends at a null pointer. With caller_frees only the texts are freed, each after
		// it is printed, not the list itself.
		for (int i = 0; ent[i] != nullptr; i++) {
			show(ent[i]);
			if (caller_frees)
				free(ent[i]);
		}
	}
	return 0;
}

std::string pick(std::mt19937 &random, const std::vector<std::string> &from)
{
	// The list must not be empty, since its size is the divisor.
	return from[random() % from.size()];
}

} // namespace

#ifndef MDTAB_PATH
#define MDTAB_PATH "/etc/mdtab"
#endif

char **one_pass(const char *md_dev, int number, int *personality, uint32_t **chksum)
{
	// Set before each call, because the Reader signature has no room for a path.
	reader_use_table(MDTAB_PATH);
	return parser(md_dev, number, personality, chksum, stdout);
}

std::string transcript(Reader reader, bool caller_frees, const std::vector<Call> &calls,
		       const std::function<void(pid_t)> &started)
{
	testbed::Run how;
	// The table is the one the caller put into its /etc.
	how.mdtab_kind = testbed::TableKind::inherited;
	// One stream for both, so that notices and errors keep their place.
	how.output = testbed::Run::Output::with_errors;
	how.started = started;
	testbed::Result r = testbed::run_in_child(
		[&] {
			// Without buffering, notices stay in order with the errors, and nothing is lost when a
			// signal such as the alarm's kills the child.
			setvbuf(stdout, nullptr, _IONBF, 0);
			return run_calls(reader, caller_frees, calls);
		},
		how);
	// A status from 128 up is shown as a signal: 142 becomes "signal 14".
	return r.err +
	       (r.status < 128 ? "exit " + std::to_string(r.status) : "signal " + std::to_string(r.status - 128));
}

std::vector<std::vector<Call>> call_sequences(const std::vector<std::string> &keys, std::mt19937 &random)
{
	std::vector<Call> every, lookups, walk;
	// Numbers past the last entry are asked for as well, which compares what the readers give at
	// the end of the table.
	for (int number = 1; number <= 40; number++)
		every.push_back({false, "", number});
	for (const std::string &key : keys)
		lookups.push_back({true, key, 0});
	lookups.push_back({true, "/no/such/array", 0});
	// Entry numbers run from -1 to 10, so the walk can step back or ask for numbers below 1.
	// Without keys it makes no lookups, as pick needs a text to choose from.
	for (int i = 0; i < 12; i++)
		if (random() % 3 == 0 && !keys.empty())
			walk.push_back({true, pick(random, keys), 0});
		else
			walk.push_back({false, "", static_cast<int>(random() % 12) - 1});
	return {every, lookups, walk};
}

std::string random_table(std::mt19937 &random, std::vector<std::string> *keys)
{
	static const std::vector<std::string> starts = {"", "", "", " ", "\t", " \t ", "\v", "\f", "\r", "\n"};
	static const std::vector<std::string> names = {"/d/md0", "/d/md1",   "/d/md2", "md0",
						       "a",      "/d/md0\r", "\xff",   "/d/md0#"};
	static const std::vector<std::string> blanks = {" ", " ", "\t", "  ", " \t ", "\t\t"};
	static const std::vector<std::string> options = {"linear",
							 "raid1,8k,1,1f",
							 "raid1,8k,2,0x1f",
							 "raid0,,0,1f",
							 "RAID0",
							 "raid5,16k,300,abc",
							 "striped,3,7",
							 "raid1,8k,1x,5",
							 "stripped,12k,0,1f,more",
							 "raid1,4k,-1,-1",
							 "raid5,8k,010,0x10",
							 "linear,4k,0,ffffffff1",
							 "raid1,8k,99999999999,1",
							 "",
							 "raid1,8k,1,\r",
							 "raid0,64k",
							 "striped,,",
							 "raid5,8kk,2,\v1f"};
	static const std::vector<std::string> components = {"c1", "/dev/x", "x", "xy", "\r", "c\xff", "#c", "c#"};
	// The length is given because the text starts with a NUL, at which the plain literal would
	// end.
	static const std::vector<std::string> ends = {
		"\n", "\n", "\n", "#comment\n", "#\n", "\r\n", " \n", std::string("\0 rest\n", 7), "# a # b\n"};

	std::string table;
	int lines = 1 + static_cast<int>(random() % 12);
	for (int l = 0; l < lines; l++) {
		switch (random() % 10) {
		case 0:
			table += pick(random, starts) + "# a comment line\n";
			continue;
		case 1:
			table += pick(random, starts) + "\n";
			continue;
		default:
			break;
		}
		std::string key = pick(random, names);
		// The key is kept as written, even "/d/md0#", whose # starts a comment in the table.
		keys->push_back(key);
		std::string line = pick(random, starts) + key;
		if (random() % 8 != 0)
			line += pick(random, blanks) + pick(random, options);
		// One entry in four gets up to 20 components, which can pass the sixteen the reader keeps;
		// the others get at most 3.
		int count = static_cast<int>(random() % 4 == 0 ? random() % 21 : random() % 4);
		for (int c = 0; c < count; c++) {
			std::string component = pick(random, components);
			if (random() % 6 == 0)
				component = std::string(1 + random() % 120, static_cast<char>('p' + random() % 4));
			line += pick(random, blanks) + component;
		}
		// Lines around the 255 characters the reader keeps.
		if (random() % 4 == 0) {
			// Lengths from 250 to 261 fall on both sides of 255. Blanks only trail the line, while
			// z lengthens its last token. Longer lines stay as they are.
			size_t length = 250 + random() % 12;
			char fill = random() % 2 ? ' ' : 'z';
			if (line.size() < length)
				line += std::string(length - line.size(), fill);
		}
		table += line;
		if (random() % 6 == 0)
			table += std::string(1, '\0') + "after a nul";
		// An entry on the last line goes without an ending one time in three.
		if (l + 1 < lines || random() % 3 != 0)
			table += pick(random, ends);
	}
	return table;
}

std::vector<std::string> keys_of(const std::string &table)
{
	std::vector<std::string> keys;
	size_t at = 0;
	while (at < table.size() && keys.size() < 8) {
		size_t end = table.find('\n', at);
		if (end == std::string::npos)
			end = table.size();
		std::string line = table.substr(at, end - at);
		size_t first = line.find_first_not_of(" \t\v\f\r");
		if (first != std::string::npos && line[first] != '#') {
			// The length of 4 makes the NUL one of the ending characters. A CR is not among them:
			// "\t/d/md0\r c1" gives "/d/md0\r".
			size_t last = line.find_first_of(std::string(" \t#\0", 4), first);
			keys.push_back(
				line.substr(first, last == std::string::npos ? std::string::npos : last - first));
		}
		at = end + 1;
	}
	return keys;
}

} // namespace readerdiff
