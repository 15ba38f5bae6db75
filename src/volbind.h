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

// mdcurrent.cpp: the requests to the md driver
// A request on an array device, and what its reports name.
struct md_call {
	unsigned long request;           // REGISTER_DEV, START_MD or STOP_MD
	uint32_t arg;                    // the component's device number, the personality word, or 0
	const char *md;                  // the array device path
	const char *component = nullptr; // a register's component path
	int position = 0;                // a register's place among the components given for the array, from 0
	char *const *members = nullptr;  // from a table entry: its components in order; else null
};
// What md_request returns for a request it refused with a report of its own.
constexpr int REFUSED_REPORTED = 1;
// What md_request returns for the first register of a table entry whose
// array runs with the entry's members in their slots already: nothing done.
constexpr int RUNNING_AS_LISTED = 2;
// Sends the request; where the driver refuses it with ENOTTY on an md array,
// carries it out through the driver's current interface, and every later
// one on that array too. Returns 0, -1 with errno set by the call the
// driver refused, REFUSED_REPORTED or RUNNING_AS_LISTED.
int md_request(int fd, const md_call &call);

// mdcreate.cpp: array devices for registers
// The number of the array a register on path must create first: path is
// /dev/mdN, where N counts as the kernel reads it, and the md driver has no
// such array or path is not its node yet. -1 for every other path.
long array_to_create(const char *path);
// Creates array n where the md driver has none (loading the driver where it
// is not loaded) and makes path its node. Returns 1 when it created the
// array, 0 when it existed, -1 after reporting why it cannot.
int create_array(const char *path, long n);
// Clears an array created by this run that got no member, so that the md
// driver drops it and its node once the run closes it. Leaves errno as it was.
void remove_created_array(long n);
