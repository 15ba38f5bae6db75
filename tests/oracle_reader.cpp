// SPDX-License-Identifier: GPL-2.0-or-later
// The straightforward table reader the tool had before it read the table in
// one pass: every call rewinds the stream and scans it from the top with
// scanf. The tests keep it as the oracle the one-pass reader must agree with.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oracle_reader.h"
#include "volbind.h"

#ifndef MDTAB_PATH
#define MDTAB_PATH "/etc/mdtab"
#endif

namespace oracle {

static FILE *tab;

// Splits an options token as the reader always did.
static int read_options(const char *options, int *word, unsigned long *checksum)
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

} // namespace oracle
