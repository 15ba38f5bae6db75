// SPDX-License-Identifier: GPL-2.0-or-later
// The entry checksum: a CRC-32 over the live sizes, paths and positions of an
// entry's components and its personality word.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Writes the checksum text of an entry whose components have these sizes,
// in 512-byte sectors, into text (size bytes): per component its size in at
// least 8 hexadecimal digits, its path and its position, then the
// personality word in 8. An entry holds at most MAX_COMPONENTS components.
// Returns its length.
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

// Returns the checksum of an entry: the CRC-32 of its checksum text. A
// component that cannot be opened or sized ends the program.
uint32_t calc_checksum(char *const *entry, int pers)
{
	unsigned long sizes[MAX_COMPONENTS];
	for (int i = 1; entry[i] != nullptr && i <= MAX_COMPONENTS; i++)
		if (component_sectors(entry[i], &sizes[i - 1]) != 0) {
			perror(entry[i]);
			exit(1);
		}
	return sized_checksum(entry, sizes, pers);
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

checksum_verdict field_verdict(const uint32_t *chk, uint32_t computed)
{
	if (chk == nullptr)
		return CHECKSUM_MISSING;
	return *chk == computed ? CHECKSUM_MATCHES : CHECKSUM_DIFFERS;
}

// Computes the checksum of an entry, which opens and sizes every component
// even when the entry has no checksum field, and compares it with the field.
checksum_verdict check_entry(char *const *entry, int pers, const uint32_t *chk)
{
	return field_verdict(chk, calc_checksum(entry, pers));
}
