// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for the conversions that command-line options and table
// options tokens go through: read_decimal, chunk_factor, s2f, name2pers and
// split_options, on a NUL-terminated copy of arbitrary bytes. Besides the
// sanitizers it checks what volbind.h and mdparse.cpp promise of each.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "volbind.h"

#define CHECK(cond)                                                                                                    \
	do {                                                                                                           \
		if (!(cond)) {                                                                                         \
			fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);                      \
			abort();                                                                                       \
		}                                                                                                      \
	} while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string copy(reinterpret_cast<const char *>(data), size);
	const char *s = copy.c_str();
	size_t len = strlen(s);

	// Like atoi where the number fits in an int, saturating where it does not.
	errno = 0;
	long long wide = strtoll(s, nullptr, 10);
	int n = read_decimal(s);
	if (wide > INT_MAX)
		CHECK(n == INT_MAX);
	else if (wide < INT_MIN)
		CHECK(n == INT_MIN);
	else
		CHECK(n == atoi(s));

	int factor = -12345;
	bool ok = chunk_factor(s, &factor);
	if (len == 0)
		CHECK(ok && factor == 0);
	else if (s[len - 1] != 'k')
		CHECK(ok && factor == n);
	else if (ok)
		// A k size is 4 KiB times a power of two that fits in an int.
		CHECK(factor >= 0 && factor <= 28 && (4LL << factor) == n);
	CHECK(s2f(s) == (ok ? factor : 0));

	// The personality word keeps the code and only the fields it carries.
	int f1 = 0, f2 = 0;
	if (size >= 8) {
		memcpy(&f1, data, 4);
		memcpy(&f2, data + 4, 4);
	}
	int word = name2pers(s, f1, f2);
	if (word != 0) {
		const personality *p = personality_of_word(static_cast<int>(word));
		CHECK(p != nullptr);
		CHECK((word & 0xffff) ==
		      ((p->word_has_fault ? (f2 & 0xff) << 8 : 0) | (p->word_has_chunk ? f1 & 0xff : 0)));
	}

	// The fields convert in order: one is set only where all before it
	// converted, and each text fits its buffer.
	option_fields f = split_options(s);
	CHECK(f.count >= 0 && f.count <= 4);
	CHECK(strlen(f.name) < TOKEN_SIZE && strlen(f.chunk) < TOKEN_SIZE);
	CHECK(f.count >= 1 || f.name[0] == '\0');
	CHECK(f.count >= 2 || f.chunk[0] == '\0');
	CHECK(f.count >= 3 || f.fault == 0);
	CHECK(f.count == 4 || f.chk == 0);
	return 0;
}
