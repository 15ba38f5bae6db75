// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart, volhalt: register components with an md array device,
// start it with a personality, stop it. The invocation name picks the
// command; the array comes from the command line or from the array table.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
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
// entry, or null. Returns 0, 1 when dev cannot be examined, 2 when the
// driver refuses it, 3 when the array runs with the entry's members already.
static int do_volbind(int fd, const char *md, const char *dev, int position, char *const *entry)
{
	struct stat st;

	save_errno = 0;
	if (stat(dev, &st) != 0) {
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
				      .members = entry});
	if (refused == RUNNING_AS_LISTED)
		return 3;
	if (refused < 0)
		report(dev);
	return refused ? 2 : 0;
}

// Starts the array dev on fd with the personality word pers; members are
// the components of its table entry, or null for an array from the
// command line.
static int do_mdstart(int fd, const char *dev, int pers, char *const *members)
{
	int refused = md_request(
		fd, {.request = START_MD, .arg = static_cast<uint32_t>(pers), .md = dev, .members = members});
	if (refused < 0)
		report(dev);
	return refused != 0;
}

// Stops the array dev on fd.
static int do_volhalt(int fd, const char *dev)
{
	int refused = md_request(fd, {.request = STOP_MD, .arg = 0, .md = dev});
	if (refused < 0)
		report(dev);
	return refused != 0;
}

// Ends the program after a usage error.
[[noreturn]] static void usage(const char *name)
{
	fprintf(stderr, "usage :\t%s [arivVpcf] [md-device] ...\n", name);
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

// Checks an entry's checksum field against its live components. Returns 1
// when the entry may be used: the checksum matches, or there is none.
static int compare_checksum(char *const *entry, int pers, const uint32_t *chk)
{
	switch (check_entry(entry, pers, chk)) {
	case CHECKSUM_MATCHES:
		return 1;
	case CHECKSUM_MISSING:
		fprintf(stderr, "Warning : no checksum field for %s\n", entry[0]);
		return 1;
	case CHECKSUM_DIFFERS:
		break;
	}
	fprintf(stderr, "Invalid checksum for %s\n", entry[0]);
	return 0;
}

// Looks md_dev up in the table and verifies its checksum; a device the table
// does not list or a wrong checksum ends the program.
static char **verified_entry(const char *md_dev, int *pers)
{
	uint32_t *chksum;
	char **ent = parser(md_dev, 0, pers, &chksum, stdout);
	if (ent == nullptr) {
		fprintf(stderr, "Unknown device %s\n", md_dev);
		exit(1);
	}
	if (!compare_checksum(ent, *pers, chksum))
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
static int assemble(int fd, const char *md, char *const *components, int run, int pers, bool from_table, long n)
{
	char *const *entry = from_table ? components : nullptr;
	int failed = 0, given = 0;
	for (; components[given] != nullptr; given++) {
		int result = do_volbind(fd, md, components[given], given, entry);
		if (result == 3)
			return 0;
		if (result != 0)
			failed++;
	}
	if (failed == given)
		remove_created_array(n);
	if (!run)
		return failed;
	if (failed) {
		fprintf(stderr, "%s: not started, a component was not registered\n", md);
		return failed + 1;
	}
	return do_mdstart(fd, md, pers, entry);
}

// Creates array n for the array device md of a register and opens it. An
// array device that cannot be had ends the program.
static int create_and_open(const char *md, long n)
{
	if (create_array(md, n) != 0)
		exit(1);
	return open_or_die(md);
}

// Applies the command to every entry of the table in table order. Returns
// the number of failed requests and of entries skipped for a wrong checksum.
static int every_entry(command func, int run)
{
	int exit_status = 0;
	for (int number = 1;; number++) {
		int pers;
		uint32_t *chksum;
		char **ent = parser(nullptr, number, &pers, &chksum, stdout);
		if (ent == nullptr)
			return exit_status;
		// A skipped entry counts: an array left unassembled is a failure.
		if (func != stop && !compare_checksum(ent, pers, chksum)) {
			exit_status++;
			continue;
		}
		long n = func == add ? array_to_create(ent[0]) : -1;
		int fd = n >= 0 ? create_and_open(ent[0], n) : open_or_die(ent[0]);
		if (func == add)
			exit_status += assemble(fd, ent[0], ent + 1, run, pers, true, n);
		else if (func == start ? do_mdstart(fd, ent[0], pers, ent + 1) : do_volhalt(fd, ent[0]))
			exit_status++;
		close(fd);
	}
}

// volbind with an array device: registers the components of the command
// line or of the table entry, and with run starts the array. An array the
// md driver does not have yet is created only once the entry verified.
static int register_one(int run, int pers, char **operand, int operands)
{
	const char *md = operand[0];
	long n = array_to_create(md);
	int fd = n < 0 ? open_or_die(md) : -1;
	bool from_table = operands == 1;
	char *const *components = from_table ? verified_entry(md, &pers) + 1 : operand + 1;
	if (n >= 0)
		fd = create_and_open(md, n);
	return assemble(fd, md, components, run, pers, from_table, n);
}

// Runs the command on the array device named by the first operand: the
// components and the personality from the command line or from the table.
// Returns the number of failures.
static int one_array(command func, int run, int pers, char **operand, int operands)
{
	if (func == add)
		return register_one(run, pers, operand, operands);
	int fd = open_or_die(operand[0]);
	if (func == stop)
		return do_volhalt(fd, operand[0]);
	if (pers != NO_PERSONALITY)
		return do_mdstart(open_or_die(operand[0]), operand[0], pers, nullptr);
	char **ent = verified_entry(operand[0], &pers);
	return do_mdstart(open_or_die(ent[0]), ent[0], pers, ent + 1);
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

int main(int argc, char *argv[])
{
	const char *progname = argc > 0 ? argv[0] : "";
	command func = command_named(progname);
	if (func == noop) {
		fprintf(stderr, "Unknown command %s\n", progname);
		usage(progname);
	}

	int all = 0, run = 0, pers = NO_PERSONALITY, opt;
	uint8_t factor = 0, fault = 0;
	while ((opt = getopt(argc, argv, ":Vac:f:hip:rsv")) != -1) {
		switch (opt) {
		case 'V':
			print_line(stdout, "%s v" VOLBIND_VERSION " compiled for md diskweave-0.42\n", progname);
			break;
		case 'a':
			all = 1;
			break;
		case 'c':
			factor = static_cast<uint8_t>(s2f(optarg));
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
	int exit_status = all ? every_entry(func, run) : one_array(func, run, pers, argv + optind, operands);
	exit_status += output_failed;
	return exit_status < MAX_EXIT_STATUS ? exit_status : MAX_EXIT_STATUS;
}
