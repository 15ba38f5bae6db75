// SPDX-License-Identifier: GPL-2.0-or-later
// The personalities the tool knows, one row each: how the command line and
// the table name them, what their personality word carries, and how the md
// driver's current interface starts them. Adding a personality is one row.
#pragma once

#include <array>
#include <string_view>

// Personality codes, bits 16-31 of the personality word; bits 8-15 carry the
// fault value and bits 0-7 the chunk factor (chunk size = 4 KiB << factor).
constexpr int LINEAR = 0x10000;
constexpr int STRIPED = 0x20000;
constexpr int RAID1 = 0x30000;
constexpr int RAID5 = 0x40000;

struct personality {
	int code;                              // the word's bits 16-31, as LINEAR etc.
	std::string_view letters;              // the first characters of -p that select it
	std::array<std::string_view, 3> names; // its names in the table; unused ones empty
	bool word_has_chunk;                   // the table's word carries the chunk factor
	bool word_has_fault;                   // the table's word carries the fault value
	// The current interface:
	const char *level;        // md/level
	int layout;               // md/layout
	const char *resync_start; // md/resync_start at a start, or null for none written
	int least_members;        // fewer would crash the driver
	bool striped_by_chunk;    // members hold data in chunks, so none may be smaller
};

// raid0 uses layout 1: over members of different sizes, the layout of the
// register-then-start drivers, each chunk placed by its number in the whole
// array. raid1 starts trusting its members as they are (a resynchronisation
// would copy the first over the others); raid5 starts not clean, so that
// the driver recomputes the parity nothing ever wrote, and over one member
// would make the driver divide by zero.
inline constexpr personality PERSONALITIES[] = {
	{LINEAR, "l", {"linear", "", ""}, false, false, "linear", 0, nullptr, 1, true},
	{STRIPED, "0", {"raid0", "striped", "stripped"}, true, false, "raid0", 1, nullptr, 1, true},
	{RAID1, "1", {"raid1", "", ""}, true, true, "raid1", 0, "none", 1, false},
	{RAID5, "45", {"raid5", "", ""}, true, true, "raid5", 0, "0", 2, true},
};

// The personality of a code (the word's bits 16-31 as a number), or null.
constexpr const personality *personality_of_code(int code)
{
	for (const personality &p : PERSONALITIES)
		if (p.code >> 16 == code)
			return &p;
	return nullptr;
}
