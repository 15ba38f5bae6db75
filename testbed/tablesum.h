// SPDX-License-Identifier: GPL-2.0-or-later
// Table lines with checksums computed here, independently of the tool: sizes
// from the live devices, CRC-32 from zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testbed {

// The checksum text of an entry from given sizes (in 512-byte sectors).
std::string checksum_text(const std::vector<std::pair<uint64_t, std::string>> &components, uint32_t word);

// The checksum of an entry from given sizes.
uint32_t checksum(const std::vector<std::pair<uint64_t, std::string>> &components, uint32_t word);

// The checksum of an entry whose components are live block devices.
uint32_t entry_checksum(const std::vector<std::string> &components, uint32_t word);

// A table line "ARRAY OPTIONS,CHECKSUM COMPONENT..." whose checksum matches
// the live components; options are the personality, chunk and fault fields
// and word is the personality word they stand for.
std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::string> &components);
// The same line from given sizes (in 512-byte sectors) of its components.
std::string table_line(const std::string &array, const std::string &options, uint32_t word,
		       const std::vector<std::pair<uint64_t, std::string>> &components);

} // namespace testbed
