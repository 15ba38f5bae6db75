// SPDX-License-Identifier: GPL-2.0-or-later
/* The least the tool's work can cost: the same driver requests, the same
 * messages and the same exit status as volbind, volstart and volhalt, and
 * nothing more. bench/run measures the tool against it.
 *
 *   floor stop MD                        floor stop -a
 *   floor add MD COMPONENT...            floor start -a
 *   floor add-run MD COMPONENT... WORD   floor add-run -a
 *   floor start MD WORD                  floor start MD
 *
 * WORD is the personality word (strtoul base 0). With -a, and for start
 * without WORD, the arrays come from /etc/mdtab, read once with fgets; an
 * entry is verified by its checksum, which opens and sizes every component,
 * before it registers or starts anything. Conversions, the checksum text and
 * the messages use the C library's calls as the tool does.
 * These table modes are built only with -DTABLE_MODES, so that the floor of
 * one invocation carries none of their code or library symbols. The exit
 * status counts the failures as the tool's does; 64 for a usage error. */
#define _POSIX_C_SOURCE 200809L /* dprintf */
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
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
#define TABLE "/etc/mdtab"
#define MAX_COMPONENTS 16
#define MAX_EXIT_STATUS 255
#define FLOPPY_MAJOR 2

/* Messages go to standard error as the tool writes them. The benchmark's
 * single invocations print none, and their floor writes them with dprintf
 * so that it does not bind stderr, which costs a dynamic program a symbol
 * lookup at start-up. */
#ifdef TABLE_MODES
#define warn(...) fprintf(stderr, __VA_ARGS__)
#else
#define warn(...) dprintf(STDERR_FILENO, __VA_ARGS__)
#endif

/* A refused request is reported like the tool reports it, so that a run
 * the driver refuses costs both of them the same. */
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

/* Registers the components with the array md on fd and with run starts it,
 * but not once a component failed to register, as the tool does. */
static int assemble(int fd, const char *md, char **comp, int n, int run, unsigned int word)
{
	int failed = 0;
	for (int i = 0; i < n; i++) {
		struct stat st;
		if (stat(comp[i], &st) != 0) {
			perror(comp[i]);
			failed++;
			continue;
		}
		if ((unsigned int)st.st_rdev >> 8 == FLOPPY_MAJOR)
			warn("%s : warning, md cannot use floppies\n", comp[i]);
		failed += request(fd, REGISTER_DEV, (unsigned int)st.st_rdev, comp[i]);
	}
	if (!run)
		return failed;
	if (failed) {
		warn("%s: not started, a component was not registered\n", md);
		return failed + 1;
	}
	return request(fd, START_MD, word, md);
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

/* One table entry; its texts point into the line just read. */
struct entry {
	char *dev;
	unsigned int word;
	int has_sum;
	uint32_t sum;
	int n;
	char *comp[MAX_COMPONENTS];
};

/* The table, opened on first use. */
static FILE *tab;

static void table_error(void)
{
	perror(TABLE);
	exit(1);
}

/* The line being read: at most 255 characters and the terminator. */
static char line[256];

/* True when the line read did not fit: its rest is read as the next one. */
static int line_cut(void)
{
	return line[sizeof line - 2] != '\0' && line[sizeof line - 2] != '\n';
}

/* Skips the rest of a comment that goes on beyond the line read. */
static void skip_comment_rest(void)
{
	int c;
	if (line_cut())
		while ((c = getc(tab)) != EOF && c != '\n')
			;
}

/* Returns the next line that holds data, after its leading white space,
 * past blank lines and comments; at most 255 characters, the rest of a
 * longer line is read as the next one. Null at the end of the table. */
static char *next_line(void)
{
	if (tab == NULL && (tab = fopen(TABLE, "r")) == NULL)
		table_error();
	for (;;) {
		line[sizeof line - 2] = '\0';
		if (fgets(line, sizeof line, tab) == NULL) {
			if (ferror(tab))
				table_error();
			return NULL;
		}
		char *data = line;
		while (*data == ' ' || (*data >= '\t' && *data <= '\r'))
			data++;
		if (*data == '#')
			skip_comment_rest();
		else if (*data != '\0')
			return data;
	}
}

/* Ends a line's data part at its first '#' or newline. */
static void end_data(char *data)
{
	char *end = data + strcspn(data, "#\n");
	if (*end == '#')
		skip_comment_rest();
	*end = '\0';
}

static int blank(char c)
{
	return c == ' ' || c == '\t';
}

/* Cuts the token at *pos out of the data part and moves *pos past it and
 * the blanks after it. */
static char *token(char **pos)
{
	char *t = *pos, *end = t + strcspn(t, " \t");
	char *next = end;
	while (blank(*next))
		next++;
	*end = '\0';
	*pos = next;
	return t;
}

/* The length of the field at f, up to a comma or the end. */
static size_t field(const char *f)
{
	const char *end = f;
	while (*end != '\0' && *end != ',')
		end++;
	return (size_t)(end - f);
}

/* True when the name of len characters is the word. */
static int is(const char *name, size_t len, const char *word)
{
	return strlen(word) == len && memcmp(name, word, len) == 0;
}

/* The chunk factor of a chunk text of len characters, as the tool converts
 * it: "8k" gives 1, a bare number is the factor. */
static int chunk_factor(const char *chunk, size_t len)
{
	long size = strtol(chunk, NULL, 10);
	if (size > 0x7fffffff)
		size = 0x7fffffff;
	if (size < -0x7fffffff - 1)
		size = -0x7fffffff - 1;
	if (len == 0 || chunk[len - 1] != 'k')
		return len == 0 ? 0 : (int)size;
	unsigned long f = (unsigned long)size >> 2;
	if (size > 0 && size % 4 == 0 && (f & (f - 1)) == 0)
		return __builtin_ctzl(f);
	warn("Cannot handle %dk chunks. Defaulting to %dk\n", (int)size, 4);
	return 0;
}

/* Fills the personality word and the checksum field of e from an options
 * token NAME,CHUNK,FAULT,CHECKSUM: the fields convert in order up to the
 * first empty or malformed one. An unknown name ends the program. */
static void options(struct entry *e, const char *opt)
{
	size_t name_len = field(opt);
	int factor = 0, fault = 0;
	e->has_sum = 0;
	if (name_len > 0 && opt[name_len] == ',') {
		const char *chunk = opt + name_len + 1;
		size_t chunk_len = field(chunk);
		factor = chunk_factor(chunk, chunk_len) & 0xff;
		if (chunk_len > 0 && chunk[chunk_len] == ',') {
			const char *f = chunk + chunk_len + 1;
			char *end;
			long value = strtol(f, &end, 10);
			if (end > f) {
				fault = ((short)value & 0xff) << 8;
				if (*end == ',') {
					char *sum = end + 1;
					e->sum = (uint32_t)strtoul(sum, &end, 16);
					e->has_sum = end > sum;
				}
			}
		}
	}
	if (is(opt, name_len, "linear"))
		e->word = 0x10000;
	else if (is(opt, name_len, "striped") || is(opt, name_len, "stripped") || is(opt, name_len, "raid0"))
		e->word = 0x20000 | factor;
	else if (is(opt, name_len, "raid1"))
		e->word = 0x30000 | fault | factor;
	else if (is(opt, name_len, "raid5"))
		e->word = 0x40000 | fault | factor;
	else {
		warn("Unknown option %s\n", opt);
		exit(1);
	}
}

/* Prints a notice on standard output as the tool does: line by line, and a
 * reader that went away does not end the run. */
static void notice(const char *token)
{
	static int ready;
	if (!ready) {
		setvbuf(stdout, NULL, _IOLBF, 0);
		signal(SIGPIPE, SIG_IGN);
		ready = 1;
	}
	printf("Too many elements, ignoring %s\n", token);
}

/* Fills e from the rest of a data part whose device token was taken. */
static void fields(struct entry *e, char *pos)
{
	options(e, token(&pos));
	e->n = 0;
	while (*pos != '\0') {
		char *t = token(&pos);
		if (e->n < MAX_COMPONENTS)
			e->comp[e->n++] = t;
		else
			notice(t);
	}
}

/* Checks e's checksum against its live components: every component is
 * opened and sized, even without a checksum field. Returns 1 when the entry
 * may be used. */
static int verified(const struct entry *e)
{
	char text[1024];
	int len = 0;
	for (int i = 0; i < e->n; i++) {
		int fd = open_or_die(e->comp[i]);
		unsigned long cap;
		if (ioctl(fd, BLKGETSIZE, &cap) != 0) {
			perror(e->comp[i]);
			exit(1);
		}
		close(fd);
		len += snprintf(text + len, sizeof text - len, "%08lx%s%d", cap, e->comp[i], i + 1);
	}
	len += snprintf(text + len, sizeof text - len, "%08x", e->word);
	uint32_t crc = 0xffffffff;
	for (int i = 0; i < len; i++)
		crc = crctab[(crc ^ (unsigned char)text[i]) & 0xff] ^ (crc >> 8);
	if (!e->has_sum) {
		warn("Warning : no checksum field for %s\n", e->dev);
		return 1;
	}
	if (e->sum == ~crc)
		return 1;
	warn("Invalid checksum for %s\n", e->dev);
	return 0;
}

enum command { STOP, START, ADD_RUN };

/* Applies cmd to every entry of the table in table order, as the -a runs
 * do; an entry with a wrong checksum is skipped and counted. */
static int every_entry(enum command cmd)
{
	int failed = 0;
	char *pos;
	while ((pos = next_line()) != NULL) {
		struct entry e;
		end_data(pos);
		e.dev = token(&pos);
		fields(&e, pos);
		if (cmd != STOP && !verified(&e)) {
			failed++;
			continue;
		}
		int fd = open_or_die(e.dev);
		if (cmd == STOP)
			failed += request(fd, STOP_MD, 0, e.dev);
		else if (cmd == ADD_RUN)
			failed += assemble(fd, e.dev, e.comp, e.n, 1, e.word);
		else
			failed += request(fd, START_MD, e.word, e.dev);
		close(fd);
	}
	return failed;
}

/* True when the line at pos starts with the token key of len characters,
 * which holds no blank and no '#'. */
static int starts_with(const char *pos, const char *key, size_t len)
{
	if (strncmp(pos, key, len) != 0)
		return 0;
	char after = pos[len];
	return after == '\0' || blank(after) || after == '#' || after == '\n';
}

/* Starts md from its table entry, the first line whose first token is md; a
 * line that is not it costs its reading and one comparison. */
static int start_entry(const char *md)
{
	int fd = open_or_die(md);
	size_t len = strlen(md);
	int findable = strpbrk(md, " \t#\n") == NULL;
	char *pos;
	while ((pos = next_line()) != NULL) {
		if (!findable || !starts_with(pos, md, len)) {
			if (line_cut())
				end_data(pos);
			continue;
		}
		struct entry e;
		end_data(pos);
		e.dev = token(&pos);
		fields(&e, pos);
		if (!verified(&e))
			return 1;
		return request(fd, START_MD, e.word, md);
	}
	warn("Unknown device %s\n", md);
	return 1;
}

#endif

static int run(int argc, char **argv)
{
	const char *cmd = argv[1], *md = argv[2];
#ifdef TABLE_MODES
	int all = argc == 3 && strcmp(md, "-a") == 0;
	if (strcmp(cmd, "stop") == 0 && all)
		return every_entry(STOP);
	if (strcmp(cmd, "start") == 0 && all)
		return every_entry(START);
	if (strcmp(cmd, "add-run") == 0 && all)
		return every_entry(ADD_RUN);
	if (strcmp(cmd, "start") == 0 && argc == 3)
		return start_entry(md);
#endif
	if (strcmp(cmd, "stop") == 0 && argc == 3)
		return request(open_or_die(md), STOP_MD, 0, md);
	if (strcmp(cmd, "add") == 0 && argc >= 4)
		return assemble(open_or_die(md), md, argv + 3, argc - 3, 0, 0);
	unsigned int word = (unsigned int)strtoul(argv[argc - 1], NULL, 0);
	if (strcmp(cmd, "start") == 0 && argc == 4)
		return request(open_or_die(md), START_MD, word, md);
	if (strcmp(cmd, "add-run") == 0 && argc >= 5)
		return assemble(open_or_die(md), md, argv + 3, argc - 4, 1, word);
	return -1;
}

int main(int argc, char **argv)
{
	int failed = argc < 3 ? -1 : run(argc, argv);
	if (failed < 0)
		return 64;
	return failed < MAX_EXIT_STATUS ? failed : MAX_EXIT_STATUS;
}
