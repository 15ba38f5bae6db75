// SPDX-License-Identifier: GPL-2.0-or-later
#include "tablesum.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

namespace testbed {

// Builds table lines that carry their own CRC-32. The hashed text is each component's size in hex,
// its path and its position counted from 1, then the word: 2048 sectors of /dev/a with word
// 0x00030000 give 00000800/dev/a100030000. Callers that have only paths go through live_sizes,
// which opens each device and throws if one cannot be sized; given sizes need no device.
std::string checksum_text(const std::vector<std::pair<uint64_t, std::string>> &components, uint32_t word)
{
	std::string text;
	char number[32];
	for (size_t i = 0; i < components.size(); i++) {
		// Eight digits is a minimum: from 2^32 sectors on the number grows, up to 16 digits, which
		// still fit the buffer.
		snprintf(number, sizeof number, "%08llx", static_cast<unsigned long long>(components[i].first));
		text += number + components[i].second + std::to_string(i + 1);
	}
	snprintf(number, sizeof number, "%08x", word);
	return text + number;
}

uint32_t checksum(const std::vector<std::pair<uint64_t, std::string>> &components, uint32_t word)
{
	std::string text = checksum_text(components, word);
	return static_cast<uint32_t>(
		crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

// The sizes of live block devices.
static std::vector<std::pair<uint64_t, std::string>> live_sizes(const std::vector<std::string> &components)
{
	std::vector<std::pair<uint64_t, std::string>> sized;
	for (const std::string &path : components) {
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		uint64_t bytes = 0;
		if (fd < 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
			// Taken before close, which may overwrite errno.
			std::string why = strerror(errno);
			if (fd >= 0)
				close(fd);
			throw std::runtime_error("sizing " + path + ": " + why);
		}
		close(fd);
		sized.emplace_back(bytes / 512, path);
	}
	return sized;
}

uint32_t entry_checksum(const std::vector<std::string> &components, uint32_t word)
{
	return checksum(live_sizes(components), word);
}

std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::string> &components)
{
	return table_line(array, options, word, live_sizes(components));
}

std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::pair<uint64_t, std::string>> &components)
{
	char sum[16];
	snprintf(sum, sizeof sum, "%08x", checksum(components, word));
	// The checksum joins the options after a comma, without a space; the paths keep the order they
	// were hashed in.
	std::string line = array + " " + options + "," + sum;
	for (const auto &[sectors, path] : components)
		line += " " + path;
	return line;
}

} // namespace testbed
