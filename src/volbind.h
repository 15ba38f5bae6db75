// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the tool share, by the file that holds it. A command
// goes top-down: its front end reads the command line and the table and
// builds one md_array per array, request.cpp carries out its requests, and
// kernel.cpp is every call to the kernel.
//   volbind.cpp       volbind, volstart, volhalt: the front end
//   voltab.cpp        voltab: table lines, the table listed and checked
//   volmon.cpp        volbind-monitor: the wait for the md driver's events
//   mdparse.cpp       the array table reader; personality words, chunk sizes
//   crc.cpp           the entry checksum
//   request.cpp       one array's requests on either interface of the md
//                     driver: register, start, stop, take-out; its creation
//   mdredundancy.cpp  what the record means for raid1 and raid5 arrays
//   mdrecord.cpp      the record of members out of date
//   mdstate.cpp       the words of the driver's state: runs, member states
//   mdstatus.cpp      voltab -s and -c: the state view and the check
//   mdmonitor.cpp     one pass of the monitor over the running arrays
//   descriptors.cpp   opening devices and files without surprises
//   output.cpp        standard output
//   kernel.cpp        every call the tool makes to the kernel about devices
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// The personalities the tool knows, one row each: how the command line and
// the table name them, what their personality word carries, and how the md
// driver's current interface starts them. Adding a personality is one row.

// Personality codes, bits 16-31 of the personality word; bits 8-15 carry the
// fault value and bits 0-7 the chunk factor (chunk size = 4 KiB << factor).
constexpr int LINEAR = 0x10000;
constexpr int STRIPED = 0x20000;
constexpr int RAID1 = 0x30000;
constexpr int RAID5 = 0x40000;

struct personality {
	int code;                              // the word's bits 16-31, as LINEAR etc.
	std::string_view letters;              // the first characters of -p that select it
	std::array<std::string_view, 3> names; // its names in the table; unused ones empty
	bool word_has_chunk;                   // the table's word carries the chunk factor
	bool word_has_fault;                   // the table's word carries the fault value
	// The current interface:
	const char *level;        // md/level
	int layout;               // md/layout
	const char *resync_start; // md/resync_start at a start, or null for none written
	int least_members;        // fewer would crash the driver
	bool striped_by_chunk;    // members hold data in chunks, so none may be smaller
	// A member can fail and be rebuilt from the others: the record keeps
	// which members are out of date, and the monitor watches the array.
	bool redundant;
};

// raid0 uses layout 1: over members of different sizes, the layout of the
// register-then-start drivers, each chunk placed by its number in the whole
// array. raid1 starts trusting its members as they are (a resynchronisation
// would copy the first over the others); raid5 starts not clean, so that
// the driver recomputes the parity nothing ever wrote, and over one member
// would make the driver divide by zero. Of the kernel's other levels with
// redundancy, raid4, raid6 and raid10 are left out on purpose: the tool
// cannot start them, so a record of their members would steer nothing.
inline constexpr personality PERSONALITIES[] = {
	{LINEAR, "l", {"linear", "", ""}, false, false, "linear", 0, nullptr, 1, true, false},
	{STRIPED, "0", {"raid0", "striped", "stripped"}, true, false, "raid0", 1, nullptr, 1, true, false},
	{RAID1, "1", {"raid1", "", ""}, true, true, "raid1", 0, "none", 1, false, true},
	{RAID5, "45", {"raid5", "", ""}, true, true, "raid5", 0, "0", 2, true, true},
};

// The personality of a personality word, or null.
constexpr const personality *personality_of_word(int word)
{
	for (const personality &p : PERSONALITIES)
		if (p.code >> 16 == (word >> 16 & 0xffff))
			return &p;
	return nullptr;
}

// The personality whose md/level is level, or null.
const personality *personality_of_level(const char *level);

// ---------------------------------------------------------------------------
// Limits and words shared by the table, the commands and the driver.

// The personality word of a command line without -p.
constexpr int NO_PERSONALITY = -1;
// Components one table entry holds.
constexpr int MAX_COMPONENTS = 16;
// Size of each token of a table line and of a device path the tool keeps.
constexpr int TOKEN_SIZE = 256;
// Characters of a line the table reader keeps; the rest is the next line.
constexpr size_t MAX_DATA = TOKEN_SIZE - 1;
// The table is read whole; a longer one is refused, not read in part.
constexpr size_t TABLE_LIMIT = 1 << 20;
// Member slots of an md array without a superblock (MD_SB_DISKS).
constexpr int SLOTS = 27;
// Exit statuses count failures but must not wrap round to 0.
constexpr int MAX_EXIT_STATUS = 255;
// The word that names an empty slot among the components of a command line.
constexpr char MISSING_WORD[] = "missing";

// Requests of the md driver's register-then-start interface: block major 9,
// request number in the low byte.
constexpr unsigned long REGISTER_DEV = 0x0901;
constexpr unsigned long START_MD = 0x0902;
constexpr unsigned long STOP_MD = 0x0903;

// volbind.cpp and voltab.cpp: the commands, on the table at the path given.
// Each returns the exit status, or ends the program with status 1 at a usage
// or fatal error.
int volbind_command(int argc, char *argv[], const char *table);
int voltab_command(int argc, char *argv[], const char *table);

// ---------------------------------------------------------------------------
// mdparse.cpp: the array table, read once as a value, and the conversions
// the command line shares with it.

// A table read whole into memory: at most one per process, which a later
// load replaces.
struct mdtab {
	const char *path;
	const char *text;
	size_t length;
};
// Where a walk over the entries of a table has come to.
struct table_cursor {
	size_t offset = 0;
	int newlines = 0; // before the offset
};
// One data line of the table, cut into its tokens, and what is wrong with it.
struct table_entry {
	int line;                         // its line of the table, from 1
	char *vector[MAX_COMPONENTS + 2]; // the array device, its components, a null pointer
	char *const *components;          // vector + 1
	const char *options;              // its options token, "" where it has none
	int word;                         // the personality word; 0 for a name the table does not know
	const char *rejected_chunk;       // a chunk size the table refuses (the word has 4k), or null
	bool has_checksum;                // the options token has all four fields
	uint32_t checksum;                // the checksum field
	int extra_count;                  // tokens beyond MAX_COMPONENTS
	char *extra[MAX_DATA / 2 + 1];    // and those tokens
	char text[TOKEN_SIZE];            // the line's data, cut into the tokens above
};
// Reads the table at path into t. Returns 0, or -1 with errno set: EFBIG
// for a table longer than TABLE_LIMIT. A FIFO is read until its writer
// closes it; without a writer it is an empty table.
int table_load(const char *path, mdtab *t);
// Reports a table_load that failed, on standard error.
void report_table_failure(const char *path);
// The next entry of the walk at c; false at the end of the table.
bool table_next(const mdtab &t, table_cursor &c, table_entry *e);
// The first entry whose array device is key exactly; false where none is.
bool table_find(const mdtab &t, const char *key, table_entry *e);
// The fields of an options token NAME,CHUNK,FAULT,SUM.
struct option_fields {
	char name[TOKEN_SIZE];
	char chunk[TOKEN_SIZE];
	short fault;
	unsigned long chk; // the checksum field
	int count;         // how many fields converted, in order, 0 to 4
};
option_fields split_options(const char *options);
int read_decimal(const char *s);
// The chunk factor of a chunk size text; false for a size that is not 4 KiB
// times a power of two, with *factor 0.
bool chunk_factor(const char *s, int *factor);
// The same, but a rejected size is reported and gives 0: 4 KiB chunks.
int s2f(const char *s);
void report_rejected_chunk(const char *s);
// The personality word of a table personality name, or 0 for a name the
// table does not know.
int name2pers(const char *name, int factor, int fault);

// volbind.cpp, for the front ends: the table at path, where one that cannot
// be read ends the program; and what the reader found wrong with an entry,
// reported as volbind, volstart and volhalt report it (a chunk size
// refused, a personality name the table does not know, components beyond
// the sixteenth on standard output). Returns whether the entry can be used.
mdtab table_or_die(const char *path);
bool entry_usable(const table_entry &e);

// ---------------------------------------------------------------------------
// crc.cpp: the entry checksum

// What an entry's checksum field says about its live components.
enum checksum_verdict { CHECKSUM_MATCHES, CHECKSUM_MISSING, CHECKSUM_DIFFERS };
uint32_t updcrc32(const char *s);
// Writes the checksum text of an entry vector whose components have these
// sizes in 512-byte sectors. Returns its length.
size_t checksum_text(char *const *entry, const unsigned long *sizes, int pers, char *text, size_t size);
// The checksum of an entry vector whose components have these sizes.
uint32_t sized_checksum(char *const *entry, const unsigned long *sizes, int pers);
// The sizes of the components of an entry vector. Returns 0, or -1 with
// errno set and *culprit the component that cannot be opened or sized.
int component_sizes(char *const *entry, unsigned long (&sizes)[MAX_COMPONENTS], const char **culprit);
// What an entry's checksum field says of a checksum computed.
checksum_verdict field_verdict(const table_entry &e, uint32_t computed);
// The size of a component in 512-byte sectors. Returns 0, or -1 with errno
// set where it cannot be opened or sized.
int component_sectors(const char *path, unsigned long *sectors);

// ---------------------------------------------------------------------------
// output.cpp: standard output

// 1 once a write to standard output failed, which was reported then.
extern int output_failed;
// Prints a line on standard output, counted in output_failed where it fails.
void print_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// descriptors.cpp: opening devices and files

// Opens a path read-only without blocking: a descriptor, or -1 with errno
// set. It is never one of the standard descriptors.
int open_nonblocking(const char *path);
// The device number a path names (st_rdev), or 0 when it cannot be had.
dev_t md_device_of(const char *path);

// ---------------------------------------------------------------------------
// request.cpp: one array's requests on either interface of the md driver

// Which interface of the md driver an array's requests go to: the
// register-then-start requests until the driver refuses one with ENOTTY
// on an md array, its current interface from then on.
enum driver_interface { LEGACY_INTERFACE, CURRENT_INTERFACE };
// Where the components of an array came from.
enum component_source {
	COMPONENTS_GIVEN,  // the command line, MISSING_WORD for an empty slot; or none
	COMPONENTS_LISTED, // a table entry
};
// The member slots of the array the registers of a run fill, as they were
// at its first register on the current interface: the k-th component
// given goes to the k-th free slot, so that one refused in the middle
// leaves its slot empty for a later run to fill.
struct register_slots {
	bool noted;              // the first register looked at the array
	int free_count;          // slots free then
	int8_t free_slot[SLOTS]; // in order
	dev_t held[SLOTS];       // the member in each slot then, or 0
	uint32_t taken;          // the slots and member numbers in use
	bool set_up_in_run;      // the run set the array up: nothing of it was there before
	int added_count;         // members the run added to the inactive array
	dev_t added[SLOTS];
};
// One array a command handles, from its front end to the driver.
struct md_array {
	const char *path; // the array device as named
	int fd = -1;      // open on it
	driver_interface interface = LEGACY_INTERFACE;
	dev_t dev = 0;                     // its device on the current interface
	char *const *components = nullptr; // null-terminated, or null for none
	component_source source = COMPONENTS_GIVEN;
	int word = NO_PERSONALITY;          // the personality word of a start
	bool degraded = false;              // -d: slots of missing members may stay empty
	bool unclean = false;               // -D: and a raid5 not stopped clean may start so
	const char *table = nullptr;        // the table that names members, for messages and the record
	long create = -1;                   // the array number a register creates first, or -1
	bool created = false;               // this run created it
	char created_node[TOKEN_SIZE] = ""; // a node this run made for it, or ""
	bool found_as_listed = false;       // its first register found it running as its entry says
	register_slots slots = {};
	bool names_looked_up = false; // the table was asked for the names of its members
	table_entry names = {};       // and its entry, where it has one (names.line > 0)
};
// A descriptor of a's array device, opened where it is not: for a
// register, first creating the array where the md driver has none. Returns
// 0, or -1 after reporting why not.
int array_open(md_array &a, bool for_register);
void array_close(md_array &a);
// Registers the components with the array, in order, and with run starts
// it; an array started without one of its members would map the data to
// the wrong places, so a component not registered stops the start. A
// degraded start leaves the slots of missing components empty. A run that
// does not start its array leaves it as it found it. Returns the number of
// failures, each reported.
int array_register(md_array &a, bool run);
// Starts the array with a.word. Returns 0, or 1 after a report.
int array_start(md_array &a);
// Stops the array. Returns 0, or 1 after a report.
int array_stop(md_array &a);
// Takes the component out of the running array. Returns 0, or 1 after a
// report.
int array_take_out(md_array &a, const char *component);
// Whether a component is missing: its path names no device, or none that
// is there, or it is the word for an empty slot.
bool missing_component(const char *path);
// The array number N of a path /dev/mdN (decimal, leading zeros allowed as
// the kernel reads them), or -1 for any other path.
long named_array(const char *path);
// The number of the array a register on path must create first: path is
// /dev/mdN and the md driver has no such array, or path is not its node
// yet. -1 for every other path.
long array_to_create(const char *path);
// Reports a driver call that failed, on its subject, with the error number
// the call set, which survives the report. Returns 1, a failure.
int refused(const char *subject);

// ---------------------------------------------------------------------------
// mdstate.cpp: the words of the md driver's state, read in sysfs

// The kernel's name of the array dev: md0.
void array_name(dev_t array, char (&name)[16]);
// Reads an attribute of the array without its newline. Returns 0, or -1
// with errno set and an empty text.
int array_word(dev_t array, const char *name, char *text, size_t size);
// The number an attribute holds, or fallback where it holds none.
int array_number(dev_t array, const char *name, int fallback);
// Whether an md/array_state word says the array runs: it is neither
// inactive nor clear; and whether the array runs.
bool state_runs(const char *state);
bool array_runs(dev_t array);
// The personality of the running array's level, or null.
const personality *array_personality(dev_t array);
// A member of an array as the driver lists it in sysfs (md/dev-NAME).
struct md_member {
	dev_t dev;      // its device number
	int slot;       // md/dev-NAME/slot, or -1 for none
	char name[32];  // NAME, the kernel's name of the device
	char state[64]; // md/dev-NAME/state without its newline: in_sync, faulty, spare, ...
};
// Whether a member's state, a list like "faulty,write_error", holds word.
bool member_is(const md_member &m, const char *word);
// Writes an attribute of a member's directory md/dev-NAME.
int write_member(dev_t array, const char *name, const char *file, const char *text);
// Whether standard error is the stream systemd connected to the journal
// ($JOURNAL_STREAM names its device and inode): its lines then start with
// the journal's priority.
bool stderr_is_journal();
// The prefix of a line of a priority ("<4>" for a warning) on standard
// error: where it is the journal, else "".
const char *journal_prefix(int priority);

// ---------------------------------------------------------------------------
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
// Whether the block device is an md array of the driver's current
// interface.
bool md_is_array(dev_t dev);
// Reads the array's attribute md/name, at most size - 1 bytes, or writes
// it. Return 0, or -1 with errno set.
int md_read_attribute(dev_t array, const char *name, char *text, size_t size);
int md_write_attribute(dev_t array, const char *name, const char *text);
// The size of a block device in 512-byte sectors, or 0 when it is unknown.
unsigned long long md_device_sectors(dev_t dev);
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

// ---------------------------------------------------------------------------
// mdrecord.cpp: the record of members out of date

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
	char array[16];                    // the kernel's name: md0
	bool clean;                        // its last stop was clean (a raid5's parity up to date)
	int slots;                         // members at its last start
	unsigned long long sectors[SLOTS]; // their sizes then; 0 unknown
	int stale_count;
	stale_member stale[SLOTS];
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
		       // array it marks more than SLOTS members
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

// ---------------------------------------------------------------------------
// mdredundancy.cpp: what the record means for the raid1 and raid5 arrays
// of the current interface

// The path the record names a member by: the component of components (a
// table entry's, or null) whose device is dev, else /dev/NAME.
void member_path(dev_t dev, const char *name, char *const *components, char (&path)[TOKEN_SIZE]);
// The components that name a's members: its own, or those of its table
// entry for an array of the command line (looked up once, quietly; null
// where the table does not list it).
char *const *member_names(md_array &a);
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
	int left_slot[SLOTS];
	dev_t left_dev[SLOTS];
	char left_name[SLOTS][32];
	char left_path[SLOTS][TOKEN_SIZE];
	int missing; // slots with no member
	int missing_slot[SLOTS];
	array_record record; // the array's line as the start found it
	array_record before; // and as it was before the start noted itself
	dev_t by_slot[SLOTS];
};
// Decides how the inactive array a with the members by_slot (used slots up
// to the highest member) may start with the personality p: which members to
// leave out and rebuild, which slots stay empty. Refuses, with a report of
// its own, a start that would trust a member out of date, or leave a slot
// empty that nobody asked to, or a raid5 without the redundancy to rebuild
// from. Returns 0, or 1 after a report.
int plan_redundant_start(const md_array &a, const personality &p, const dev_t (&by_slot)[SLOTS], int used,
			 redundant_start *plan);
// Takes the members to rebuild out of the inactive array before its start.
// Returns 0, or -1 with errno set.
int leave_out_stale(dev_t array, const redundant_start &plan);
// Before the start: notes in the record the members it leaves out or
// misses as out of date, the members' sizes, and that the array runs. Saves
// the array's line as it was in plan for unnote_redundant_start, which puts
// it back after a start that failed. Returns 0, or 1 after a report.
int note_redundant_start(const md_array &a, redundant_start &plan);
void unnote_redundant_start(const redundant_start &plan);
// After the start: adds the members left out back as spares and has the
// kernel rebuild them, and reports what the start did. Returns the number
// of steps that failed, each reported.
int finish_redundant_start(const md_array &a, const redundant_start &plan);
// Before a stop of the running raid1 or raid5 array: notes its failed
// members, and whether its members are in step, in *clean. Returns 0, or
// 1 after reporting a record that cannot be written.
int note_stop(md_array &a, bool *clean);
// After the stop: notes whether it was clean. Returns 0, or 1 after a report.
int note_stopped(const md_array &a, bool clean);
// Registers the component of a at index with the running raid1 or raid5
// array: a member already succeeds at once; else failed members leave, and
// the component is added to the first empty slot and rebuilt there, marked
// out of date until its rebuild is complete. Returns 0, or 1 after a report.
int add_to_running(md_array &a, int index, dev_t dev);
// Takes the member dev out of the running raid1 or raid5 array, marked out
// of date first. Returns 0, or 1 after a report.
int take_out(const md_array &a, const char *component, dev_t dev);

// ---------------------------------------------------------------------------
// mdstatus.cpp: voltab -s and -c

// The md arrays the kernel has that a status view keeps track of, and the
// checks begun at once.
constexpr int MAX_STATUS_ARRAYS = 256;
// What a status view gathers while it goes through the table: the md arrays
// the kernel has, which of them the table lists, and how many arrays of the
// table are not healthy.
struct status_tally {
	const char *table; // the path messages name
	int arrays;
	dev_t array[MAX_STATUS_ARRAYS];
	bool listed[MAX_STATUS_ARRAYS];
	int unhealthy;
};
// Starts a status view of the table at path table: notes the md arrays the
// kernel has now.
void status_begin(status_tally &t, const char *table);
// Prints the status line of a table entry's vector with its personality
// word, and counts it in t when it is not healthy. Returns 0, or -1 after
// reporting an array device the view cannot read: the current interface's
// arrays are md block devices.
int status_entry(status_tally &t, char *const *entry, int word);
// Prints a line for each running md array the table did not list. Returns
// the number of the table's arrays that are not healthy.
int status_end(status_tally &t);
// The pause between two reads of md/sync_action while a check runs.
extern unsigned check_wait_ms;
// The checks begun and not yet waited for.
struct check_batch {
	int count;
	dev_t dev[MAX_STATUS_ARRAYS];
	char path[MAX_STATUS_ARRAYS][TOKEN_SIZE];
};
// Begins a check of the redundancy of the raid1 or raid5 array at path,
// first waiting for those begun where as many are begun as can be waited
// for; an array of the table (listed) that is not there or does not run is
// passed over. Adds the arrays not checked (each reported) to *failed.
// Returns 0, or -1 after reporting an array device a check cannot read.
int check_begin(check_batch &b, const char *path, bool listed, int *failed);
// Waits for the end of every check begun and reports the mismatched
// sectors of each, in the order they began. Returns how many found
// mismatches or failed.
int check_end(check_batch &b);

// ---------------------------------------------------------------------------
// mdmonitor.cpp: what volbind-monitor does on each event of the md driver

// The table the monitor names arrays and members by, which its main
// function sets, and the console it writes failures to; tests point them
// elsewhere.
extern const char *monitor_table_path;
extern const char *monitor_console_path; // /dev/console
struct monitor_settings {
	// The program run for each change as PROGRAM EVENT ARRAY MEMBER, or null.
	const char *alert = nullptr;
};
// One look at every md array: for each running array of a level with
// redundancy, note_members() with the components of its table entry, and
// each change reported. Returns 0, or 1 where the members of an array could
// not be noted (reported), so that the caller tries again later.
int monitor_pass(const monitor_settings &settings);
