// SPDX-License-Identifier: GPL-2.0-or-later
// The words of the md driver's state as its sysfs attributes show them, one
// reading of each for every part of the tool: whether an array runs, what
// level it runs with, what a member is; and where standard error goes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

void array_name(dev_t array, char (&name)[16])
{
	snprintf(name, sizeof name, "md%u", minor(array));
}

int array_word(dev_t array, const char *name, char *text, size_t size)
{
	if (md_read_attribute(array, name, text, size) != 0) {
		text[0] = '\0';
		return -1;
	}
	text[strcspn(text, "\n")] = '\0';
	return 0;
}

int array_number(dev_t array, const char *name, int fallback)
{
	char text[32];
	int number;
	return array_word(array, name, text, sizeof text) == 0 && sscanf(text, "%d", &number) == 1 ? number : fallback;
}

bool state_runs(const char *state)
{
	return state[0] != '\0' && strcmp(state, "inactive") != 0 && strcmp(state, "clear") != 0;
}

bool array_runs(dev_t array)
{
	char state[32];
	array_word(array, "array_state", state, sizeof state);
	return state_runs(state);
}

const personality *array_personality(dev_t array)
{
	char level[32];
	array_word(array, "level", level, sizeof level);
	return personality_of_level(level);
}

bool member_is(const md_member &m, const char *word)
{
	size_t length = strlen(word);
	for (const char *p = m.state; *p != '\0';) {
		size_t n = strcspn(p, ",");
		if (n == length && strncmp(p, word, length) == 0)
			return true;
		p += n + (p[n] == ',');
	}
	return false;
}

int write_member(dev_t array, const char *name, const char *file, const char *text)
{
	char attribute[96];
	snprintf(attribute, sizeof attribute, "dev-%s/%s", name, file);
	return md_write_attribute(array, attribute, text);
}

bool stderr_is_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long device, inode;
	struct stat st;
	if (stream == nullptr || sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(STDERR_FILENO, &st) != 0)
		return false;
	return st.st_dev == device && st.st_ino == inode;
}

const char *journal_prefix(int priority)
{
	static constexpr const char *PREFIXES[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
	return priority >= 0 && priority < 8 && stderr_is_journal() ? PREFIXES[priority] : "";
}
