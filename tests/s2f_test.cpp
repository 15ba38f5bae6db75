// SPDX-License-Identifier: GPL-2.0-or-later
// The chunk-size conversion and the decimal reading behind -c and -f.
#include <gtest/gtest.h>

#include "volbind.h"

namespace {

struct ChunkCase {
	const char *text;
	int factor;	     // as s2f returns it
	const char *message; // on standard error
};

const ChunkCase chunk_cases[] = {
	{"4k", 0, ""},
	{"8k", 1, ""},
	{"16k", 2, ""},
	{"32k", 3, ""},
	{"64k", 4, ""},
	{"128k", 5, ""},
	{"1073741824k", 28, ""}, // 2^30 KiB, the largest power of two that fits
	{"12k", 0, "Cannot handle 12k chunks. Defaulting to 4k\n"},
	{"6k", 0, "Cannot handle 6k chunks. Defaulting to 4k\n"},
	{"0k", 0, "Cannot handle 0k chunks. Defaulting to 4k\n"},
	{"k", 0, "Cannot handle 0k chunks. Defaulting to 4k\n"},
	{"-8k", 0, "Cannot handle -8k chunks. Defaulting to 4k\n"},
	{"2k", 0, "Cannot handle 2k chunks. Defaulting to 4k\n"},
	{"2147483644k", 0, "Cannot handle 2147483644k chunks. Defaulting to 4k\n"},
	{"99999999999k", 0, "Cannot handle 2147483647k chunks. Defaulting to 4k\n"},
	{"-99999999999k", 0, "Cannot handle -2147483648k chunks. Defaulting to 4k\n"},
	{"3", 3, ""},
	{"4K", 4, ""},
	{"300", 300, ""},
	{"99999999999", 2147483647, ""},
	{"-5", -5, ""},
	{"8xk", 1, ""},
	{"8kk", 1, ""},
	{"  +16k", 2, ""},
	{"k8", 0, ""},
	{"", 0, ""},
};

TEST(S2f, ConvertsChunkSizes)
{
	for (const ChunkCase &c : chunk_cases) {
		testing::internal::CaptureStderr();
		int factor = s2f(c.text);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
		EXPECT_EQ(factor, c.factor) << c.text;
	}
}

TEST(S2f, NullTextGivesZeroSilently)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(s2f(nullptr), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Callers keep the low 8 bits: 300 becomes 44, a saturated number 255.
TEST(S2f, CallersKeepTheLowByte)
{
	EXPECT_EQ(static_cast<uint8_t>(s2f("300")), 44);
	EXPECT_EQ(static_cast<uint8_t>(s2f("99999999999")), 255);
}

// Every size from -2^31 to 2^31-1 with a k suffix either gives the factor of
// a power of two or the message; none loops or crashes. Sampled densely
// around every power of two and at the ends of the range.
TEST(S2f, EveryKilobyteSizeEnds)
{
	char text[32];
	for (long long base = 1; base <= 2147483648LL; base *= 2)
		for (long long size : {base - 1, base, base + 1, -base}) {
			snprintf(text, sizeof text, "%lldk", size);
			testing::internal::CaptureStderr();
			int factor = s2f(text);
			bool message = !testing::internal::GetCapturedStderr().empty();
			bool power = size >= 4 && size <= 1073741824 && (size & (size - 1)) == 0;
			EXPECT_EQ(message, !power) << text;
			if (power)
				EXPECT_EQ(4LL << factor, size) << text;
			else
				EXPECT_EQ(factor, 0) << text;
		}
}

TEST(ReadDecimal, ReadsLikeAtoiButSaturates)
{
	const std::pair<const char *, int> cases[] = {
		{"1", 1},	  {"-1", -1},	       {" \t42", 42},		{"+7", 7},
		{"300", 300},	  {"12abc", 12},       {"abc", 0},		{"", 0},
		{"2147483647", 2147483647},	       {"2147483648", 2147483647},
		{"-2147483649", -2147483647 - 1},      {"999999999999999999999999", 2147483647},
	};
	for (const auto &[text, value] : cases)
		EXPECT_EQ(read_decimal(text), value) << '"' << text << '"';
}

} // namespace
