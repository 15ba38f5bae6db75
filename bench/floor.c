// SPDX-License-Identifier: GPL-2.0-or-later
/* The least the tool's work in the benchmark can cost: the same driver
 * requests, messages and exit status as volbind, volstart and volhalt give
 * for the benchmark's runs, and nothing more. bench/run measures the tool
 * against it.
 *
 *   floor stop MD                          floor stop -a
 *   floor add-run MD COMPONENT... WORD     floor add-run -a
 *   floor start MD WORD                    floor start -a
 *                                          floor start MD
 *
 * WORD is the personality word (strtoul base 0). With -a, and for start
 * without WORD, the arrays come from /etc/mdtab, read once with fgets, in
 * the form voltab writes for raid1: MD raid1,CHUNKk,FAULT,SUM COMPONENT...
 * An entry's checksum, which opens and sizes every component, is checked
 * before it registers or starts anything. These table modes are built only
 * with -DTABLE_MODES, so that the floor of one invocation carries none of
 * their code or library symbols. */
#define _POSIX_C_SOURCE 200809L /* dprintf */
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define REGISTER_DEV 0x0901UL
#define START_MD 0x0902UL
#define STOP_MD 0x0903UL

/* The single invocations print no message, and their floor writes with
 * dprintf so that it does not bind stderr, which costs a dynamic program a
 * symbol lookup at start-up. */
#ifdef TABLE_MODES
#define warn(...) fprintf(stderr, __VA_ARGS__)
#else
#define warn(...) dprintf(STDERR_FILENO, __VA_ARGS__)
#endif

/* A refused request is reported as the tool reports it. */
static int request(int fd, unsigned long req, unsigned int arg, const char *name)
{
	if (ioctl(fd, req, (unsigned long)arg) == 0)
		return 0;
	perror(name);
	return 1;
}

static int open_or_die(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0) {
		perror(path);
		exit(1);
	}
	return fd;
}

/* Registers the components with the array md on fd and starts it, but not
 * once a component failed to register. */
static int assemble(int fd, const char *md, char **comp, int n, unsigned int word)
{
	int failed = 0;
	for (int i = 0; i < n; i++) {
		struct stat st;
		if (stat(comp[i], &st) != 0) {
			perror(comp[i]);
			failed++;
		} else {
			failed += request(fd, REGISTER_DEV, (unsigned int)st.st_rdev, comp[i]);
		}
	}
	if (failed == 0)
		return request(fd, START_MD, word, md);
	warn("%s: not started, a component was not registered\n", md);
	return failed + 1;
}

#ifdef TABLE_MODES
/* The CRC-32 table (reflected, polynomial 0xEDB88320), built by the compiler
 * as the tool's is. */
#define CRC_BIT(c) (((c) >> 1) ^ (0xedb88320u & (0u - ((c)&1u))))
#define CRC_BYTE(c) CRC_BIT(CRC_BIT(CRC_BIT(CRC_BIT(CRC_BIT(CRC_BIT(CRC_BIT(CRC_BIT(c))))))))
#define CRC_4(n) CRC_BYTE(n), CRC_BYTE(n + 1), CRC_BYTE(n + 2), CRC_BYTE(n + 3)
#define CRC_16(n) CRC_4(n), CRC_4(n + 4), CRC_4(n + 8), CRC_4(n + 12)
#define CRC_64(n) CRC_16(n), CRC_16(n + 16), CRC_16(n + 32), CRC_16(n + 48)
static const uint32_t crctab[256] = {CRC_64(0u), CRC_64(64u), CRC_64(128u), CRC_64(192u)};

static FILE *tab;
static char line[256];

/* One table entry; its texts point into the line. */
struct entry {
	char *dev;
	unsigned int word;
	uint32_t sum;
	int n;
	char *comp[16];
};

/* The next line that holds data, from its first character on; null at the
 * end of the table. */
static char *next_line(void)
{
	while (fgets(line, sizeof line, tab) != NULL) {
		char *data = line;
		while (*data == ' ' || *data == '\t')
			data++;
		if (*data != '#' && *data != '\n')
			return data;
	}
	return NULL;
}

/* Cuts the token at *pos out and moves *pos past it and the blanks after
 * it. */
static char *token(char **pos)
{
	char *t = *pos, *end = t + strcspn(t, " \t");
	for (*pos = end; **pos == ' ' || **pos == '\t'; (*pos)++)
		;
	*end = '\0';
	return t;
}

/* Cuts the data part at data into e. */
static void parse(struct entry *e, char *data)
{
	data[strcspn(data, "#\n")] = '\0';
	e->dev = token(&data);
	char *opt = token(&data), *end;
	for (e->n = 0; *data != '\0' && e->n < 16; e->n++)
		e->comp[e->n] = token(&data);
	if (strncmp(opt, "raid1,", 6) != 0) {
		warn("Unknown option %s\n", opt);
		exit(1);
	}
	unsigned long kib = strtoul(opt + 6, &end, 10);
	unsigned long fault = strtoul(end + 2, &end, 10);
	e->sum = (uint32_t)strtoul(end + 1, NULL, 16);
	e->word = 0x30000 | (fault & 0xff) << 8 | __builtin_ctzl(kib >> 2);
}

/* Checks e's checksum against its live components. */
static int verified(const struct entry *e)
{
	char text[1024];
	int len = 0;
	for (int i = 0; i < e->n; i++) {
		int fd = open_or_die(e->comp[i]);
		unsigned long sectors = 0;
		ioctl(fd, BLKGETSIZE, &sectors);
		close(fd);
		len += snprintf(text + len, sizeof text - len, "%08lx%s%d", sectors, e->comp[i], i + 1);
	}
	len += snprintf(text + len, sizeof text - len, "%08x", e->word);
	uint32_t crc = 0xffffffff;
	for (int i = 0; i < len; i++)
		crc = crctab[(crc ^ (unsigned char)text[i]) & 0xff] ^ (crc >> 8);
	if (e->sum == ~crc)
		return 1;
	warn("Invalid checksum for %s\n", e->dev);
	return 0;
}

static void open_table(void)
{
	if ((tab = fopen("/etc/mdtab", "r")) == NULL) {
		perror("/etc/mdtab");
		exit(1);
	}
}

/* Applies the command to every entry in table order; an entry with a wrong
 * checksum is skipped and counted. */
static int every_entry(const char *cmd)
{
	int stop = strcmp(cmd, "stop") == 0, add = strcmp(cmd, "add-run") == 0;
	int failed = 0;
	char *data;
	open_table();
	while ((data = next_line()) != NULL) {
		struct entry e;
		parse(&e, data);
		if (!stop && !verified(&e)) {
			failed++;
			continue;
		}
		int fd = open_or_die(e.dev);
		if (stop)
			failed += request(fd, STOP_MD, 0, e.dev);
		else if (add)
			failed += assemble(fd, e.dev, e.comp, e.n, e.word);
		else
			failed += request(fd, START_MD, e.word, e.dev);
		close(fd);
	}
	return failed;
}

/* Starts md from the first line whose first token it is; a line that is not
 * it costs its reading and one comparison. */
static int start_entry(const char *md)
{
	int fd = open_or_die(md);
	open_table();
	size_t len = strlen(md);
	char *data;
	/* The token ends at a blank, a comment or the end of the line. */
	while ((data = next_line()) != NULL) {
		if (strncmp(data, md, len) != 0 || strchr(" \t#\n", data[len]) == NULL)
			continue;
		struct entry e;
		parse(&e, data);
		return verified(&e) ? request(fd, START_MD, e.word, md) : 1;
	}
	warn("Unknown device %s\n", md);
	return 1;
}
#endif

int main(int argc, char **argv)
{
	if (argc < 3)
		return 1;
	const char *cmd = argv[1], *md = argv[2];
#ifdef TABLE_MODES
	int failed = strcmp(md, "-a") == 0 ? every_entry(cmd) : start_entry(md);
	return failed < 255 ? failed : 255;
#else
	int fd = open_or_die(md);
	if (strcmp(cmd, "stop") == 0)
		return request(fd, STOP_MD, 0, md);
	unsigned int word = (unsigned int)strtoul(argv[argc - 1], NULL, 0);
	if (strcmp(cmd, "start") == 0)
		return request(fd, START_MD, word, md);
	return assemble(fd, md, argv + 3, argc - 4, word);
#endif
}
