// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the tool share, by the file that holds it:
//   volbind.cpp       the command front end: volbind, volstart, volhalt
//   voltab.cpp        voltab: table lines and table checks
//   personalities.h   the personalities, one row each
//   mdparse.cpp       the array table reader, personality words, chunk sizes
//   crc.cpp           the entry checksum
//   descriptors.cpp   opening and naming devices, and the table
//   output.cpp        standard output and its failures
//   request.cpp       a request's whole way: registers, starts, stops and
//                     array creation, on either interface of the md driver
//   kernel.cpp        every call the tool makes to the kernel, as a seam
//   mdrecord.cpp      the record of members out of date
//   mdredundancy.cpp  what the record means for starts, stops and
//                     replacements of raid1 and raid5 arrays
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "personalities.h"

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
// Not a request of that interface: takes a member out of a running array.
constexpr unsigned long TAKE_OUT = 0;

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

// volbind.cpp and voltab.cpp: the commands, on the table at the path given.
// Each returns the exit status, or ends the program with status 1 at a usage
// or fatal error.
int volbind_command(int argc, char *argv[], const char *table);
int voltab_command(int argc, char *argv[], const char *table);

// mdparse.cpp: the array table reader, personality words, chunk sizes
int read_decimal(const char *s);
bool chunk_factor(const char *s, int *factor);
int s2f(const char *s);
int name2pers(const char *name, int factor, int fault);
option_fields split_options(const char *options);
char **parser(const char *md_dev, int number, int *personality, uint32_t **chksum, FILE *notices);
// Where set, the reader returns an entry whose personality name it does not
// know with the word 0, rather than ending the program.
extern bool reader_keeps_unknown;
// The line of the table that the entry parser returned last is on, from 1,
// and that entry's options token.
int reader_line();
const char *reader_options();
// The table the reader reads, which the front end names first, and its path.
void reader_use_table(const char *path);
const char *table_path();

// output.cpp: standard output and its failures
extern int output_failed; // 1 once a write to standard output failed
void print_line(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// descriptors.cpp: opening and naming devices, and the table
int open_nonblocking(const char *path);
int open_or_die(const char *path);
// The device number a path names (st_rdev), or 0 when it cannot be had.
dev_t md_device_of(const char *path);

// crc.cpp: the entry checksum
uint32_t updcrc32(const char *s);
size_t checksum_text(char *const *entry, const unsigned long *sizes, int pers, char *text, size_t size);
uint32_t calc_checksum(char *const *entry, int pers);
// The checksum of an entry whose components have these sizes in sectors.
uint32_t sized_checksum(char *const *entry, const unsigned long *sizes, int pers);
// What an entry's checksum field, or its null, says of a computed checksum.
checksum_verdict field_verdict(const uint32_t *chk, uint32_t computed);
// The size of a component in 512-byte sectors. Returns 0, or -1 with errno
// set where it cannot be opened or sized.
int component_sectors(const char *path, unsigned long *sectors);
checksum_verdict check_entry(char *const *entry, int pers, const uint32_t *chk);

// request.cpp: a request's whole way
// What a request came to, from the driver call up to the command's count
// of failures.
enum md_result {
	// The driver refused a call: errno says why; the command reports it.
	MD_FAILED = -1,
	MD_DONE = 0,
	// Refused, and reported where it was refused.
	MD_REFUSED = 1,
	// The first register of a table entry whose array runs with the entry's
	// members in their slots already: nothing done.
	MD_AS_LISTED = 2,
	// A register on a running array the redundancy code leaves to the driver.
	MD_NOT_HANDLED = 3,
	// After a report: the array runs with the entry's members, but not with
	// its level, chunk size or layout.
	MD_OTHERWISE = 4,
};
// What a driver call that returns 0, or -1 with errno set, came to.
inline md_result driver_result(int status)
{
	return status == 0 ? MD_DONE : MD_FAILED;
}
// Whether a component is missing: its path names no device, or none that
// is there, or it is the word for an empty slot. A degraded start goes on
// without it.
bool missing_component(const char *path);
// Registers the components with the array md on fd, in order, and with run
// starts it with the personality word pers; but an array started without
// one of its members would map the data to the wrong places, so a
// component not registered stops the start. With from_table the
// components are a table entry's, which the members of a start must be; an
// array that runs with them already is left as it is. n is the number of
// the array the run may have created for md, or -1: where none of its
// components was registered, a created array goes again. A degraded start
// (degraded set, or the word for an empty slot on the command line) leaves
// the slots of missing components empty. Returns the number of failures.
int assemble(int fd, const char *md, char *const *components, int run, int pers, bool from_table, long n, int degraded);
// Starts the array dev on fd with the personality word pers; members are
// the components of its table entry, or null for an array from the command
// line, whose components are given, or null. degraded: whether slots may
// stay empty (DEGRADED, DEGRADED_UNCLEAN) or not (0).
md_result do_mdstart(int fd, const char *dev, int pers, char *const *members, char *const *given, int degraded);
// Stops the array dev on fd; members are the components of its table
// entry, or null.
md_result do_volhalt(int fd, const char *dev, char *const *members);
// Takes the component dev out of the running array md on fd.
md_result take_member_out(int fd, const char *md, const char *dev);
// What a command's result adds to its count of failures: 0 or 1. Every
// failure was reported by then.
int failures(md_result result);
// Opens the array device md of a register, first creating array *n where
// it is not -1. An array device that cannot be had ends the program.
int open_for_register(const char *md, long *n);
// A request on an array device, and what its reports name.
struct md_call {
	unsigned long request;           // REGISTER_DEV, START_MD or STOP_MD
	uint32_t arg;                    // the component's device number, the personality word, or 0
	const char *md;                  // the array device path
	const char *component = nullptr; // a register's component path
	int position = 0;                // a register's place among the components given for the array, from 0
	char *const *members = nullptr;  // from a table entry: its components in order; else null
	char *const *given = nullptr;    // from the command line: its components, MISSING_WORD for an empty slot
	int degraded = 0;                // a start: 0, or DEGRADED / DEGRADED_UNCLEAN where it may leave slots empty
	int table_word = NO_PERSONALITY; // a register from a table entry: the entry's personality word
};
// The word that names an empty slot among the components of a command line.
constexpr char MISSING_WORD[] = "missing";
// A start may leave the slots of missing members empty (-d), and a raid5
// that was not stopped clean may start so too (-D).
constexpr int DEGRADED = 1;
constexpr int DEGRADED_UNCLEAN = 2;
// Sends the request; where the driver refuses it with ENOTTY on an md array,
// carries it out through the driver's current interface, and every later
// one on that array too. MD_FAILED leaves errno as the call the driver
// refused set it.
md_result md_request(int fd, const md_call &call);
// Whether the requests on fd went over to the current interface in this run.
bool md_uses_current(int fd);
// After a start that did not happen: takes the members this run registered
// out of the inactive array on fd again, or clears an array the run set up,
// so that the array is as the run found it. Nothing on the legacy interface,
// which can be asked nothing. Leaves errno as it was.
void md_undo_registers(int fd);
// The array device of a register, created where the md driver has none.
// The array number N of a path /dev/mdN (decimal, leading zeros allowed as
// the kernel reads them), or -1 for any other path.
long named_array(const char *path);
// The number of the array a register on path must create first: path is
// /dev/mdN, where N counts as the kernel reads it, and the md driver has no
// such array or path is not its node yet. -1 for every other path.
long array_to_create(const char *path);
// Creates array n where the md driver has none (loading the driver where it
// is not loaded) and makes path its node. Returns 0, or -1 after reporting
// why it cannot.
int create_array(const char *path, long n);
// For a register that got no member: where the last create_array created
// array n, clears it, so that the md driver drops it and its node once the
// run closes it, and removes a node create_array made for it; else, and for
// n of -1, nothing. Leaves errno as it was.
void remove_created_array(long n);
// After a stop of array: removes the node at path where it is one the tool
// makes, a /dev/mdN path the kernel names otherwise (/dev/md010 for md10),
// since the kernel removes its own. Leaves errno as it was.
void remove_made_node(const char *path, dev_t array);

// kernel.cpp: every call the tool makes to the kernel about devices, and
// nothing else; tests link a model of the kernel in place of this file.
// open(2) read-only and without blocking: a descriptor, or -1 with errno set.
int device_open(const char *path);
// stat(2) of a path. Returns 0, or -1 with errno set.
int device_stat(const char *path, struct stat *st);
// The size of the block device on fd in 512-byte sectors (BLKGETSIZE).
// Returns 0, or -1 with errno set.
int device_sectors(int fd, unsigned long *sectors);
// A request with a value, or with a structure: 0, or -1 with errno set.
int md_ioctl(int fd, unsigned long request, unsigned long arg);
int md_ioctl_info(int fd, unsigned long request, void *info);
// Waits for and takes the lock of the array device on fd, which the run
// holds to its end. An array device that cannot be locked is used unlocked.
void md_lock(int fd);
// The block device fd is open on, or 0 when it is none.
dev_t md_block_device(int fd);
// Whether the block device is an md array.
bool md_is_array(dev_t dev);
// Reads the array's attribute md/name, at most size - 1 bytes, or writes
// it. Return 0, or -1 with errno set.
int md_read_attribute(dev_t array, const char *name, char *text, size_t size);
int md_write_attribute(dev_t array, const char *name, const char *text);
// The size of a block device in 512-byte sectors, or 0 when it is unknown.
unsigned long long md_device_sectors(dev_t dev);
// A member of an array as the driver lists it in sysfs (md/dev-NAME).
struct md_member {
	dev_t dev;      // its device number
	int slot;       // md/dev-NAME/slot, or -1 for none
	char name[32];  // NAME, the kernel's name of the device
	char state[64]; // md/dev-NAME/state without its newline: in_sync, faulty, spare, ...
};
// The members of array, at most max of them. Returns their number, or -1
// with errno set.
int md_members(dev_t array, md_member *members, int max);
// The md arrays the kernel has, at most max of them, by device number in
// ascending order of minor. Returns their number, or -1 with errno set.
int md_arrays(dev_t *arrays, int max);
// Whether the running kernel has the personality of a level, as far as it
// tells: a start the driver refused has had the kernel try to load its
// module already, so /proc/mdstat lists all it has.
bool md_kernel_has_level(const char *level);
// Whether the kernel shows its block devices in sysfs, and whether the md
// driver has array number n.
bool md_has_arrays();
bool md_has_array(long n);
// Has the system's module loader, the one the kernel itself runs, load the
// md driver where it is not there or not done with its start. Returns
// whether it is there afterwards.
bool load_md_driver();
// Asks the md driver for array number n (md/new_array), clears it
// (array_state), makes a node for it at path, removes a node. Return 0, or
// -1 with errno set; a clear reports nothing.
int md_new_array(long n);
void md_clear_array(long n);
int md_make_node(const char *path, long n);
int md_remove_node(const char *path);

// mdrecord.cpp: the record of members out of date
// Member slots an array can have.
constexpr int RECORD_SLOTS = 27;
// Why a member is out of date: the kernel failed it or it was taken out,
// it was missing when the array started degraded, or it is being rebuilt.
enum stale_reason { STALE_FAILED, STALE_MISSING, STALE_REBUILDING };
struct stale_member {
	char path[TOKEN_SIZE]; // as the table names it, else /dev/NAME
	stale_reason reason;
	long long since; // seconds since the epoch
};
// What the record holds of one array.
struct array_record {
	char array[16];                           // the kernel's name: md0
	bool clean;                               // its last stop was clean (a raid5's parity up to date)
	int slots;                                // members at its last start
	unsigned long long sectors[RECORD_SLOTS]; // their sizes then; 0 unknown
	int stale_count;
	stale_member stale[RECORD_SLOTS];
};
// The record's path (/etc/volbind/state), which the programs' main
// functions set.
extern const char *record_path;
// The largest record in bytes: a larger file is no record.
constexpr size_t MAX_RECORD = 64 * 1024;
// The word of a reason in the record and in messages.
const char *stale_word(stale_reason why);
// Reads what the record holds of array (md0) into r, by the array's first
// line; an array it does not hold, or a record that does not exist, reads
// as empty: dirty, no slots, nothing out of date. Returns 0, or -1 with
// errno set where the record cannot be read or the array's line is not of
// the record's form (EINVAL, with *line_number set to the line where
// line_number is given; 0 for any other failure).
int record_read(const char *array, array_record *r, int *line_number);
// Reads the record at path whole into text; a file that does not exist
// reads as empty. Returns 0, or -1 with errno set: EFBIG for a file of more
// than MAX_RECORD bytes, EINVAL for one with a NUL byte (*line_number set to
// its line; else 0).
int record_load(const char *path, char (&text)[MAX_RECORD + 1], int *line_number);
// The number of the first line of a record's text that is not of the
// record's form, from 1, or 0 where every line is.
int record_first_bad_line(const char *text);
// Takes the record's lock, making the record's directory where it is
// missing, for a read, change and write of an array's line that no other
// process may interleave with; record_end gives it up. Return 0, or -1
// with errno set.
int record_begin();
void record_end();
// Replaces the array's line of the record by r, atomically. Returns 0, or
// -1 with errno set.
int record_write(const array_record &r);
// Replaces the whole record by the text, atomically, for a caller that
// holds the record's lock. Returns 0, or -1 with errno set.
int record_replace(const char *text, size_t length);
// The member at path among the out-of-date members of r, or null.
stale_member *record_find(array_record &r, const char *path);
// Marks the member at path out of date since now, or changes the reason of
// a member marked already; record_clear takes the mark away.
void record_mark(array_record &r, const char *path, stale_reason why, long long now);
void record_clear(array_record &r, const char *path);
// What refused a merge of records: a line of one of them.
struct merge_refusal {
	bool in_left;  // the line is the initramfs' record's, else the record's
	int line;      // its number, from 1; 0 for a merged record too large
	bool too_many; // of the record's form, but with the record's line of its
		       // array it marks more than RECORD_SLOTS members
};
// Merges the record the initramfs left (left) into the record (root), both
// whole texts, into merged: per array, the union of the members out of
// date (since the earlier time, for the initramfs' reason: it is the later
// one), dirty where either says dirty, the sizes of the initramfs' line
// where it has them (not "-", not 0). The initramfs' line of an array that
// is not among the running ones is left out where it is the same text as
// the array's line of copy, the hook's copy of what the initramfs was made
// with: the initramfs did nothing with that array. The record's lines keep
// their order and its comments (the initramfs' comments only where the
// record is empty), the initramfs' other arrays follow. Returns 0 with
// *length set, or -1 with errno set and nothing merged: EINVAL where a line
// of either record is not of the record's form, or merged would mark too
// many members (*refusal says which line), EFBIG where merged would be
// larger than MAX_RECORD.
int record_merge(const char *root, const char *left, const char *copy, const char (*running)[16], int running_count,
		 char (&merged)[MAX_RECORD + 1], size_t *length, merge_refusal *refusal);
// Whether two records, each of lines of the record's form, mark the same
// members of the same arrays out of date, as a start goes by them: by each
// array's first line, whatever the reasons, times, clean words and sizes.
bool record_same_marks(const char *a, const char *b);

// mdredundancy.cpp: what the record means for starts, stops and
// replacements of raid1 and raid5 arrays on the current interface
// The kernel's name of the array dev: md0.
void array_name(dev_t array, char (&name)[16]);
// The path the record names a member by: the component of components (a
// table entry's, or null) whose device is dev, else /dev/NAME.
void member_path(dev_t dev, const char *name, char *const *components, char (&path)[TOKEN_SIZE]);
// What note_members found changed for a member.
struct member_change {
	char path[TOKEN_SIZE];
	bool failed; // it fell out and is marked out of date now; else its rebuild is complete
};
// Notes in the record what the driver shows of the running array's members:
// a member the kernel failed, or whose slot is empty, is marked out of date;
// a member marked as being rebuilt that is in sync with no recovery running
// loses its mark. components name the members as the table does, or are
// null. The record is written only where something changed. Fills changes,
// at most max, and returns their number, or -1 with errno set where the
// record cannot be read or written.
int note_members(dev_t array, char *const *components, member_change *changes, int max);
// A start of a raid1 or raid5 array as the record allows it.
struct redundant_start {
	int slots;    // its member count: the components named, or the highest member's slot + 1
	bool clean;   // started with nothing to resynchronise
	int left_out; // members out of date: left out of the start and rebuilt after it
	int left_slot[RECORD_SLOTS];
	dev_t left_dev[RECORD_SLOTS];
	char left_name[RECORD_SLOTS][32];
	char left_path[RECORD_SLOTS][TOKEN_SIZE];
	int missing; // slots with no member
	int missing_slot[RECORD_SLOTS];
	array_record record; // the array's line as the start found it
	array_record before; // and as it was before the start noted itself
	dev_t by_slot[RECORD_SLOTS];
};
// Decides how the inactive array with the members by_slot (used slots up to
// the highest member) may start with the personality p: which members to
// leave out and rebuild, which slots stay empty. Refuses, with a report of
// its own, a start that would trust a member out of date, or leave a slot
// empty that nobody asked to, or a raid5 without the redundancy to rebuild
// from.
md_result plan_redundant_start(dev_t array, const md_call &call, const personality &p,
			       const dev_t (&by_slot)[RECORD_SLOTS], int used, redundant_start *plan);
// Takes the members to rebuild out of the inactive array before its start.
// Returns 0, or -1 with errno set.
int leave_out_stale(dev_t array, const redundant_start &plan);
// Before the start: notes in the record the members it leaves out or
// misses as out of date, the members' sizes, and that the array runs. Saves
// the array's line as it was in plan for unnote_redundant_start, which puts
// it back after a start that failed. MD_DONE or MD_REFUSED.
md_result note_redundant_start(dev_t array, const md_call &call, redundant_start &plan);
void unnote_redundant_start(const redundant_start &plan);
// After the start: adds the members left out back as spares and has the
// kernel rebuild them, and reports what the start did. Returns the number
// of steps that failed, each reported.
int finish_redundant_start(dev_t array, const md_call &call, const redundant_start &plan);
// Stops the array on fd, having noted its failed members and whether the
// stop was clean.
md_result stop_noted(int fd, dev_t array, const md_call &call);
// Registers a component with a running raid1 or raid5 array: a member
// already succeeds at once; else failed members leave, and the component
// is added to the first empty slot and rebuilt there, marked out of date
// until its rebuild is complete. MD_NOT_HANDLED for other levels.
md_result add_to_running(dev_t array, const md_call &call);
// Takes the member call.arg out of the running raid1 or raid5 array, marked
// out of date first.
md_result take_out(dev_t array, const md_call &call);

// ---------------------------------------------------------------------------
// status view: voltab -s and -c (mdstatus.cpp)
// The md arrays the kernel has that a status view keeps track of.
constexpr int MAX_STATUS_ARRAYS = 256;
// What a status view gathers while it goes through the table: the md arrays
// the kernel has, which of them the table lists, and how many arrays of the
// table are not healthy.
struct status_tally {
	int arrays;
	dev_t array[MAX_STATUS_ARRAYS];
	bool listed[MAX_STATUS_ARRAYS];
	int unhealthy;
};
// Starts a status view: notes the md arrays the kernel has now.
void status_begin(status_tally &t);
// Prints the status line of a table entry (the array device, then its
// components, then a null pointer) with personality word pers, and counts it
// in t when it is not healthy. Returns 0, or -1 after reporting that the
// array is on the legacy interface, which the view cannot show.
int status_entry(status_tally &t, char *const *entry, int pers);
// Prints a line for each running md array the table did not list. Returns
// the exit status of the view: the number of the table's arrays that are
// not healthy, at most MAX_EXIT_STATUS.
int status_end(status_tally &t);
// voltab -s: the status view of every entry of the table.
int status_view();
// The pause between two reads of md/sync_action while a check runs.
extern unsigned check_wait_ms;
// voltab -c: checks the redundancy of the arrays at paths, or with none of
// every raid1 and raid5 array of the table that runs: begins a check on
// each, waits for their ends and reports the mismatched sectors of each.
// Returns the number of arrays with mismatches or not checked (each
// reported), at most MAX_EXIT_STATUS, or 1 after reporting an array on the
// legacy interface.
int check_arrays(char *const *paths, int count);
