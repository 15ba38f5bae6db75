// SPDX-License-Identifier: GPL-2.0-or-later
// The array table reader and the conversions shared by the command line and
// the table: decimal numbers, chunk sizes and personality names.
#include <bit>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volbind.h"

// The table stream: opened on first use, rewound by every lookup.
static FILE *tab;

// Reads a decimal number the way atoi does, but saturating at the limits of
// int instead of wrapping: a huge fault value or chunk size stays huge.
int read_decimal(const char *s)
{
	long n = strtol(s, nullptr, 10);
	if (n > INT_MAX)
		return INT_MAX;
	if (n < INT_MIN)
		return INT_MIN;
	return static_cast<int>(n);
}

// Converts a chunk size text to the chunk factor: "8k" gives 1 (4 KiB << 1),
// a bare number is the factor itself, no text gives 0. Returns false for a
// size that is not 4 KiB times a power of two.
bool chunk_factor(const char *s, int *factor)
{
	*factor = 0;
	if (s == nullptr || *s == '\0')
		return true;
	int size = read_decimal(s);
	if (s[strlen(s) - 1] != 'k') {
		*factor = size;
		return true;
	}
	if (size <= 0 || size % 4 != 0)
		return false;
	unsigned f = static_cast<unsigned>(size) >> 2;
	if ((f & (f - 1)) != 0)
		return false;
	*factor = std::countr_zero(f);
	return true;
}

// Converts a chunk size text to the chunk factor; a rejected size is
// reported and gives 0, that is 4 KiB chunks.
int s2f(const char *s)
{
	int factor;
	if (chunk_factor(s, &factor))
		return factor;
	fprintf(stderr, "Cannot handle %dk chunks. Defaulting to %dk\n", read_decimal(s), 4);
	return 0;
}

// Returns the personality word for a table personality name, or 0 when the
// name is not one the table knows. Linear arrays carry neither chunk factor
// nor fault value, striped ones no fault value.
int name2pers(const char *name, int factor, int fault)
{
	factor &= 0xff;
	fault = (fault & 0xff) << 8;
	if (strcmp(name, "linear") == 0)
		return LINEAR;
	if (strcmp(name, "striped") == 0 || strcmp(name, "stripped") == 0 ||
	    strcmp(name, "raid0") == 0)
		return STRIPED | factor;
	if (strcmp(name, "raid1") == 0)
		return RAID1 | fault | factor;
	if (strcmp(name, "raid5") == 0)
		return RAID5 | fault | factor;
	return 0;
}

// Splits an options token NAME,CHUNK,FAULT,CHECKSUM into the personality
// word, 0 for an unknown name, and the checksum field. The fields convert in
// order up to the first empty or malformed one; returns how many did.
int read_options(const char *options, int *word, unsigned long *checksum)
{
	char name[TOKEN_SIZE] = "", chunk[TOKEN_SIZE] = "";
	short fault = 0;

	*checksum = 0;
	int fields = sscanf(options, "%255[^,],%255[^,],%hd,%lx", name, chunk, &fault, checksum);
	*word = name2pers(name, s2f(chunk), fault);
	return fields < 0 ? 0 : fields;
}

// Opens the table; the tool cannot go on without it.
static void mdtab_open()
{
	tab = fopen(MDTAB_PATH, "r");
	if (tab == nullptr) {
		perror(MDTAB_PATH);
		exit(1);
	}
}

// Reads one character of the table. A read error (the table is a directory,
// say) ends the program: taking it for the end of the table would let a run
// over every entry report success having done nothing.
static int table_getc()
{
	int c = fgetc(tab);
	if (c == EOF && ferror(tab)) {
		perror(MDTAB_PATH);
		exit(1);
	}
	return c;
}

// Returns the first character that is neither white space nor part of a
// comment, or EOF.
static int skip_space_and_comments()
{
	int c;
	do
		c = table_getc();
	while (c != EOF && isspace(c));
	while (c == '#') {
		do
			c = table_getc();
		while (c != EOF && c != '\n');
		while (c != EOF && isspace(c))
			c = table_getc();
	}
	return c;
}

// Copies the blank-separated token at *pos of a data part into dst (at least
// TOKEN_SIZE bytes) and moves *pos past it and the blanks after it.
static void next_token(const char *data, int *pos, char *dst)
{
	int token = 0, blanks = 0;
	dst[0] = '\0';
	sscanf(data + *pos, "%255[^ \t]%n", dst, &token);
	sscanf(data + *pos + token, "%*[ \t]%n", &blanks);
	*pos += token + blanks;
}

static char *alloc_text()
{
	char *text = static_cast<char *>(malloc(TOKEN_SIZE));
	if (text == nullptr) {
		perror("malloc");
		exit(1);
	}
	return text;
}

// Returns a table entry: the one whose array device is md_dev or, with a null
// md_dev, the number-th data line. The vector holds the array device, then at
// most MAX_COMPONENTS components, then a null pointer; its texts are the
// caller's to free, the vector itself is reused by the next call. The entry's
// personality word goes to *personality and *chksum points at its checksum
// field, or is null when the line has none. Returns null when no line matches.
char **parser(const char *md_dev, int number, int *personality, uint32_t **chksum)
{
	static char *ent[MAX_COMPONENTS + 2];
	static uint32_t chk;
	char data[TOKEN_SIZE];
	int count = 0;

	if (tab == nullptr)
		mdtab_open();
	rewind(tab);

	for (;;) {
		int c = skip_space_and_comments();
		if (c == EOF)
			return nullptr;
		ungetc(c, tab);
		data[0] = '\0';
		if (fscanf(tab, "%255[^#\n]", data) != 1 && ferror(tab)) {
			perror(MDTAB_PATH);
			exit(1);
		}
		// A NUL byte ends the data part like the end of the line would.
		int len = static_cast<int>(strlen(data));
		int pos = 0;

		ent[0] = alloc_text();
		next_token(data, &pos, ent[0]);
		count++;
		if (md_dev != nullptr ? strcmp(md_dev, ent[0]) == 0 : count >= number) {
			char options[TOKEN_SIZE];
			unsigned long field;
			int word;

			next_token(data, &pos, options);
			int fields = read_options(options, &word, &field);
			if (word == 0) {
				fprintf(stderr, "Unknown option %s\n", options);
				exit(1);
			}
			*personality = word;
			chk = static_cast<uint32_t>(field);
			*chksum = fields == 4 ? &chk : nullptr;

			int slot = 1;
			char token[TOKEN_SIZE];
			while (pos < len) {
				next_token(data, &pos, token);
				if (slot > MAX_COMPONENTS) {
					printf("Too many elements, ignoring %s\n", token);
					continue;
				}
				ent[slot] = alloc_text();
				memcpy(ent[slot++], token, strlen(token) + 1);
			}
			ent[slot] = nullptr;
			return ent;
		}
		free(ent[0]);
	}
}

// Frees the texts of an entry that are still there.
void free_entry(char **ent)
{
	for (int i = 0; ent[i] != nullptr; i++)
		free(ent[i]);
}
