// SPDX-License-Identifier: GPL-2.0-or-later
// The chunk-size conversion, the decimal reading behind -c and -f, and the
// split of a table options token.
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "volbind.h"

namespace {

struct ChunkCase {
	const char *text;
	int factor;          // as s2f returns it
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
		{"1", 1},
		{"-1", -1},
		{" \t42", 42},
		{"+7", 7},
		{"300", 300},
		{"12abc", 12},
		{"abc", 0},
		{"", 0},
		{"2147483647", 2147483647},
		{"2147483648", 2147483647},
		{"-2147483649", -2147483647 - 1},
		{"999999999999999999999999", 2147483647},
	};
	for (const auto &[text, value] : cases)
		EXPECT_EQ(read_decimal(text), value) << '"' << text << '"';
}

} // namespace

// The options token is split by hand, as sscanf always split it; the two
// agree on every field and on how many converted.
TEST(SplitOptions, AgreesWithScanf)
{
	std::vector<std::string> texts = {"linear",
					  "raid1,8k,1,1f",
					  "raid1,8k,2,0x1f",
					  "raid0,,0,1f",
					  "raid1,8k,1,0x",
					  "raid1,8k,1,0xg",
					  "raid1,8k,1,-1f",
					  "raid1,8k,+,1",
					  "raid1,8k,-,1",
					  "raid1,8k, 5,\v 1f",
					  "raid1,8k,70000,1",
					  "raid1,8k,99999999999999999999,ffffffffffffffffffffff",
					  "raid1,8k,1,+0x1f",
					  "raid1,8k,1,x",
					  "raid1,8k,0x10,5",
					  "raid1,8k,010,010",
					  "r,,1",
					  ",a",
					  "",
					  ",",
					  "a,",
					  "a,b,",
					  "a,b,c",
					  "a,b,1,",
					  "stripped,12k,0,1f,more",
					  std::string(300, 'n') + ",8k,1,1f",
					  "raid1," + std::string(300, 'c') + ",1,1f"};
	std::mt19937 random(7);
	const char alphabet[] = ",,,0123456789abcfkx+- \t\v";
	for (int i = 0; i < 20000; i++) {
		std::string text;
		for (size_t n = random() % 24; n > 0; n--)
			text += alphabet[random() % (sizeof alphabet - 1)];
		texts.push_back(text);
	}
	for (const std::string &text : texts) {
		char name[TOKEN_SIZE] = "", chunk[TOKEN_SIZE] = "";
		short fault = 0;
		unsigned long sum = 0;
		int count = sscanf(text.c_str(), "%255[^,],%255[^,],%hd,%lx", name, chunk, &fault, &sum);
		option_fields f = split_options(text.c_str());
		ASSERT_EQ(f.count, count < 0 ? 0 : count) << '"' << text << '"';
		EXPECT_STREQ(f.name, name) << '"' << text << '"';
		EXPECT_STREQ(f.chunk, chunk) << '"' << text << '"';
		EXPECT_EQ(f.fault, fault) << '"' << text << '"';
		EXPECT_EQ(f.chk, sum) << '"' << text << '"';
	}
}
