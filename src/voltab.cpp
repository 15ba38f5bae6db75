// SPDX-License-Identifier: GPL-2.0-or-later
// voltab: print a table line whose checksum matches the live components, or
// check every entry of the table. It never writes the table itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "volbind.h"

// Longest data line the table reader keeps.
constexpr size_t MAX_LINE = TOKEN_SIZE - 1;

[[noreturn]] static void usage()
{
	fprintf(stderr, "usage: voltab md-device name[,chunk[,fault]] component ...\n"
			"       voltab -t\n");
	exit(1);
}

[[noreturn]] static void fail(const char *what, const char *culprit)
{
	fprintf(stderr, "voltab: %s: %s\n", what, culprit);
	exit(1);
}

// Whether a path reads back from the table as the same single token.
static bool table_token(const char *path)
{
	return *path != '\0' && strpbrk(path, " \t\n#") == nullptr && strlen(path) <= MAX_LINE;
}

// Prints the table line for an array, its options and its components.
static int print_line(char *array, const char *options, int ncomponents, char **components)
{
	// The options with every field written out, so the line carries all four.
	char full[TOKEN_SIZE + 16];
	int commas = 0;
	if (strlen(options) > MAX_LINE)
		fail("options longer than the table keeps", options);
	for (const char *p = options; *p != '\0'; p++)
		commas += *p == ',';
	if (commas > 2)
		fail("options must be name[,chunk[,fault]] without a checksum", options);
	snprintf(full, sizeof full, "%s%s", options, commas == 0 ? ",4k,0" : commas == 1 ? ",0" : "");

	const char *chunk = strchr(full, ',') + 1;
	char chunk_text[TOKEN_SIZE];
	snprintf(chunk_text, sizeof chunk_text, "%.*s", static_cast<int>(strcspn(chunk, ",")), chunk);
	int factor;
	if (!chunk_factor(chunk_text, &factor))
		fail("chunk size the table rejects", chunk_text);

	// Read the options back as the table reader will, with a checksum field.
	char probe[sizeof full + 2];
	snprintf(probe, sizeof probe, "%s,0", full);
	int word;
	unsigned long field;
	int fields = read_options(probe, &word, &field);
	if (word == 0)
		fail("unknown personality name", options);
	if (fields != 4)
		fail("options do not read back as name,chunk,fault", options);

	if (ncomponents > MAX_COMPONENTS)
		fail("more than 16 components", components[MAX_COMPONENTS]);
	if (!table_token(array))
		fail("not a table token", array);
	size_t length = strlen(array) + 1 + strlen(full) + 9;
	char *entry[MAX_COMPONENTS + 2];
	entry[0] = array;
	for (int i = 0; i < ncomponents; i++) {
		if (!table_token(components[i]))
			fail("not a table token", components[i]);
		length += 1 + strlen(components[i]);
		entry[i + 1] = components[i];
	}
	entry[ncomponents + 1] = nullptr;
	if (length > MAX_LINE)
		fail("line longer than the table keeps (255 characters)", array);

	printf("%s %s,%08x", array, full, calc_checksum(entry, word));
	for (int i = 0; i < ncomponents; i++)
		printf(" %s", components[i]);
	printf("\n");
	return 0;
}

// Checks every entry of the table; returns how many are not ok.
static int check_table()
{
	int bad = 0;
	for (int number = 1;; number++) {
		int pers;
		uint32_t *chksum;
		char **ent = parser(nullptr, number, &pers, &chksum);
		if (ent == nullptr)
			return bad < MAX_EXIT_STATUS ? bad : MAX_EXIT_STATUS;
		checksum_verdict verdict = check_entry(ent, pers, chksum);
		printf("%s %s\n", ent[0],
		       verdict == CHECKSUM_MATCHES	 ? "ok"
		       : verdict == CHECKSUM_MISSING ? "no checksum field"
						     : "invalid checksum");
		bad += verdict != CHECKSUM_MATCHES;
		free_entry(ent);
	}
}

int main(int argc, char *argv[])
{
	int check = 0, opt;

	while ((opt = getopt(argc, argv, "t")) != -1) {
		if (opt != 't')
			usage();
		check = 1;
	}
	int operands = argc - optind;
	if (check ? operands != 0 : operands < 2)
		usage();
	if (check)
		return check_table();
	return print_line(argv[optind], argv[optind + 1], operands - 2, argv + optind + 2);
}
