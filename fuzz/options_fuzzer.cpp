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
		const personality *p = personality_of_code(static_cast<int>(static_cast<unsigned>(word) >> 16));
		CHECK(p != nullptr);
		CHECK((word & 0xffff) ==
		      ((p->word_has_fault ? (f2 & 0xff) << 8 : 0) | (p->word_has_chunk ? f1 & 0xff : 0)));
	}

	// The hand-made split agrees with the sscanf the table was read with.
	option_fields f = split_options(s);
	char name[TOKEN_SIZE] = "", chunk[TOKEN_SIZE] = "";
	short fault = 0;
	unsigned long sum = 0;
	int count = sscanf(s, "%255[^,],%255[^,],%hd,%lx", name, chunk, &fault, &sum);
	CHECK(f.count == (count < 0 ? 0 : count));
	CHECK(strcmp(f.name, name) == 0 && strcmp(f.chunk, chunk) == 0);
	CHECK(f.fault == fault && f.chk == sum);
	return 0;
}
