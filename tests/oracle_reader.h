// SPDX-License-Identifier: GPL-2.0-or-later
// The rescanning table reader, kept as the oracle of the one-pass reader.
#pragma once

#include <cstdint>

namespace oracle {

char **parser(const char *md_dev, int number, int *personality, uint32_t **chksum);

} // namespace oracle
