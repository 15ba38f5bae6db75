// SPDX-License-Identifier: GPL-2.0-or-later
// volbind, volstart, volhalt: register components with an md array device,
// start it with a personality, stop it. The invocation name picks the
// command; the array comes from the command line or from the array table.
// This front end reads both, verifies a table entry's checksum, builds one
// md_array per array and hands it to request.cpp; it alone ends the
// program, at a usage or fatal error.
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

// What the command line asks for.
struct options {
	command func = noop;
	bool all = false;      // -a
	bool run = false;      // -r
	bool degraded = false; // -d or -D
	bool unclean = false;  // -D
	int pers = NO_PERSONALITY;
};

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

bool entry_usable(const table_entry &e)
{
	if (e.rejected_chunk != nullptr)
		report_rejected_chunk(e.rejected_chunk);
	if (e.word == 0) {
		fprintf(stderr, "Unknown option %s\n", e.options);
		return false;
	}
	for (int i = 0; i < e.extra_count; i++)
		print_line("Too many elements, ignoring %s\n", e.extra[i]);
	return true;
}

mdtab table_or_die(const char *path)
{
	mdtab t;
	if (table_load(path, &t) != 0) {
		report_table_failure(path);
		exit(1);
	}
	return t;
}

// Reports what the checksum field of the entry for md says, where it is no
// match. Returns whether the entry may be used: the checksum matches, or
// there is none.
static bool accepted(checksum_verdict verdict, const char *md)
{
	switch (verdict) {
	case CHECKSUM_MATCHES:
		return true;
	case CHECKSUM_MISSING:
		fprintf(stderr, "Warning : no checksum field for %s\n", md);
		return true;
	case CHECKSUM_DIFFERS:
		break;
	}
	fprintf(stderr, "Invalid checksum for %s\n", md);
	return false;
}

// Checks an entry's checksum field against its live components, every one
// of them opened and sized even where there is no field; one that cannot
// be ends the program.
static bool checksum_accepted(const table_entry &e)
{
	unsigned long sizes[MAX_COMPONENTS];
	const char *culprit;
	if (component_sizes(e.vector, sizes, &culprit) != 0) {
		perror(culprit);
		exit(1);
	}
	return accepted(field_verdict(e, sized_checksum(e.vector, sizes, e.word)), e.vector[0]);
}

// Checks the checksum of an entry some of whose components are missing, for
// a degraded start: a missing component's size is taken from the record of
// the array's last start, or where it has none from a present component.
static bool degraded_checksum_accepted(const table_entry &e)
{
	unsigned long sizes[MAX_COMPONENTS] = {};
	bool missing[MAX_COMPONENTS] = {};
	unsigned long present_size = 0;
	int count = 0;
	for (; e.components[count] != nullptr; count++) {
		missing[count] = missing_component(e.components[count]);
		if (!missing[count] && component_sectors(e.components[count], &sizes[count]) != 0) {
			perror(e.components[count]);
			exit(1);
		}
		if (!missing[count] && present_size == 0)
			present_size = sizes[count];
	}
	array_record r{};
	// The array's node may not be there yet: /dev/mdN names array N.
	dev_t array = md_device_of(e.vector[0]);
	if (long n = named_array(e.vector[0]); array == 0 && n >= 0)
		array = makedev(9, static_cast<unsigned>(n));
	char name[16];
	array_name(array, name);
	if (array != 0 && record_read(name, &r, nullptr) != 0)
		r = array_record{};
	for (int i = 0; i < count; i++)
		if (missing[i])
			sizes[i] = i < r.slots && r.sectors[i] != 0 ? r.sectors[i] : present_size;
	return accepted(field_verdict(e, sized_checksum(e.vector, sizes, e.word)), e.vector[0]);
}

// Whether the entry may be used to register or start its array: its
// checksum verified, for a degraded start with the sizes of missing
// components as the record knows them.
static bool verified(const table_entry &e, bool degraded)
{
	for (int i = 0; degraded && e.components[i] != nullptr; i++)
		if (missing_component(e.components[i]))
			return degraded_checksum_accepted(e);
	return checksum_accepted(e);
}

// Looks md up in the table and verifies its entry; a device the table does
// not list, an entry that cannot be used or a wrong checksum ends the
// program.
static void verified_entry(const char *table, const char *md, bool degraded, table_entry *e)
{
	mdtab t = table_or_die(table);
	if (!table_find(t, md, e)) {
		fprintf(stderr, "Unknown device %s\n", md);
		exit(1);
	}
	if (!entry_usable(*e) || !verified(*e, degraded))
		exit(1);
}

// The array of a table entry, with the command line's options.
static md_array listed_array(const table_entry &e, const options &o, const char *table)
{
	md_array a;
	a.path = e.vector[0];
	a.components = e.components;
	a.source = COMPONENTS_LISTED;
	a.word = e.word;
	a.degraded = o.degraded;
	a.unclean = o.unclean;
	a.table = table;
	return a;
}

// Applies the command to every entry of the table in table order; an entry
// that cannot be used ends the program there. Returns the number of
// failures; an entry skipped for a wrong checksum counts, since its array
// is left unassembled.
static int every_entry(const options &o, const char *table)
{
	mdtab t = table_or_die(table);
	int exit_status = 0;
	table_cursor at;
	table_entry e;
	while (table_next(t, at, &e)) {
		if (!entry_usable(e))
			exit(1);
		if (o.func != stop && !verified(e, o.degraded)) {
			exit_status++;
			continue;
		}
		md_array a = listed_array(e, o, table);
		if (o.func == add)
			a.create = array_to_create(a.path);
		if (array_open(a, o.func == add) != 0)
			exit(1);
		exit_status += o.func == add     ? array_register(a, o.run)
			       : o.func == start ? array_start(a)
						 : array_stop(a);
		array_close(a);
	}
	return exit_status;
}

// volbind with an array device: registers the components of the command
// line or of the table entry, and with -r starts the array. An array the md
// driver does not have yet is created only once the entry verified.
static int register_one(const options &o, char **operand, int operands, const char *table)
{
	md_array a;
	a.path = operand[0];
	a.word = o.pers;
	a.degraded = o.run && o.degraded;
	a.unclean = o.run && o.unclean;
	a.table = table;
	a.create = array_to_create(a.path);
	if (a.create < 0 && array_open(a, true) != 0)
		exit(1);
	table_entry e;
	if (operands == 1) {
		verified_entry(table, a.path, a.degraded, &e);
		a.components = e.components;
		a.source = COMPONENTS_LISTED;
		a.word = e.word;
	} else {
		a.components = operand + 1;
	}
	if (array_open(a, true) != 0)
		exit(1);
	return array_register(a, o.run);
}

// Runs the command on the array device named by the first operand: the
// components and the personality from the command line or from the table.
// Returns the number of failures.
static int one_array(const options &o, char **operand, int operands, const char *table)
{
	if (o.func == add)
		return register_one(o, operand, operands, table);
	md_array a;
	a.path = operand[0];
	a.word = o.pers;
	a.degraded = o.degraded;
	a.unclean = o.unclean;
	a.table = table;
	if (array_open(a, false) != 0)
		exit(1);
	if (o.func == stop && operands == 1)
		return array_stop(a);
	if (o.func == stop) {
		// volhalt with components takes them out of the array.
		int failed = 0;
		for (int i = 1; i < operands; i++)
			failed += array_take_out(a, operand[i]);
		return failed;
	}
	if (o.pers != NO_PERSONALITY)
		return array_start(a);
	table_entry e;
	verified_entry(table, a.path, o.degraded, &e);
	a.components = e.components;
	a.source = COMPONENTS_LISTED;
	a.word = e.word;
	return array_start(a);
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
	const char *progname = argc > 0 ? argv[0] : "";
	options o;
	o.func = command_named(progname);
	if (o.func == noop) {
		fprintf(stderr, "Unknown command %s\n", progname);
		usage(progname);
	}

	int opt;
	uint8_t factor = 0, fault = 0;
	while ((opt = getopt(argc, argv, ":DVac:df:hip:rsv")) != -1) {
		switch (opt) {
		case 'D':
			o.degraded = o.unclean = true;
			break;
		case 'V':
			print_line("%s v" VOLBIND_VERSION " compiled for md diskweave-0.42\n", progname);
			break;
		case 'a':
			o.all = true;
			break;
		case 'c':
			factor = static_cast<uint8_t>(s2f(optarg));
			break;
		case 'd':
			o.degraded = true;
			break;
		case 'f':
			fault = static_cast<uint8_t>(read_decimal(optarg));
			break;
		case 'p':
			o.pers = personality_option(optarg, o.pers);
			break;
		case 'r':
			o.run = true;
			break;
		case 's':
			break;
		case ':':
			die("Missing parameter\n");
		default: // -h, -i, -v and every unknown letter
			usage(progname);
		}
	}
	o.pers |= factor | fault << 8;

	int operands = argc - optind;
	// volstart takes several array devices only from the table: with -p and
	// more than one it would start nothing and report success.
	if (!o.all && (operands == 0 || (o.func == start && operands > 1)))
		usage(progname);
	int exit_status = o.all ? every_entry(o, table) : one_array(o, argv + optind, operands, table);
	exit_status += output_failed;
	return exit_status < MAX_EXIT_STATUS ? exit_status : MAX_EXIT_STATUS;
}
