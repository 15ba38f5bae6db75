// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart, volhalt: register components with an md array device,
// start it with a personality, stop it. The invocation name picks the
// command; the array comes from the command line or from the array table.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

// Floppies live on block major 2; the driver cannot use them.
constexpr uint32_t FLOPPY_MAJOR = 2;

enum command { noop, add, start, stop };

// The error number of a failed request while it is reported.
static int save_errno;

// Reports a failed system call on dev, leaving errno as the call set it.
static void report(const char *dev)
{
	save_errno = errno;
	perror(dev);
	errno = save_errno;
}

// Registers the component dev with the array md on fd, given as the
// position-th component for it; entry holds the components of its table
// entry, whose personality word is pers, or null. Returns 0, 1 when dev
// cannot be examined, 2 when the driver refuses it, 3 when the array runs
// with the entry's members already, 4 when it runs with them otherwise than
// the entry says.
static int do_volbind(int fd, const char *md, const char *dev, int position, char *const *entry, char *const *given,
		      int pers)
{
	struct stat st;

	save_errno = 0;
	if (device_stat(dev, &st) != 0) {
		report(dev);
		return 1;
	}
	uint32_t devno = static_cast<uint32_t>(st.st_rdev);
	if (devno >> 8 == FLOPPY_MAJOR)
		fprintf(stderr, "%s : warning, md cannot use floppies\n", dev);
	int refused = md_request(fd, {.request = REGISTER_DEV,
				      .arg = devno,
				      .md = md,
				      .component = dev,
				      .position = position,
				      .members = entry,
				      .given = given,
				      .table_word = pers});
	if (refused == RUNNING_AS_LISTED)
		return 3;
	if (refused == RUNNING_OTHERWISE)
		return 4;
	if (refused < 0)
		report(dev);
	return refused ? 2 : 0;
}

// Starts the array dev on fd with the personality word pers; members are
// the components of its table entry, or null for an array from the
// command line, whose components are given, or null. degraded: whether
// slots may stay empty (DEGRADED, DEGRADED_UNCLEAN) or not (0).
static int do_mdstart(int fd, const char *dev, int pers, char *const *members, char *const *given = nullptr,
		      int degraded = 0)
{
	int refused = md_request(fd, {.request = START_MD,
				      .arg = static_cast<uint32_t>(pers),
				      .md = dev,
				      .members = members,
				      .given = given,
				      .degraded = degraded});
	if (refused < 0)
		report(dev);
	return refused != 0;
}

// Stops the array dev on fd; members are the components of its table
// entry, or null.
static int do_volhalt(int fd, const char *dev, char *const *members = nullptr)
{
	int refused = md_request(fd, {.request = STOP_MD, .arg = 0, .md = dev, .members = members});
	if (refused < 0)
		report(dev);
	return refused != 0;
}

// Takes the component dev out of the running array md on fd.
static int take_member_out(int fd, const char *md, const char *dev)
{
	struct stat st;
	if (device_stat(dev, &st) != 0) {
		report(dev);
		return 1;
	}
	int refused = md_request(
		fd, {.request = TAKE_OUT, .arg = static_cast<uint32_t>(st.st_rdev), .md = md, .component = dev});
	if (refused < 0)
		report(dev);
	return refused != 0;
}

// Whether a component is missing: its path names no device, or none that
// is there. A degraded start goes on without it.
static bool missing_component(const char *path)
{
	struct stat st;
	if (strcmp(path, MISSING_WORD) == 0)
		return true;
	if (device_stat(path, &st) != 0)
		return errno == ENOENT || errno == ENOTDIR;
	int fd = open_nonblocking(path);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	return errno == ENXIO || errno == ENODEV || errno == ENOMEDIUM || errno == ENOENT;
}

// Ends the program after a usage error.
[[noreturn]] static void usage(const char *name)
{
	fprintf(stderr, "usage :\t%s [adDrivVpcf] [md-device] ...\n", name);
	exit(1);
}

// Ends the program after any other error in the command line.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void die(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vfprintf(stderr, format, args);
	va_end(args);
	exit(1);
}

// Reports what the checksum field of the entry for md says, where it is no
// match. Returns 1 when the entry may be used: the checksum matches, or
// there is none.
static int accepted(checksum_verdict verdict, const char *md)
{
	switch (verdict) {
	case CHECKSUM_MATCHES:
		return 1;
	case CHECKSUM_MISSING:
		fprintf(stderr, "Warning : no checksum field for %s\n", md);
		return 1;
	case CHECKSUM_DIFFERS:
		break;
	}
	fprintf(stderr, "Invalid checksum for %s\n", md);
	return 0;
}

// Checks an entry's checksum field against its live components. Returns 1
// when the entry may be used: the checksum matches, or there is none.
static int compare_checksum(char *const *entry, int pers, const uint32_t *chk)
{
	return accepted(check_entry(entry, pers, chk), entry[0]);
}

// Checks the checksum of an entry some of whose components are missing, for
// a degraded start: a missing component's size is taken from the record of
// the array's last start, or where it has none from a present component.
// Returns 1 when the entry may be used, as compare_checksum does.
static int compare_checksum_degraded(char *const *entry, int pers, const uint32_t *chk)
{
	unsigned long sizes[MAX_COMPONENTS] = {};
	bool missing[MAX_COMPONENTS] = {};
	unsigned long present_size = 0;
	int count = 0;
	for (; entry[count + 1] != nullptr && count < MAX_COMPONENTS; count++) {
		missing[count] = missing_component(entry[count + 1]);
		if (!missing[count] && component_sectors(entry[count + 1], &sizes[count]) != 0) {
			perror(entry[count + 1]);
			exit(1);
		}
		if (!missing[count] && present_size == 0)
			present_size = sizes[count];
	}
	array_record r{};
	// The array's node may not be there yet: /dev/mdN names array N.
	dev_t array = md_device_of(entry[0]);
	if (long n = named_array(entry[0]); array == 0 && n >= 0)
		array = makedev(9, static_cast<unsigned>(n));
	char name[16];
	array_name(array, name);
	if (array != 0 && record_read(name, &r, nullptr) != 0)
		r = array_record{};
	for (int i = 0; i < count; i++)
		if (missing[i])
			sizes[i] = i < r.slots && r.sectors[i] != 0 ? r.sectors[i] : present_size;
	return accepted(field_verdict(chk, sized_checksum(entry, sizes, pers)), entry[0]);
}

// Whether a component of the entry is missing.
static bool entry_incomplete(char *const *entry)
{
	for (int i = 1; entry[i] != nullptr; i++)
		if (missing_component(entry[i]))
			return true;
	return false;
}

// Looks md_dev up in the table and verifies its checksum, for a degraded
// start where degraded is set; a device the table does not list or a wrong
// checksum ends the program.
static char **verified_entry(const char *md_dev, int *pers, int degraded = 0)
{
	uint32_t *chksum;
	char **ent = parser(md_dev, 0, pers, &chksum, stdout);
	if (ent == nullptr) {
		fprintf(stderr, "Unknown device %s\n", md_dev);
		exit(1);
	}
	bool verified = degraded && entry_incomplete(ent) ? compare_checksum_degraded(ent, *pers, chksum)
							  : compare_checksum(ent, *pers, chksum);
	if (!verified)
		exit(1);
	return ent;
}

// Registers the components with the array md on fd, in order, and with run
// starts it; but an array started without one of its members would map the
// data to the wrong places, so a component not registered stops the start.
// With from_table the components are a table entry's, which the members of
// a start must be; an array that runs with them already is left as it is.
// n is the number of the array the run may have created for md, or -1:
// where none of its components was registered, a created array goes again.
// Returns the number of failures.
// A degraded start (degraded set, or the word for an empty slot on the
// command line) leaves the slots of missing components empty.
static int assemble(int fd, const char *md, char *const *components, int run, int pers, bool from_table, long n,
		    int degraded)
{
	char *const *entry = from_table ? components : nullptr;
	char *const *given = from_table ? nullptr : components;
	int failed = 0, count = 0, missing = 0;
	for (; components[count] != nullptr; count++) {
		bool word = !from_table && strcmp(components[count], MISSING_WORD) == 0;
		if (word || (degraded && missing_component(components[count]))) {
			missing++;
			continue;
		}
		int result = do_volbind(fd, md, components[count], count, entry, given, pers);
		if (result == 3)
			return 0;
		if (result == 4)
			return 1;
		if (result != 0)
			failed++;
	}
	if (failed + missing == count)
		remove_created_array(n);
	if (!run)
		return failed;
	int refused = 0;
	if (failed) {
		fprintf(stderr, "%s: not started, a component was not registered\n", md);
		refused = failed + 1;
	} else if (missing && !md_uses_current(fd)) {
		fprintf(stderr, "%s: not started, a degraded start needs the current md interface\n", md);
		refused = 1;
	} else {
		refused = do_mdstart(fd, md, pers, entry, given, degraded);
	}
	// A run that does not start its array leaves it as it found it, so
	// that the same command, once its cause is mended, works again.
	if (refused) {
		md_undo_registers(fd);
		remove_created_array(n);
	}
	return refused;
}

// How often a register tries to have its array device /dev/mdN, and how
// long it waits between tries: an array stopped just before goes away in
// the background, on a loaded machine slowly.
constexpr int OPEN_ATTEMPTS = 30;
constexpr long OPEN_PAUSE_NS = 100'000'000;

// Opens the array device md of a register, first creating array *n where it
// is not -1. An array that goes away between the look at it and the open
// (another run stopped it, or cleared what it had made) is created again.
// An array device that cannot be had ends the program.
static int open_for_register(const char *md, long *n)
{
	for (int attempt = 1;; attempt++) {
		if (*n >= 0 && create_array(md, *n) != 0)
			exit(1);
		int fd = open_nonblocking(md);
		if (fd >= 0)
			return fd;
		int open_errno = errno;
		if ((open_errno != ENXIO && open_errno != ENODEV) || named_array(md) < 0 || attempt == OPEN_ATTEMPTS) {
			errno = open_errno;
			perror(md);
			exit(1);
		}
		struct timespec pause = {0, OPEN_PAUSE_NS};
		nanosleep(&pause, nullptr);
		*n = array_to_create(md);
	}
}

// Applies the command to every entry of the table in table order. Returns
// the number of failed requests and of entries skipped for a wrong checksum.
static int every_entry(command func, int run, int degraded)
{
	int exit_status = 0;
	for (int number = 1;; number++) {
		int pers;
		uint32_t *chksum;
		char **ent = parser(nullptr, number, &pers, &chksum, stdout);
		if (ent == nullptr)
			return exit_status;
		// A skipped entry counts: an array left unassembled is a failure.
		bool verified = degraded && func != stop && entry_incomplete(ent)
					? compare_checksum_degraded(ent, pers, chksum)
					: func == stop || compare_checksum(ent, pers, chksum);
		if (!verified) {
			exit_status++;
			continue;
		}
		long n = func == add ? array_to_create(ent[0]) : -1;
		int fd = func == add ? open_for_register(ent[0], &n) : open_or_die(ent[0]);
		if (func == add)
			exit_status += assemble(fd, ent[0], ent + 1, run, pers, true, n, degraded);
		else if (func == start ? do_mdstart(fd, ent[0], pers, ent + 1, nullptr, degraded)
				       : do_volhalt(fd, ent[0], ent + 1))
			exit_status++;
		close(fd);
	}
}

// volbind with an array device: registers the components of the command
// line or of the table entry, and with run starts the array. An array the
// md driver does not have yet is created only once the entry verified.
static int register_one(int run, int pers, char **operand, int operands, int degraded)
{
	const char *md = operand[0];
	long n = array_to_create(md);
	int fd = n < 0 ? open_for_register(md, &n) : -1;
	bool from_table = operands == 1;
	char *const *components = from_table ? verified_entry(md, &pers, run ? degraded : 0) + 1 : operand + 1;
	if (fd < 0)
		fd = open_for_register(md, &n);
	return assemble(fd, md, components, run, pers, from_table, n, run ? degraded : 0);
}

// Runs the command on the array device named by the first operand: the
// components and the personality from the command line or from the table.
// Returns the number of failures.
static int one_array(command func, int run, int pers, char **operand, int operands, int degraded)
{
	if (func == add)
		return register_one(run, pers, operand, operands, degraded);
	int fd = open_or_die(operand[0]);
	if (func == stop && operands == 1)
		return do_volhalt(fd, operand[0]);
	if (func == stop) {
		// volhalt with components takes them out of the array.
		int failed = 0;
		for (int i = 1; i < operands; i++)
			failed += take_member_out(fd, operand[0], operand[i]);
		return failed;
	}
	if (pers != NO_PERSONALITY)
		return do_mdstart(open_or_die(operand[0]), operand[0], pers, nullptr, nullptr, degraded);
	char **ent = verified_entry(operand[0], &pers, degraded);
	return do_mdstart(open_or_die(ent[0]), ent[0], pers, ent + 1, nullptr, degraded);
}

// Returns the command the invocation name selects by its part after the
// last slash, or noop.
static command command_named(const char *progname)
{
	const char *slash = strrchr(progname, '/');
	const char *name = slash != nullptr ? slash + 1 : progname;
	if (strcmp(name, "volbind") == 0)
		return add;
	if (strcmp(name, "volstart") == 0)
		return start;
	if (strcmp(name, "volhalt") == 0)
		return stop;
	return noop;
}

// Returns the personality code of a -p argument, by its first letter; a
// second -p or a letter it does not know ends the program.
static int personality_option(const char *arg, int pers)
{
	if (pers != NO_PERSONALITY)
		die("Cannot handle 2 -p options in a row\n");
	for (const personality &p : PERSONALITIES)
		if (arg[0] != '\0' && p.letters.find(arg[0]) != std::string_view::npos)
			return p.code;
	die("Unknown personality %s\n", arg);
}

int volbind_command(int argc, char *argv[], const char *table)
{
	reader_use_table(table);
	const char *progname = argc > 0 ? argv[0] : "";
	command func = command_named(progname);
	if (func == noop) {
		fprintf(stderr, "Unknown command %s\n", progname);
		usage(progname);
	}

	int all = 0, run = 0, pers = NO_PERSONALITY, degraded = 0, opt;
	uint8_t factor = 0, fault = 0;
	while ((opt = getopt(argc, argv, ":DVac:df:hip:rsv")) != -1) {
		switch (opt) {
		case 'D':
			degraded = DEGRADED_UNCLEAN;
			break;
		case 'V':
			print_line(stdout, "%s v" VOLBIND_VERSION " compiled for md diskweave-0.42\n", progname);
			break;
		case 'a':
			all = 1;
			break;
		case 'c':
			factor = static_cast<uint8_t>(s2f(optarg));
			break;
		case 'd':
			if (degraded == 0)
				degraded = DEGRADED;
			break;
		case 'f':
			fault = static_cast<uint8_t>(read_decimal(optarg));
			break;
		case 'p':
			pers = personality_option(optarg, pers);
			break;
		case 'r':
			run = 1;
			break;
		case 's':
			break;
		case ':':
			die("Missing parameter\n");
		default: // -h, -i, -v and every unknown letter
			usage(progname);
		}
	}
	pers |= factor | fault << 8;

	int operands = argc - optind;
	// volstart takes several array devices only from the table: with -p and
	// more than one it would start nothing and report success.
	if (!all && (operands == 0 || (func == start && operands > 1)))
		usage(progname);
	int exit_status =
		all ? every_entry(func, run, degraded) : one_array(func, run, pers, argv + optind, operands, degraded);
	exit_status += output_failed;
	return exit_status < MAX_EXIT_STATUS ? exit_status : MAX_EXIT_STATUS;
}
