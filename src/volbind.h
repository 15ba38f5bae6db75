// SPDX-License-Identifier: GPL-2.0-or-later
// Declarations shared by the command front end, the array table reader and
// the entry checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Personality codes, bits 16-31 of the personality word; bits 8-15 carry the
// fault value and bits 0-7 the chunk factor (chunk size = 4 KiB << factor).
constexpr int LINEAR = 0x10000;
constexpr int STRIPED = 0x20000;
constexpr int RAID1 = 0x30000;
constexpr int RAID5 = 0x40000;

// The personality word of a command line without -p.
constexpr int NO_PERSONALITY = -1;

// Components one table entry holds.
constexpr int MAX_COMPONENTS = 16;
// Size of each text of an entry vector and of every table token buffer.
constexpr int TOKEN_SIZE = 256;
// Characters of a line the table reader keeps; the rest is the next line.
constexpr size_t MAX_DATA = TOKEN_SIZE - 1;

// Requests of the md driver's register-then-start interface: block major 9,
// request number in the low byte.
constexpr unsigned long REGISTER_DEV = 0x0901;
constexpr unsigned long START_MD = 0x0902;
constexpr unsigned long STOP_MD = 0x0903;

// Exit statuses count failures but must not wrap round to 0.
constexpr int MAX_EXIT_STATUS = 255;

// What an entry's checksum field says about its live components.
enum checksum_verdict { CHECKSUM_MATCHES, CHECKSUM_MISSING, CHECKSUM_DIFFERS };

// The fields of an options token NAME,CHUNK,FAULT,SUM.
struct option_fields {
	char name[TOKEN_SIZE];
	char chunk[TOKEN_SIZE];
	short fault;
	unsigned long chk; // the checksum field
	int count;         // how many fields converted, in order, 0 to 4
};

// mdparse.cpp
extern bool notices_to_stderr; // the reader's notices go to standard output unless set
extern int output_failed;      // 1 once a write to standard output failed
void print_line(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int read_decimal(const char *s);
bool chunk_factor(const char *s, int *factor);
int s2f(const char *s);
int name2pers(const char *name, int factor, int fault);
option_fields split_options(const char *options);
char **parser(const char *md_dev, int number, int *personality, uint32_t **chksum);

// crc.cpp
int open_nonblocking(const char *path);
int open_or_die(const char *path);
uint32_t updcrc32(const char *s);
size_t checksum_text(char *const *entry, const unsigned long *sizes, int pers, char *text, size_t size);
uint32_t calc_checksum(char *const *entry, int pers);
checksum_verdict check_entry(char *const *entry, int pers, const uint32_t *chk);

// mdcurrent.cpp: the same requests through the md driver's current interface
// The array device fd is open on when it went over to the current interface
// in this run, else 0. Makes no system call before the first went over.
dev_t current_md_array(int fd);
// After a request was refused with ENOTTY: the array device fd is open on
// when it is an md array, which from now on uses the current interface, else
// 0. Leaves errno as it was.
dev_t current_md_switch(int fd);
// Carries out a register, start or stop request on the md array on fd.
// Returns 0, or -1 with errno set by the call the driver refused.
int current_md_request(int fd, dev_t array, unsigned long request, uint32_t arg);
