// SPDX-License-Identifier: GPL-2.0-or-later
// The CRC-32 behind entry checksums, against the standard check value and
// against zlib.
#include <cerrno>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "loopdev.h"
#include "tablesum.h"
#include "volbind.h"

namespace {

uint32_t crc_of(const char *text)
{
	updcrc32(nullptr);
	return updcrc32(text);
}

uint32_t zlib_crc(const std::string &text)
{
	return static_cast<uint32_t>(
		crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

TEST(Crc32, StandardCheckValue)
{
	EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
	EXPECT_EQ(crc_of(""), 0u);
}

TEST(Crc32, MatchesZlibOnVariedTexts)
{
	std::mt19937 random(12345);
	for (int length : {1, 2, 3, 7, 8, 63, 255, 256, 519, 1023}) {
		std::string text;
		for (int i = 0; i < length; i++)
			text += static_cast<char>(1 + random() % 255); // no terminator inside
		EXPECT_EQ(crc_of(text.c_str()), zlib_crc(text)) << "length " << length;
	}
}

// Successive calls continue one CRC until the next null call restarts it.
TEST(Crc32, SuccessiveCallsContinueOneCrc)
{
	updcrc32(nullptr);
	updcrc32("1234");
	updcrc32("");
	EXPECT_EQ(updcrc32("56789"), 0xCBF43926u);
	EXPECT_EQ(updcrc32(nullptr), 0u);
	EXPECT_EQ(updcrc32("123456789"), 0xCBF43926u);
}

// The tool's checksum text from given sizes, beside the test bed's oracle:
// the example entry, no components, sizes of 2^32 sectors and more, and
// sixteen components with the largest sizes and a full line of paths.
TEST(ChecksumText, ToolAndOracleAgree)
{
	std::vector<std::pair<std::vector<std::pair<uint64_t, std::string>>, uint32_t>> cases = {
		{{{960, "/dev/hda1"}, {960, "/dev/hdb1"}}, STRIPED | 2},
		{{}, 0xffffffff},
		{{{0x123456789, "c"}}, LINEAR},
		{{{0xffffffff, "a"}, {0x100000000, "b"}, {0xffffffffffffffff, "c"}}, RAID5 | 0xff03},
	};
	std::vector<std::pair<uint64_t, std::string>> sixteen;
	for (int i = 0; i < 16; i++)
		sixteen.push_back({0xfedcba9876543210 + i, std::string(i < 15 ? 15 : 30, static_cast<char>('a' + i))});
	cases.push_back({sixteen, RAID1 | 0x8080});
	for (const auto &[components, word] : cases) {
		std::string md = "/dev/md0";
		std::vector<char *> entry = {md.data()};
		std::vector<unsigned long> sizes;
		std::vector<std::string> paths;
		for (const auto &[sectors, path] : components) {
			paths.push_back(path);
			sizes.push_back(sectors);
		}
		for (std::string &path : paths)
			entry.push_back(path.data());
		entry.push_back(nullptr);
		char text[1024];
		size_t length = checksum_text(entry.data(), sizes.data(), static_cast<int>(word), text, sizeof text);
		std::string expected = testbed::checksum_text(components, word);
		EXPECT_EQ(std::string(text, length), expected);
		EXPECT_EQ(crc_of(text), zlib_crc(expected));
	}
	EXPECT_EQ(testbed::checksum_text({{960, "/dev/hda1"}, {960, "/dev/hdb1"}}, STRIPED | 2),
		  "000003c0/dev/hda11000003c0/dev/hdb1200020002");
}

} // namespace

namespace {

// The tool's checksum of an entry, from the sizes it reads off live devices.
TEST(CalcChecksum, HashesLiveSizesPathsPositionsAndWord)
{
	if (std::string why = testbed::loop_unavailable(); !why.empty())
		GTEST_SKIP() << why;
	testbed::LoopDevice a(960), b(2048);
	std::string md = "/dev/md0", pa = a.path(), pb = b.path();
	char *entry[] = {md.data(), pa.data(), pb.data(), nullptr};
	std::string text = "000003c0" + pa + "1" + "00000800" + pb + "2" + "00030102";
	unsigned long sizes[MAX_COMPONENTS];
	const char *culprit = nullptr;
	ASSERT_EQ(component_sizes(entry, sizes, &culprit), 0);
	EXPECT_EQ(sized_checksum(entry, sizes, RAID1 | 0x100 | 2), zlib_crc(text));

	char *no_components[] = {md.data(), nullptr};
	EXPECT_EQ(sized_checksum(no_components, sizes, -1), zlib_crc("ffffffff"));

	// A component that cannot be sized is named.
	std::string missing = "/dev/no-such-component";
	char *unsized[] = {md.data(), pa.data(), missing.data(), nullptr};
	EXPECT_EQ(component_sizes(unsized, sizes, &culprit), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_STREQ(culprit, missing.c_str());
}

} // namespace
