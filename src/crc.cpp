// SPDX-License-Identifier: GPL-2.0-or-later
// The entry checksum: a CRC-32 over the live sizes, paths and positions of an
// entry's components and its personality word.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "volbind.h"

// The table of the reflected CRC-32 with polynomial 0xEDB88320 (IEEE 802.3,
// zlib), built at compile time.
static constexpr std::array<uint32_t, 256> crctab32 = [] {
	std::array<uint32_t, 256> table{};
	for (uint32_t n = 0; n < table.size(); n++) {
		uint32_t c = n;
		for (int bit = 0; bit < 8; bit++)
			c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
		table[n] = c;
	}
	return table;
}();

// Feeds a text to the running CRC and returns the CRC of everything fed since
// the last call with a null text, which starts a new one.
uint32_t updcrc32(const char *s)
{
	static uint32_t crcreg;
	if (s == nullptr) {
		crcreg = 0xffffffff;
		return 0;
	}
	uint32_t reg = crcreg;
	for (; *s != '\0'; s++)
		reg = crctab32[(reg ^ static_cast<unsigned char>(*s)) & 0xff] ^ (reg >> 8);
	crcreg = reg;
	return ~reg;
}

// Per component its size in at least 8 hexadecimal digits, its path and its
// position, then the personality word in 8.
size_t checksum_text(char *const *entry, const unsigned long *sizes, int pers, char *text, size_t size)
{
	size_t len = 0;
	text[0] = '\0';
	for (int i = 1; entry[i] != nullptr && i <= MAX_COMPONENTS; i++) {
		int n = snprintf(text + len, size - len, "%08lx%s%d", sizes[i - 1], entry[i], i);
		// snprintf cuts what does not fit, and len stays inside the text.
		if (n > 0)
			len = std::min(len + static_cast<size_t>(n), size - 1);
	}
	int n = snprintf(text + len, size - len, "%08x", static_cast<unsigned>(pers));
	return n > 0 ? std::min(len + static_cast<size_t>(n), size - 1) : len;
}

int component_sectors(const char *path, unsigned long *sectors)
{
	int fd = open_nonblocking(path);
	if (fd < 0)
		return -1;
	int result = device_sectors(fd, sectors);
	int saved_errno = errno;
	close(fd);
	errno = saved_errno;
	return result != 0 ? -1 : 0;
}

int component_sizes(char *const *entry, unsigned long (&sizes)[MAX_COMPONENTS], const char **culprit)
{
	for (int i = 1; entry[i] != nullptr && i <= MAX_COMPONENTS; i++)
		if (component_sectors(entry[i], &sizes[i - 1]) != 0) {
			*culprit = entry[i];
			return -1;
		}
	return 0;
}

uint32_t sized_checksum(char *const *entry, const unsigned long *sizes, int pers)
{
	// One data line of the table holds at most 255 characters of paths, so
	// the text stays far below this size.
	char text[1024];
	checksum_text(entry, sizes, pers, text, sizeof text);
	updcrc32(nullptr);
	return updcrc32(text);
}

checksum_verdict field_verdict(const table_entry &e, uint32_t computed)
{
	if (!e.has_checksum)
		return CHECKSUM_MISSING;
	return e.checksum == computed ? CHECKSUM_MATCHES : CHECKSUM_DIFFERS;
}
