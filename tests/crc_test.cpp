// SPDX-License-Identifier: GPL-2.0-or-later
// The CRC-32 behind entry checksums, against the standard check value and
// against zlib.
#include <gtest/gtest.h>
#include <random>
#include <string>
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

TEST(ChecksumText, ExampleEntry)
{
	EXPECT_EQ(testbed::checksum_text({{960, "/dev/hda1"}, {960, "/dev/hdb1"}}, STRIPED | 2),
		  "000003c0/dev/hda11000003c0/dev/hdb1200020002");
	EXPECT_EQ(testbed::checksum_text({}, 0xffffffff), "ffffffff");
	EXPECT_EQ(testbed::checksum_text({{0x123456789, "c"}}, LINEAR), "123456789c100010000");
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
	EXPECT_EQ(calc_checksum(entry, RAID1 | 0x100 | 2), zlib_crc(text));

	char *no_components[] = {md.data(), nullptr};
	EXPECT_EQ(calc_checksum(no_components, -1), zlib_crc("ffffffff"));
}

} // namespace
