// SPDX-License-Identifier: GPL-2.0-or-later
// The one-pass reader where its reads end: a FIFO table handed over in
// pieces, a writer that pauses between them, and tables larger than the
// reader's window of 64 KiB, from a file and from a FIFO.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "private_etc.h"
#include "reader_diff.h"
#include "volbind.h"

namespace {

using namespace std::chrono_literals;
using readerdiff::Call;

// A FIFO as /etc/mdtab with its writer's end open: a reader that opens it
// finds what was written so far and waits for the rest.
struct Fifo {
	int holder = -1; // a reader's end that keeps the written text in the FIFO
	int writer = -1;

	Fifo()
	{
		if (mkfifo("/etc/mdtab", 0600) == 0) {
			holder = open("/etc/mdtab", O_RDONLY | O_NONBLOCK);
			writer = open("/etc/mdtab", O_WRONLY);
		}
	}
	~Fifo()
	{
		close_writer();
		if (holder >= 0)
			close(holder);
		unlink("/etc/mdtab");
	}
	bool ok() const { return holder >= 0 && writer >= 0; }
	void close_writer()
	{
		if (writer >= 0)
			close(writer);
		writer = -1;
	}
	bool put(const std::string &text) const
	{
		return write(writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	}
	// Waits until the reader has taken everything written, so that the next
	// piece comes with a read of its own.
	bool drained() const
	{
		for (auto give_up = std::chrono::steady_clock::now() + 10s;
		     std::chrono::steady_clock::now() < give_up;) {
			int unread = 0;
			if (ioctl(writer, FIONREAD, &unread) != 0)
				return false;
			if (unread == 0)
				return true;
			std::this_thread::sleep_for(1ms);
		}
		return false;
	}
};

// The transcript of the calls with the table put in a FIFO in these pieces,
// each one taken by a read of its own.
std::string in_pieces(const std::vector<std::string> &pieces, const std::vector<Call> &calls)
{
	Fifo fifo;
	if (!fifo.ok() || !fifo.put(pieces[0]))
		return "the FIFO failed";
	std::string feeding;
	std::string text = readerdiff::transcript(readerdiff::one_pass, false, calls, [&](pid_t) {
		for (size_t i = 1; i < pieces.size() && feeding.empty(); i++)
			if (!fifo.drained() || !fifo.put(pieces[i]))
				feeding = "feeding piece " + std::to_string(i) + " failed\n";
		fifo.close_writer();
	});
	return feeding + text;
}

// The transcript of the calls on the table as a file.
std::string from_file(const std::string &table, const std::vector<Call> &calls)
{
	std::ofstream("/etc/mdtab", std::ios::binary | std::ios::trunc) << table;
	std::string text = readerdiff::transcript(readerdiff::one_pass, false, calls);
	unlink("/etc/mdtab");
	return text;
}

std::vector<Call> entries(int from, int to)
{
	std::vector<Call> calls;
	for (int number = from; number <= to; number++)
		calls.push_back({false, "", number});
	return calls;
}

// A comment, a data line of exactly the 255 characters the reader keeps,
// comments ending lines, and their transcript.
const std::string long_head = "/d/md1 raid1,8k,1,2a c2 ";
const std::string long_line = long_head + std::string(255 - long_head.size() - 2, 'p') + " z";
const std::string small_table =
	"# c\n/d/md0 linear c1\n#\n" + long_line + "\n\t/d/md2 linear c3#x\n#y\n/d/md3 raid5,16k,3,ff c4 c5\n";
const std::string small_transcript = "> entry 1\nword 00010000, no checksum\n[/d/md0]\n[c1]\n"
				     "> entry 2\nword 00030101, checksum 0000002a\n[/d/md1]\n[c2]\n[" +
				     std::string(255 - long_head.size() - 2, 'p') +
				     "]\n[z]\n"
				     "> entry 3\nword 00010000, no checksum\n[/d/md2]\n[c3]\n"
				     "> entry 4\nword 00040302, checksum 000000ff\n[/d/md3]\n[c4]\n[c5]\n"
				     "> entry 5\nnone\nexit 0";

// However a FIFO's reads cut the table, in two pieces at any place or one
// byte at a time, the reader sees the lines a file gives: a comment whose
// newline ends a read leaves the next line alone, and a line of 255
// characters split across reads stays whole.
TEST(ReadBoundaries, FifoReadsCutTheTableAnywhere)
{
	if (std::string why = private_etc_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(long_line.size(), 255u);
	std::string failures = in_private_etc([] {
		std::vector<Call> calls = entries(1, 5);
		std::string failures;
		if (std::string text = from_file(small_table, calls); text != small_transcript)
			failures += "from a file:\n" + text + "\n";
		std::vector<std::string> bytes;
		for (char c : small_table)
			bytes.push_back(std::string(1, c));
		if (std::string text = in_pieces(bytes, calls); text != small_transcript)
			failures += "one byte at a time:\n" + text + "\n";
		// Inside the run of p's one cut is like the next.
		size_t p_run = small_table.find("ppp");
		for (size_t cut = 1; cut < small_table.size(); cut++) {
			if (cut > p_run + 1 && cut < p_run + 200 && cut % 50 != 0)
				continue;
			std::string text = in_pieces({small_table.substr(0, cut), small_table.substr(cut)}, calls);
			if (text != small_transcript)
				failures += "cut after " + std::to_string(cut) + " bytes:\n" + text + "\n";
		}
		return failures;
	});
	EXPECT_EQ(failures, "");
}

// The processor time a process has used.
std::chrono::nanoseconds cpu_time(pid_t pid)
{
	clockid_t clock;
	timespec used{};
	if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
		return std::chrono::nanoseconds::max();
	return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A reader that has taken everything a FIFO's writer has said so far waits
// in read(2) for the rest: in half a second of silence it uses next to no
// processor time, where one that kept trying would use most of it.
TEST(ReadBoundaries, PausedWriterLeavesTheReaderWaiting)
{
	if (std::string why = private_etc_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	std::string result = in_private_etc([] {
		Fifo fifo;
		if (!fifo.ok() || !fifo.put("/d/md0 linear c1\n/d/md1 li"))
			return std::string("FIFO failed");
		std::string feeding;
		std::string text =
			readerdiff::transcript(readerdiff::one_pass, false, entries(1, 3), [&](pid_t reader) {
				if (!fifo.drained()) {
					feeding = "the reader took nothing\n";
					return;
				}
				// Time for the reader to get to its next read.
				std::this_thread::sleep_for(50ms);
				std::chrono::nanoseconds before = cpu_time(reader);
				std::this_thread::sleep_for(500ms);
				std::chrono::nanoseconds used = cpu_time(reader) - before;
				if (used > 50ms)
					feeding = "the waiting reader used " +
						  std::to_string(
							  std::chrono::duration_cast<std::chrono::milliseconds>(used)
								  .count()) +
						  " ms of processor time\n";
				fifo.put("near c2\n");
				fifo.close_writer();
			});
		return feeding + text;
	});
	EXPECT_EQ(result, "> entry 1\nword 00010000, no checksum\n[/d/md0]\n[c1]\n"
			  "> entry 2\nword 00010000, no checksum\n[/d/md1]\n[c2]\n"
			  "> entry 3\nnone\nexit 0");
}

// A table of about 240 KiB: distinct entries of every length up to 255
// characters, so that lines straddle the ends of the reader's window at
// many places, and a comment longer than the window. What the transcript
// shows of each entry goes to *shown.
std::string large_table(int count, std::vector<std::string> *shown)
{
	std::string table;
	char text[64];
	for (int i = 1; i <= count; i++) {
		if (i == count / 2)
			table.append("#").append(70000, 'x').append("\n");
		else if (i % 40 == 0)
			table.append("# ").append(static_cast<size_t>(i % 300), 'y').append("\n");
		snprintf(text, sizeof text, "/d/md%d raid1,8k,1,%x", i, i);
		std::string line = text;
		snprintf(text, sizeof text, "word 00030101, checksum %08x\n[/d/md%d]\n", i, i);
		std::string entry = text;
		for (int c = 0; c < i % 17; c++) {
			snprintf(text, sizeof text, "c%d.%d", i, c);
			line.append(" ").append(text);
			entry.append("[").append(text).append("]\n");
		}
		// Trailing blanks make every length up to 255 come round.
		size_t length = std::max(line.size(), static_cast<size_t>(i % 256));
		table.append(line).append(length - line.size(), i % 2 ? ' ' : '\t').append("\n");
		shown->push_back(entry);
	}
	return table;
}

// Where a long transcript first differs from the one expected, or "".
std::string first_difference(const std::string &text, const std::string &expected)
{
	size_t at = static_cast<size_t>(
		std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first - text.begin());
	if (at == text.size() && at == expected.size())
		return "";
	size_t from = text.rfind("> ", at);
	from = from == std::string::npos ? 0 : from;
	return "from byte " + std::to_string(from) + ":\n" + text.substr(from, 300) + "\ninstead of:\n" +
	       expected.substr(from, 300) + "\n";
}

// The whole of a table larger than the window is read, from a file, where
// lookups also go back to the top, and from a FIFO whose writer feeds it as
// the reader goes.
TEST(ReadBoundaries, TableLargerThanTheWindow)
{
	if (std::string why = private_etc_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	constexpr int COUNT = 2000;
	std::vector<std::string> shown;
	std::string table = large_table(COUNT, &shown);
	ASSERT_GT(table.size(), 3u * 65536);
	std::vector<Call> walk = entries(1, COUNT + 1);
	std::string walked;
	for (int i = 1; i <= COUNT; i++)
		walked += "> entry " + std::to_string(i) + "\n" + shown[i - 1];
	walked += "> entry " + std::to_string(COUNT + 1) + "\nnone\n";
	std::vector<Call> walk_and_lookups = walk;
	std::string walked_and_looked_up = walked;
	for (int i : {COUNT, COUNT / 2 + 1, 1}) {
		std::string key = "/d/md" + std::to_string(i);
		walk_and_lookups.push_back({true, key, 0});
		walked_and_looked_up += "> lookup [" + key + "]\n" + shown[i - 1];
	}

	std::string failures = in_private_etc([&] {
		std::string failures;
		if (std::string diff =
			    first_difference(from_file(table, walk_and_lookups), walked_and_looked_up + "exit 0");
		    !diff.empty())
			failures += "from a file, " + diff;
		Fifo fifo;
		if (!fifo.ok())
			return failures + "FIFO failed";
		// A writer of its own, since a FIFO holds only 64 KiB at a time.
		fflush(nullptr);
		pid_t writer = fork();
		if (writer == 0) {
			close(fifo.holder);
			_exit(fifo.put(table) ? 0 : 1);
		}
		fifo.close_writer();
		std::string text = readerdiff::transcript(readerdiff::one_pass, false, walk);
		// Should the reader stop early, the writer stops with it.
		close(fifo.holder);
		fifo.holder = -1;
		int status;
		waitpid(writer, &status, 0);
		if (std::string diff = first_difference(text, walked + "exit 0"); !diff.empty())
			failures += "from a FIFO, " + diff;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			failures += "the FIFO's writer failed\n";
		return failures;
	});
	EXPECT_EQ(failures, "");
}

} // namespace
