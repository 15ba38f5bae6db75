// SPDX-License-Identifier: GPL-2.0-or-later
// The record of members out of date as mdrecord.cpp reads, writes, merges
// and compares it, in process: the form of a line and its limits, each line
// that is not of the form refused by its number wherever it is read, the
// size of a record, the merge of what the initramfs left and the
// comparison of the marks with the hook's copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "volbind.h"

namespace {

constexpr const char *HEADER = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";

// count marks of distinct members, or count sizes, for a line at a limit.
std::string marks(int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += " /dev/m" + std::to_string(i) + "=failed@" + std::to_string(i);
	return text;
}

std::string sizes(int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += (i ? "," : "") + std::to_string(1000 + i);
	return text;
}

// What record_read of an array gave: its status, errno where it failed,
// and the line number.
struct Read {
	int status, error, line;
	bool operator==(const Read &) const = default;
};

void PrintTo(const Read &r, std::ostream *os)
{
	*os << "{status " << r.status << ", errno " << r.error << ", line " << r.line << "}";
}

class Record : public testing::Test {
      protected:
	void SetUp() override
	{
		record_file = temp.path() + "/state";
		record_path = record_file.c_str();
	}
	void write_record(const std::string &text) const { ASSERT_TRUE(testbed::write_file(record_file, text)); }
	Read read(const char *array, array_record *r) const
	{
		int line = -1;
		errno = 0;
		int status = record_read(array, r, &line);
		return {status, status != 0 ? errno : 0, line};
	}

	testbed::TempDir temp{"voltest-record"};
	std::string record_file;
};

// A line reads back as the tool writes it: fields separated by one blank,
// every size and mark kept, up to the limits.
TEST_F(Record, LinesOfTheFormReadBackAsWritten)
{
	const std::string longest_path = "/dev/" + std::string(250, 'p');
	const struct {
		const char *name;
		std::string line, written;
	} cases[] = {
		{"marked", "md0 clean 16384,16384 /dev/sdb1=failed@1766650000", ""},
		{"sizes beginning with 9", "md0 dirty 98304,9,0 /dev/sdc=missing@9", ""},
		{"no sizes", "md0 dirty -", ""},
		{"every reason", "md0 dirty 8,8,8 /dev/a=failed@1 /dev/b=missing@2 /dev/c=rebuilding@3", ""},
		{"27 sizes and 27 marks", "md0 clean " + sizes(SLOTS) + marks(SLOTS), ""},
		{"a path of 255 bytes", "md0 clean 8 " + longest_path + "=failed@1", ""},
		{"a path holding = and @", "md0 clean 8 /dev/by=name@x=rebuilding@5", ""},
		{"the largest size and time", "md0 clean 18446744073709551615 /dev/a=failed@9223372036854775807", ""},
		{"tabs and runs of blanks", "md0\tclean  8,8 \t/dev/a=failed@01  ", "md0 clean 8,8 /dev/a=failed@1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(longest_path.size(), 255u);
		write_record("# a comment\nmd1 dirty 4\n" + c.line + "\n");
		array_record r;
		ASSERT_EQ(read("md0", &r), (Read{0, 0, 0}));
		unlink(record_file.c_str());
		ASSERT_EQ(record_write(r), 0);
		EXPECT_EQ(testbed::read_file(record_file), HEADER + (c.written.empty() ? c.line : c.written) + "\n");
	}
}

// Every reader refuses a line that is not of the record's form, naming it:
// the read of the array's line, the check of a whole record, and the merge
// on either side.
TEST_F(Record, LinesNotOfTheFormAreRefusedByTheirNumberEverywhere)
{
	const struct {
		const char *name;
		std::string line;
	} cases[] = {
		{"a time that is not a number", "md0 clean 8,8 /dev/a=failed@12x"},
		{"a time that is negative", "md0 clean 8,8 /dev/a=failed@-1"},
		{"no time", "md0 clean 8,8 /dev/a=failed@"},
		{"a time beyond the largest", "md0 clean 8,8 /dev/a=failed@9223372036854775808"},
		{"28 marks", "md0 clean 8,8" + marks(SLOTS + 1)},
		{"28 sizes", "md0 clean " + sizes(SLOTS + 1)},
		{"a size with a stray character", "md0 clean 8,8x"},
		{"a size list with an empty size", "md0 clean 8,,8"},
		{"a size list ending in a comma", "md0 clean 8,"},
		{"a signed size", "md0 clean +8"},
		{"a size beyond the largest", "md0 clean 18446744073709551616"},
		{"a path of 256 bytes", "md0 clean 8 /dev/" + std::string(251, 'p') + "=failed@1"},
		{"no path", "md0 clean 8 =failed@1"},
		{"another reason", "md0 clean 8 /dev/a=gone@1"},
		{"no reason", "md0 clean 8 /dev/a@1"},
		{"another clean word", "md0 Clean 8"},
		{"no sizes", "md0 clean"},
		{"a carriage return", "md0 clean 8\r"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text = std::string(HEADER) + "md1 dirty 4\n" + c.line + "\nmd2 clean -\n";
		write_record(text);
		array_record r;
		EXPECT_EQ(read("md0", &r), (Read{-1, EINVAL, 3}));
		EXPECT_EQ(r.stale_count, 0);
		EXPECT_EQ(r.slots, 0);
		EXPECT_EQ(record_first_bad_line(text.c_str()), 3);
		static char merged[MAX_RECORD + 1];
		size_t length;
		merge_refusal refusal;
		const std::string good = "md0 clean 8\n";
		EXPECT_EQ(record_merge(text.c_str(), good.c_str(), "", nullptr, 0, merged, &length, &refusal), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(refusal.in_left, false);
		EXPECT_EQ(refusal.line, 3);
		EXPECT_EQ(refusal.too_many, false);
		EXPECT_EQ(record_merge(good.c_str(), text.c_str(), "", nullptr, 0, merged, &length, &refusal), -1);
		EXPECT_EQ(refusal.in_left, true);
		EXPECT_EQ(refusal.line, 3);
	}
}

// A start goes by its array's line: a line of another array that cannot be
// read refuses only that array's reads, and a write keeps it as it is.
TEST_F(Record, ABadLineOfAnotherArrayRefusesOnlyItsOwnReads)
{
	write_record("md1 clean x\nmd0 clean 8,8\n");
	array_record r;
	EXPECT_EQ(read("md0", &r), (Read{0, 0, 0}));
	EXPECT_EQ(r.slots, 2);
	EXPECT_EQ(read("md1", &r), (Read{-1, EINVAL, 1}));
	EXPECT_EQ(read("md9", &r), (Read{0, 0, 0}));
	array_record next{};
	snprintf(next.array, sizeof next.array, "md0");
	record_mark(next, "/dev/a", STALE_FAILED, 7);
	ASSERT_EQ(record_write(next), 0);
	EXPECT_EQ(testbed::read_file(record_file), "md1 clean x\nmd0 dirty - /dev/a=failed@7\n");
}

TEST_F(Record, ARecordIsAtMost64KiB)
{
	const std::string line = "md0 clean 8,8 /dev/a=failed@1\n";
	const std::string padding = "#" + std::string(MAX_RECORD - line.size() - 2, 'x') + "\n";
	write_record(padding + line);
	array_record r;
	EXPECT_EQ(read("md0", &r), (Read{0, 0, 0}));
	EXPECT_EQ(r.stale_count, 1);

	write_record("#" + padding + line);
	EXPECT_EQ(read("md0", &r), (Read{-1, EFBIG, 0}));
	EXPECT_EQ(r.stale_count, 0);
	// Nor is a record written that would be larger.
	write_record(padding + "md0 clean 8,8\n");
	array_record longer = {};
	snprintf(longer.array, sizeof longer.array, "md0");
	record_mark(longer, "/dev/abcdefgh", STALE_FAILED, 1);
	errno = 0;
	EXPECT_EQ(record_write(longer), -1);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(testbed::read_file(record_file), padding + "md0 clean 8,8\n");
}

// A NUL byte would cut every line after it from the record's next write.
TEST_F(Record, ANulByteRefusesTheRecordByItsLine)
{
	const char text_with_nul[] = "md0 clean 8,8\n# comment\nmd1 clean 1\0,1\n";
	write_record(std::string(text_with_nul, sizeof text_with_nul - 1));
	array_record r;
	EXPECT_EQ(read("md0", &r), (Read{-1, EINVAL, 3}));
	static char text[MAX_RECORD + 1];
	int line = 0;
	EXPECT_EQ(record_load(record_file.c_str(), text, &line), -1);
	EXPECT_EQ(line, 3);
	array_record next{};
	snprintf(next.array, sizeof next.array, "md0");
	EXPECT_EQ(record_write(next), -1);
	EXPECT_EQ(errno, EINVAL);
}

// record_merge: the record's text, the initramfs', the hook's copy and the
// arrays that run, and the merged record.
struct MergeCase {
	const char *name;
	std::string root, left, copy;
	std::vector<std::string> running;
	std::string merged;
};

// Array lines of count arrays from md1000 on.
std::string array_lines(int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += "md" + std::to_string(1000 + i) + " clean 8\n";
	return text;
}

TEST(RecordMerge, KeepsEveryMarkOfEitherSide)
{
	const std::string header = HEADER;
	const MergeCase cases[] = {
		{"nothing left", header + "md0 clean 2048,4096\n", "", "", {}, header + "md0 clean 2048,4096\n"},
		{"the union of the marks, since the earlier time, for the initramfs' reason",
		 header + "md0 clean 2048,4096 /dev/sdb=failed@200 /dev/by=name=missing@300\n",
		 header + "md0 dirty 2048,4096 /dev/sdb=rebuilding@100 /dev/by=name=rebuilding@500 "
			  "/dev/sdd=missing@400\n",
		 "",
		 {},
		 header + "md0 dirty 2048,4096 /dev/sdb=rebuilding@100 /dev/by=name=rebuilding@300 "
			  "/dev/sdd=missing@400\n"},
		{"clean where both are, the initramfs' sizes where it knows them",
		 header + "md0 clean 2048,4096\nmd1 dirty 1,1\nmd2 clean 8,8\nmd3 clean 5,5\nmd4 clean -\n",
		 header + "md0 dirty 0,8192\nmd1 clean 1,1\nmd2 clean -\nmd3 clean 6,6,6\nmd4 clean 0,3\n",
		 "",
		 {},
		 header + "md0 dirty 2048,8192\nmd1 dirty 1,1\nmd2 clean 8,8\nmd3 clean 6,6,6\nmd4 clean 0,3\n"},
		{"the record's lines and comments in their order, the initramfs' other arrays after them",
		 header + "md2 clean 8,8\n# kept\n\nmd0 clean 8,8 /dev/sdb=failed@1\n",
		 "# not kept\nmd5 dirty 4,4 /dev/sdq=missing@7\nmd0 clean 8,8\nmd6 clean 1\n",
		 "",
		 {},
		 header + "md2 clean 8,8\n# kept\n\nmd0 clean 8,8 /dev/sdb=failed@1\nmd5 dirty 4,4 /dev/sdq=missing@7\n"
			  "md6 clean 1\n"},
		{"without a record, the initramfs' record with its comments",
		 "",
		 header + "\nmd0 dirty 8,8 /dev/sdb=missing@7\n",
		 "",
		 {},
		 header + "\nmd0 dirty 8,8 /dev/sdb=missing@7\n"},
		{"the first line of an array counts on either side",
		 "md0 clean 8 /dev/a=failed@5\nmd0 clean 9 /dev/b=failed@5\n",
		 "md0 clean 8 /dev/c=missing@6\nmd0 clean 8 /dev/d=missing@6\nmd1 dirty 1\nmd1 dirty 2\n",
		 "",
		 {},
		 "md0 clean 8 /dev/a=failed@5 /dev/c=missing@6\nmd0 clean 9 /dev/b=failed@5\nmd1 dirty 1\n"},
		// The initramfs did nothing with an array whose line it left as the
		// hook copied it, unless the array runs now: the root's clean word
		// stays, and an array the root does not know does not come in.
		{"a line the initramfs did not change left out",
		 header + "md0 clean 2048,4096\nmd1 clean 1,1 /dev/x=failed@5\n",
		 header + "md0 dirty 2048,4096\nmd1 dirty 1,1 /dev/x=rebuilding@5\nmd7 dirty 2\n",
		 header + "md0 dirty 2048,4096\nmd1 dirty 1,1 /dev/x=failed@5\nmd7 dirty 2\n",
		 {},
		 header + "md0 clean 2048,4096\nmd1 dirty 1,1 /dev/x=rebuilding@5\n"},
		{"a line the initramfs did not change of an array that runs merged",
		 header + "md0 clean 2048,4096\n",
		 header + "md0 dirty 2048,4096\nmd7 dirty 2\n",
		 header + "md0 dirty 2048,4096\nmd7 dirty 2\n",
		 {"md1", "md0", "md7"},
		 header + "md0 dirty 2048,4096\nmd7 dirty 2\n"},
		{"the same line only is left out",
		 header + "md0 clean 8\n",
		 "md0 dirty 8\n",
		 "md0 dirty  8\n",
		 {},
		 header + "md0 dirty 8\n"},
		{"27 marks of both sides together",
		 "md0 clean 8" + marks(20) + "\n",
		 "md0 clean 8" + marks(SLOTS) + "\n",
		 "",
		 {},
		 "md0 clean 8" + marks(SLOTS) + "\n"},
	};
	for (const MergeCase &c : cases) {
		SCOPED_TRACE(c.name);
		static char merged[MAX_RECORD + 1];
		size_t length = 0;
		merge_refusal refusal;
		char running[4][16] = {};
		for (size_t i = 0; i < c.running.size(); i++)
			snprintf(running[i], sizeof running[i], "%s", c.running[i].c_str());
		ASSERT_EQ(record_merge(c.root.c_str(), c.left.c_str(), c.copy.c_str(), running,
				       static_cast<int>(c.running.size()), merged, &length, &refusal),
			  0);
		EXPECT_EQ(std::string(merged, length), c.merged);
	}
}

// Nothing merged rather than a mark lost: marks beyond a line's, a record
// too large.
TEST(RecordMerge, RefusesWhatItCannotHoldWhole)
{
	static char merged[MAX_RECORD + 1];
	size_t length = 0;
	merge_refusal refusal;
	const std::string root = "md1 clean 8\nmd0 clean 8" + marks(14) + "\n";
	std::string left = "md0 clean 8";
	for (int i = 0; i < 14; i++)
		left += " /dev/n" + std::to_string(i) + "=missing@1";
	left = "# left\nmd1 clean 8\n" + left + "\n";
	errno = 0;
	EXPECT_EQ(record_merge(root.c_str(), left.c_str(), "", nullptr, 0, merged, &length, &refusal), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(refusal.in_left);
	EXPECT_EQ(refusal.line, 3);
	EXPECT_TRUE(refusal.too_many);

	const std::string half = "#" + std::string(MAX_RECORD / 2, 'x') + "\n" + "md0 clean 8\n";
	EXPECT_EQ(record_merge(half.c_str(), array_lines(100).c_str(), "", nullptr, 0, merged, &length, &refusal), 0);
	EXPECT_EQ(length, half.size() + array_lines(100).size());
	EXPECT_EQ(record_merge(half.c_str(), array_lines(3000).c_str(), "", nullptr, 0, merged, &length, &refusal), -1);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(refusal.line, 0);
}

// What makes a new initramfs: a member marked on one side and not on the
// other, by the line of each array a start goes by.
TEST(RecordMarks, SameWhereTheSameMembersAreMarked)
{
	const struct {
		const char *name;
		std::string a, b;
		bool same;
	} cases[] = {
		{"both empty", "", std::string(HEADER), true},
		{"other clean words, sizes, reasons, times and order",
		 "md0 clean 2048,4096 /dev/a=failed@1 /dev/b=missing@2\nmd1 dirty -\n",
		 "# copy\nmd1 clean 8\nmd0 dirty 0,0 /dev/b=rebuilding@9 /dev/a=failed@7\n", true},
		{"an array without marks that is not on the other side", "md0 clean 8\n", "", true},
		{"a mark more", "md0 clean 8 /dev/a=failed@1\n", "md0 clean 8\n", false},
		{"another member", "md0 clean 8 /dev/a=failed@1\n", "md0 clean 8 /dev/b=failed@1\n", false},
		{"the same member of another array", "md0 clean 8 /dev/a=failed@1\n", "md1 clean 8 /dev/a=failed@1\n",
		 false},
		{"a marked array missing on the other side", "", "md0 clean 8 /dev/a=failed@1\n", false},
		{"a mark of a later line of the array, which no start goes by",
		 "md0 clean 8 /dev/a=failed@1\nmd0 clean 8 /dev/b=failed@1\n", "md0 clean 8 /dev/a=failed@1\n", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(record_same_marks(c.a.c_str(), c.b.c_str()), c.same);
		EXPECT_EQ(record_same_marks(c.b.c_str(), c.a.c_str()), c.same);
	}
}

} // namespace
