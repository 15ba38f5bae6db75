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
#include <sys/sysmacros.h>
#include <unistd.h>

#include "volbind.h"

enum command { noop, add, start, stop };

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
		else
			exit_status += failures(func == start ? do_mdstart(fd, ent[0], pers, ent + 1, nullptr, degraded)
							      : do_volhalt(fd, ent[0], ent + 1));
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
		return failures(do_volhalt(fd, operand[0], nullptr));
	if (func == stop) {
		// volhalt with components takes them out of the array.
		int failed = 0;
		for (int i = 1; i < operands; i++)
			failed += failures(take_member_out(fd, operand[0], operand[i]));
		return failed;
	}
	if (pers != NO_PERSONALITY)
		return failures(do_mdstart(open_or_die(operand[0]), operand[0], pers, nullptr, nullptr, degraded));
	char **ent = verified_entry(operand[0], &pers, degraded);
	return failures(do_mdstart(open_or_die(ent[0]), ent[0], pers, ent + 1, nullptr, degraded));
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
