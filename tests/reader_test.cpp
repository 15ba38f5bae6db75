// SPDX-License-Identifier: GPL-2.0-or-later
// The table reader on tables written by each case: how a table splits into
// lines and tokens, what a lookup selects, the options token, the notices,
// the fatal errors, the limit on the table's size and a FIFO as the table.
// Each case runs the reader in a child of its own, as a command runs it
// once per process, with its standard output and error in one stream.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "volbind.h"

namespace {

// The limit on the size of a table, as the manual page states it.
constexpr size_t STATED_LIMIT = 1 << 20;

// Prints a text with its odd bytes escaped.
void show(const char *text)
{
	putchar('[');
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
		if (*p < ' ' || *p >= 0x7f || *p == '\\')
			printf("\\x%02x", *p);
		else
			putchar(*p);
	putchar(']');
}

// One call of the reader: a lookup of key, or with an empty key the
// number-th entry.
struct Call {
	std::string key;
	int number = 0;
};

// Makes the calls on the table at path and prints what each returned: the
// entry's line, personality word, checksum field and texts, or "none". The
// table is loaded at the first call; what the reader found wrong with an
// entry is reported as the commands report it, which end at an entry they
// cannot use, or with keeps_unknown as voltab does, which goes on.
void make_calls(const std::string &path, const std::vector<Call> &calls, bool keeps_unknown = false)
{
	mdtab t{};
	bool loaded = false;
	for (const Call &call : calls) {
		if (call.key.empty())
			printf("> entry %d\n", call.number);
		else {
			printf("> lookup ");
			show(call.key.c_str());
			putchar('\n');
		}
		if (!loaded && table_load(path.c_str(), &t) != 0) {
			report_table_failure(path.c_str());
			exit(1);
		}
		loaded = true;
		table_entry e;
		bool found = false;
		if (!call.key.empty()) {
			found = table_find(t, call.key.c_str(), &e);
		} else {
			table_cursor at;
			for (int n = 1; (found = table_next(t, at, &e)) && n < call.number; n++) {
			}
		}
		if (!found) {
			puts("none");
			continue;
		}
		if (keeps_unknown && e.word == 0) {
			if (e.rejected_chunk != nullptr)
				report_rejected_chunk(e.rejected_chunk);
		} else if (!entry_usable(e)) {
			exit(1);
		}
		printf("line %d, word %08x, ", e.line, static_cast<unsigned>(e.word));
		if (!e.has_checksum)
			printf("no checksum:");
		else
			printf("checksum %08x:", e.checksum);
		for (int i = 0; e.vector[i] != nullptr; i++) {
			putchar(' ');
			show(e.vector[i]);
		}
		putchar('\n');
	}
}

// A child process running the reader, its standard output and error
// unbuffered into one pipe.
struct Child {
	pid_t pid = -1;
	int output = -1;
};

template <typename Body>
Child start(Body body)
{
	int out[2];
	if (pipe(out) != 0)
		return {};
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		dup2(out[1], STDERR_FILENO);
		close(out[0]);
		close(out[1]);
		setvbuf(stdout, nullptr, _IONBF, 0);
		// A reader that loops ends here instead of hanging the test.
		alarm(60);
		body();
		_exit(0);
	}
	close(out[1]);
	return {pid, out[0]};
}

// What the child printed, and "exit N" once it has ended.
std::string finish(Child child)
{
	if (child.pid < 0)
		return "no child";
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(child.output, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
		text.append(buffer, static_cast<size_t>(n > 0 ? n : 0));
	close(child.output);
	int status;
	waitpid(child.pid, &status, 0);
	return text + (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
					 : "signal " + std::to_string(WTERMSIG(status)));
}

template <typename Body>
std::string in_child(Body body)
{
	return finish(start(body));
}

std::vector<Call> entries(int from, int to)
{
	std::vector<Call> calls;
	for (int number = from; number <= to; number++)
		calls.push_back({"", number});
	return calls;
}

// What make_calls prints for a walk to the n-th entry, for a lookup of a
// key as show() prints it, and for an entry found: its line, personality
// word, checksum field where it has one, and its texts as show() prints
// them.
std::string walk(int n)
{
	return "> entry " + std::to_string(n) + "\n";
}

std::string look(const std::string &shown_key)
{
	return "> lookup " + shown_key + "\n";
}

std::string found(int line, const std::string &word, const std::string &shown_texts, const std::string &sum = "")
{
	return "line " + std::to_string(line) + ", word " + word + ", " +
	       (sum.empty() ? "no checksum" : "checksum " + sum) + ": " + shown_texts + "\n";
}

struct Case {
	const char *name;
	std::string table;
	std::vector<Call> calls;
	std::string transcript;
	bool keeps_unknown = false;
};

std::string pad(const std::string &head, size_t length, char fill = ' ')
{
	return head + std::string(length - head.size(), fill);
}

// A line of exactly the 255 characters the reader keeps, and a cut token.
const std::string full = pad("/d/md0 linear", MAX_DATA);
const std::string cut_head = "/d/md0 linear ";
const std::string cut = std::string(MAX_DATA - cut_head.size(), 'p');

const Case cases[] = {
	{.name = "CommentsAndWhiteSpaceBetweenLines",
	 .table = "# arrays\n#\n\n \t\v\f\r /d/md0 linear c1   # trailing\n#/d/md9 linear\n"
		  "/d/md1 linear c2#\n  #\n/d/md2 linear#c3\n/d/md3 linear",
	 .calls = entries(1, 5),
	 .transcript = walk(1) + found(4, "00010000", "[/d/md0] [c1]") + walk(2) +
		       found(6, "00010000", "[/d/md1] [c2]") + walk(3) + found(8, "00010000", "[/d/md2]") + walk(4) +
		       found(9, "00010000", "[/d/md3]") + walk(5) + "none\nexit 0"},
	{.name = "EmptyTables",
	 .table = "  \n\t\n# nothing\n#",
	 .calls = {{"", 1}, {"/d/md0"}},
	 .transcript = walk(1) + "none\n" + look("[/d/md0]") + "none\nexit 0"},
	// The first 255 characters are a line; the rest, after any blanks, is
	// the next line on the same line of the file, or from a # a comment.
	{.name = "OverLongLineContinues",
	 .table = full + " /d/md1 linear\n" + full + "#/d/md2 linear\n" + full + "/d/md3 linear\n",
	 .calls = entries(1, 6),
	 .transcript = walk(1) + found(1, "00010000", "[/d/md0]") + walk(2) + found(1, "00010000", "[/d/md1]") +
		       walk(3) + found(2, "00010000", "[/d/md0]") + walk(4) + found(3, "00010000", "[/d/md0]") +
		       walk(5) + found(3, "00010000", "[/d/md3]") + walk(6) + "none\nexit 0"},
	{.name = "OverLongLineCutsToken",
	 .table = cut_head + cut + "/d/md1 linear\n",
	 .calls = entries(1, 2),
	 .transcript = "> entry 1\nline 1, word 00010000, no checksum: [/d/md0] [" + cut +
		       "]\n> entry 2\nline 1, word 00010000, no checksum: [/d/md1]\nexit 0"},
	// A NUL byte ends the data part as the end of the line would.
	{.name = "NulEndsTheData",
	 .table = std::string("/d/md0 linear c1\0 c2\n/d/md1 linear\n", 35),
	 .calls = entries(1, 3),
	 .transcript = walk(1) + found(1, "00010000", "[/d/md0] [c1]") + walk(2) + found(2, "00010000", "[/d/md1]") +
		       walk(3) + "none\nexit 0"},
	{.name = "CarriageReturns",
	 .table = "/d/md0 linear c1\r\n/d/md1 linear c1 \r\n",
	 .calls = entries(1, 2),
	 .transcript = walk(1) + found(1, "00010000", "[/d/md0] [c1\\x0d]") + walk(2) +
		       found(2, "00010000", "[/d/md1] [c1] [\\x0d]") + "exit 0"},
	{.name = "TabsAndShortTokens",
	 .table = "\t/d/md0\traid1,8k,1,2a\t \tc1\tx\txy\t\n",
	 .calls = entries(1, 1),
	 .transcript = walk(1) + found(1, "00030101", "[/d/md0] [c1] [x] [xy]", "0000002a") + "exit 0"},
	// A lookup takes the first line whose first token is the key exactly,
	// whatever the other lines hold.
	{.name = "LookupMatchesExactly",
	 .table = "/d/md1 RAID0 c9\n/d/md0x linear c8\n/d/md0 linear c1\n/d/md0 linear c2\n/d/md0#x linear\n",
	 .calls = {{"/d/md0"}, {"/d/md0"}, {"/d/md"}, {"/d/md0#x"}},
	 .transcript = look("[/d/md0]") + found(3, "00010000", "[/d/md0] [c1]") + look("[/d/md0]") +
		       found(3, "00010000", "[/d/md0] [c1]") + look("[/d/md]") + "none\n" + look("[/d/md0#x]") +
		       "none\nexit 0"},
	// Entries are numbered from the top whatever was asked before: a walk
	// back, a lookup between, a number below 1 for the first.
	{.name = "WalkBackAndForth",
	 .table = "/d/md0 linear c0\n#\n/d/md1 linear c1\n/d/md2 linear c2\n",
	 .calls = {{"", 2}, {"", 3}, {"", 1}, {"/d/md2"}, {"", 2}, {"", 0}, {"", -4}, {"", 4}, {"", 3}},
	 .transcript = walk(2) + found(3, "00010000", "[/d/md1] [c1]") + walk(3) +
		       found(4, "00010000", "[/d/md2] [c2]") + walk(1) + found(1, "00010000", "[/d/md0] [c0]") +
		       look("[/d/md2]") + found(4, "00010000", "[/d/md2] [c2]") + walk(2) +
		       found(3, "00010000", "[/d/md1] [c1]") + walk(0) + found(1, "00010000", "[/d/md0] [c0]") +
		       walk(-4) + found(1, "00010000", "[/d/md0] [c0]") + walk(4) + "none\n" + walk(3) +
		       found(4, "00010000", "[/d/md2] [c2]") + "exit 0"},
	// The options token as sscanf's "%255[^,],%255[^,],%hd,%lx" splits it.
	{.name = "OptionsToken",
	 .table = "a raid1,8k,2,1f\nb raid1,8k,2,0x1f,more\nc raid0,,0,1f\nd linear\ne linear,64k,3,5\n"
		  "f raid5,16k,300,ff\ng raid1,010,010,7\nh raid1,4k,0x10,1f\ni striped,16k,3\n"
		  "j stripped,32k,9,0\nk raid1,12k,1,1\n",
	 .calls = entries(1, 11),
	 .transcript =
		 walk(1) + found(1, "00030201", "[a]", "0000001f") + walk(2) + found(2, "00030201", "[b]", "0000001f") +
		 walk(3) + found(3, "00020000", "[c]") + walk(4) + found(4, "00010000", "[d]") + walk(5) +
		 found(5, "00010000", "[e]", "00000005") + walk(6) + found(6, "00042c02", "[f]", "000000ff") + walk(7) +
		 found(7, "00030a0a", "[g]", "00000007") + walk(8) + found(8, "00030000", "[h]") + walk(9) +
		 found(9, "00020002", "[i]") + walk(10) + found(10, "00020003", "[j]", "00000000") + walk(11) +
		 "Cannot handle 12k chunks. Defaulting to 4k\n" + found(11, "00030100", "[k]", "00000001") + "exit 0"},
	// Sixteen components are kept; each further token is a notice.
	{.name = "SixteenComponentsAndMore",
	 .table = "/d/md0 linear 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n",
	 .calls = entries(1, 1),
	 .transcript = walk(1) + "Too many elements, ignoring 17\nToo many elements, ignoring 18\n" +
		       found(1, "00010000",
			     "[/d/md0] [1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12] [13] [14] [15] [16]") +
		       "exit 0"},
	// An unknown personality ends the program where the entry is read, with
	// the whole options token; an array device alone has an empty one.
	{.name = "UnknownNameEndsTheWalk",
	 .table = "/d/md0 linear c1\n/d/md1 RAID0,8k,0,1f c2\n/d/md2 linear c3\n",
	 .calls = entries(1, 3),
	 .transcript =
		 walk(1) + found(1, "00010000", "[/d/md0] [c1]") + walk(2) + "Unknown option RAID0,8k,0,1f\nexit 1"},
	{.name = "OnlyArrayDevice",
	 .table = "/d/md0 \t \n/d/md0 linear c1\n",
	 .calls = {{"/d/md0"}},
	 .transcript = look("[/d/md0]") + "Unknown option \nexit 1"},
	// voltab's reader returns such an entry with the word 0.
	{.name = "UnknownNameKept",
	 .table = "/d/md0 RAID0,8k,0,1f c1\n/d/md1\n",
	 .calls = entries(1, 3),
	 .transcript = walk(1) + found(1, "00000000", "[/d/md0] [c1]", "0000001f") + walk(2) +
		       found(2, "00000000", "[/d/md1]") + walk(3) + "none\nexit 0",
	 .keeps_unknown = true},
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class TableReader : public testing::TestWithParam<Case> {
      protected:
	testbed::TempDir dir{"reader"};
	std::string path = dir.path() + "/mdtab";
};

TEST_P(TableReader, Reads)
{
	const Case &c = GetParam();
	ASSERT_TRUE(testbed::write_file(path, c.table));
	EXPECT_EQ(in_child([&] { make_calls(path, c.calls, c.keeps_unknown); }), c.transcript);
}

INSTANTIATE_TEST_SUITE_P(Cases, TableReader, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

class TableFile : public TableReader {};

// A table that cannot be opened or read ends the program at the first call,
// with the path first; so does one longer than the limit, before any entry
// is returned, for a lookup as for a walk. One of exactly the limit is read
// to its end.
TEST_F(TableFile, FatalErrorsAndTheLimit)
{
	std::string line = "/d/md0 linear c1\n";
	std::string at_limit = pad("#", STATED_LIMIT - line.size() - 1, 'x') + "\n" + line;
	const std::vector<Call> first_entry = entries(1, 1), lookup = {{"/d/md0"}};
	struct {
		const char *what;
		std::string table; // none at all when empty
		bool directory;
		std::vector<Call> calls;
		std::string transcript;
	} tables[] = {
		{"missing", "", false, first_entry, "> entry 1\n" + path + ": No such file or directory\nexit 1"},
		{"directory", "", true, lookup, "> lookup [/d/md0]\n" + path + ": Is a directory\nexit 1"},
		{"at the limit", at_limit, false, lookup,
		 "> lookup [/d/md0]\nline 2, word 00010000, no checksum: [/d/md0] [c1]\nexit 0"},
		{"one byte more", " " + at_limit, false, lookup,
		 "> lookup [/d/md0]\n" + path + ": longer than 1 MiB\nexit 1"},
		{"far beyond it", line + pad("", 3 * STATED_LIMIT), false, first_entry,
		 "> entry 1\n" + path + ": longer than 1 MiB\nexit 1"},
	};
	for (const auto &t : tables) {
		SCOPED_TRACE(t.what);
		std::error_code ignored;
		std::filesystem::remove_all(path, ignored);
		if (t.directory) {
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		} else if (!t.table.empty()) {
			ASSERT_TRUE(testbed::write_file(path, t.table));
		}
		EXPECT_EQ(in_child([&] { make_calls(path, t.calls); }), t.transcript);
	}
}

// A FIFO as the table is read to its writer's end, however its writer
// hands the text over: in pieces, with a pause while the reader waits, a
// line cut between the pieces. A FIFO without a writer is an empty table.
TEST_F(TableFile, Fifo)
{
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	EXPECT_EQ(in_child([&] { make_calls(path, entries(1, 1)); }), "> entry 1\nnone\nexit 0");

	// A reader's end that keeps the text in the FIFO until the child reads
	// it, so that the writer can open and write before the child starts.
	int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
	int writer = open(path.c_str(), O_WRONLY);
	ASSERT_GE(holder, 0);
	ASSERT_GE(writer, 0);
	std::string first = "/d/md0 linear c1\n/d/md1 li", second = "near c2\n/d/md2 linear c3\n";
	ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
	Child child = start([&] {
		close(holder);
		close(writer);
		make_calls(path, {{"/d/md1"}, {"", 3}});
	});
	// Once the child has taken the first piece it waits for the rest.
	bool drained = testbed::eventually(
		[&] {
			int unread = 0;
			return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
		},
		std::chrono::seconds(60));
	EXPECT_TRUE(drained);
	EXPECT_EQ(write(writer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
	close(writer);
	close(holder);
	EXPECT_EQ(finish(child), "> lookup [/d/md1]\nline 2, word 00010000, no checksum: [/d/md1] [c2]\n"
				 "> entry 3\nline 3, word 00010000, no checksum: [/d/md2] [c3]\nexit 0");
}

} // namespace
