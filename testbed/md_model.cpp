// SPDX-License-Identifier: GPL-2.0-or-later
// The model of the md driver and its devices, in place of src/kernel.cpp:
// every function of that file, answered from the model (md_model.h).
#include "md_model.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "volbind.h"

namespace model {

namespace {

// Answers the tool's device and md calls from one Driver record in shared memory, so that forked
// processes see the same arrays, nodes and call record. Opens hand out real descriptors on
// ordinary files, and later calls find the device again by the file's inode; a call then finds its
// array by device number, notes itself in the record, and either fails by injection or changes the
// array by its rules. Tests set up arrays and devices first. FD_BASE keeps the numbers fd_of makes
// up apart from low real descriptors: md3 is 103.
constexpr int FD_BASE = 100;
// The part of a path that names a node of the model's own.
constexpr char MODEL_DEV[] = "/dev/";

// An anonymous shared mapping starts zero-filled and stays common to parent and children after a
// fork, so what a child does to the model shows in the parent. The record therefore holds plain
// arrays, not pointers into one process's heap.
Driver *shared = [] {
	void *memory = mmap(nullptr, sizeof(Driver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED)
		throw std::runtime_error("mmap failed");
	return static_cast<Driver *>(memory);
}();

// The process that made the model's directory, the only one to remove it.
pid_t root_owner;

// Runs at exit. A forked child inherits the handler, so without the pid check the first child to
// exit would remove the files its parent still uses. Errors are dropped, since throwing at exit
// would end the process.
void remove_root()
{
	if (getpid() == root_owner && shared->root[0] != '\0') {
		std::error_code ignored;
		std::filesystem::remove_all(shared->root, ignored);
	}
}

void append(const std::string &line)
{
	Driver &d = *shared;
	// used is at most the size less one, so snprintf has room for the terminator at least; a line
	// that does not fit is cut off, and a full record takes no more.
	size_t used = strlen(d.record);
	snprintf(d.record + used, sizeof d.record - used, "%s\n", line.c_str());
}

// Adds a line to the record and answers whether the call fails by
// injection, with errno set.
bool note(const std::string &call)
{
	Driver &d = *shared;
	append(call);
	// The whole line must match, for example "RUN_ARRAY md0". The injection is not used up here:
	// the same call fails each time until fail_call changes. The line is in the record even when
	// the call fails.
	if (d.fail_call[0] != '\0' && call == d.fail_call) {
		errno = d.fail_errno;
		return true;
	}
	return false;
}

// Records a call that the model refuses with err.
int refuse(int err)
{
	Driver &d = *shared;
	size_t used = strlen(d.record);
	// The errno's name goes on the line just noted: the final newline is overwritten, so
	// "RUN_ARRAY md0" becomes "RUN_ARRAY md0 EINVAL". The caller must therefore have noted its
	// call, with nothing else appended since. The 32 bytes leave room for the name.
	if (used > 0 && used < sizeof d.record - 32) {
		d.record[used - 1] = '\0';
		snprintf(d.record + used - 1, sizeof d.record - used + 1, " %s\n", strerrorname_np(err));
	}
	errno = err;
	return -1;
}

bool model_path(const char *path)
{
	return strncmp(path, MODEL_DEV, sizeof MODEL_DEV - 1) == 0;
}

// Entries with dev 0 are free, and their stale paths must not match. The path is compared as text,
// so another spelling of the same node is not found.
Device *device_at(const char *path)
{
	for (Device &d : shared->devices)
		if (d.dev != 0 && strcmp(d.path, path) == 0)
			return &d;
	return nullptr;
}

// A path of the test's that is a symbolic link to a node of the model's
// /dev leads there, as the kernel would follow it: the node's path; any
// other path is itself, and a link to /dev/stdin, say, leads to the real
// one. Leaves errno as it was.
std::string followed(const char *path)
{
	int saved_errno = errno;
	std::string p = path;
	// Follows one link at a time and stops at the first path under /dev/, before the host's own
	// /dev is consulted. The bound of 40 ends a cycle of links.
	for (int links = 0; links < 40 && !model_path(p.c_str()); links++) {
		struct stat st;
		char target[4096];
		if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			break;
		ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
		if (n < 0)
			break;
		// readlink writes no terminator; the buffer was offered one byte short to leave room for
		// it.
		target[n] = '\0';
		size_t slash = p.rfind('/');
		// A relative target counts from the link's own directory: /tmp/a/link pointing to disk
		// gives /tmp/a/disk.
		p = target[0] == '/' || slash == std::string::npos ? std::string(target)
								   : p.substr(0, slash + 1) + target;
	}
	errno = saved_errno;
	// Only a path that was changed by a link and names a known node is replaced; otherwise the
	// caller goes on with the path as given.
	return p != path && model_path(p.c_str()) && device_at(p.c_str()) != nullptr ? p : std::string(path);
}

// Inode and filesystem together identify the file, so any descriptor on it is recognised, also a
// duplicated or inherited one, whatever path it was opened by.
Device *device_of_file(const struct stat &st)
{
	for (Device &d : shared->devices)
		if (d.dev != 0 && d.file_ino == st.st_ino && d.file_dev == st.st_dev)
			return &d;
	return nullptr;
}

// The device of a descriptor; leaves errno as it was, as a lookup in the
// kernel's own tables would.
Device *device_of_fd(int fd)
{
	int saved_errno = errno;
	struct stat st;
	Device *d = fstat(fd, &st) == 0 ? device_of_file(st) : nullptr;
	errno = saved_errno;
	return d;
}

// The entry returned still counts as free until its dev is set, so the caller must set dev before
// another device is asked for.
Device &free_device()
{
	for (Device &d : shared->devices)
		if (d.dev == 0) {
			d = Device{};
			return d;
		}
	throw std::runtime_error("too many devices in the model");
}

// Makes the model's directory of backing files where it has none, removed
// when the process that made it ends.
void ensure_root()
{
	struct stat st;
	// The name alone is not enough: the directory may be gone by now, and a new one is then made.
	if (shared->root[0] != '\0' && stat(shared->root, &st) == 0)
		return;
	snprintf(shared->root, sizeof shared->root, "%s", testbed::make_temp_dir("voltest-model").c_str());
	// One registration per process is enough. A forked child inherits both the handler and a
	// non-zero root_owner, so it does not register again.
	if (root_owner == 0)
		atexit(remove_root);
	root_owner = getpid();
}

// Gives a device the file it opens: the test's file at its path, made
// where missing, or a backing file of the model for a node of its /dev.
void give_file(Device &d, const std::string &path, size_t index)
{
	if (model_path(path.c_str()))
		ensure_root();
	snprintf(d.path, sizeof d.path, "%s", path.c_str());
	std::string file =
		model_path(path.c_str()) ? std::string(shared->root) + "/node" + std::to_string(index) : path;
	// The descriptor is needed only to create the file and learn its inode; the identity stays
	// valid after the close as long as the file exists.
	int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		throw testbed::failure(file);
	close(fd);
	d.file_dev = st.st_dev;
	d.file_ino = st.st_ino;
}

// The entry's index in the table names its backing file, node0, node1 and so on, and device_open
// derives the same name from the index. dev is set last, so an entry whose file could not be made
// remains free.
Device &new_device(const std::string &path, dev_t dev)
{
	Device &d = free_device();
	give_file(d, path, static_cast<size_t>(&d - shared->devices));
	d.dev = dev;
	return d;
}

Array *array_of_dev(dev_t dev)
{
	for (Array &a : shared->arrays)
		if (a.dev != 0 && a.dev == dev)
			return &a;
	return nullptr;
}

// The array a descriptor is open on: a node of it, or fd_of's number.
Array *array_of_fd(int fd)
{
	// A real descriptor on a model device decides the matter, even when that device is no array
	// and the answer is null. Only other numbers are read as fd_of's: 103 is the array with minor
	// 3.
	if (Device *d = device_of_fd(fd))
		return array_of_dev(d->dev);
	for (Array &a : shared->arrays)
		if (a.dev != 0 && static_cast<int>(minor(a.dev)) + FD_BASE == fd)
			return &a;
	return nullptr;
}

// Whether a descriptor is open on a legacy array's node.
bool legacy_node(int fd)
{
	Device *d = device_of_fd(fd);
	return d != nullptr && d->legacy;
}

// Whether the array dev is served by the legacy driver, which has no sysfs:
// a node of it is a legacy one.
bool served_legacy(dev_t dev)
{
	for (const Device &d : shared->devices)
		if (d.dev == dev && dev != 0 && d.legacy)
			return true;
	return false;
}

// The array dev as sysfs shows it: none for a legacy one.
Array *sysfs_array(dev_t dev)
{
	return served_legacy(dev) ? nullptr : array_of_dev(dev);
}

std::string name(const Array &a)
{
	return "md" + std::to_string(minor(a.dev));
}

std::string device_name(dev_t dev)
{
	return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

int member_count(const Array &a)
{
	int n = 0;
	for (const Member &m : a.members)
		n += m.dev != 0;
	return n;
}

// Keeps only the device number, so the array stays in the table but loses its members, its level,
// its created mark and its pending failures. The text attributes get the values an unconfigured
// array shows.
void clear(Array &a)
{
	dev_t dev = a.dev;
	a = Array{};
	a.dev = dev;
	strcpy(a.chunk_size, "0");
	strcpy(a.layout, "0");
	strcpy(a.resync_start, "0");
	strcpy(a.sync_action, "idle");
}

// The kernel's name of a device: the last part of its path.
std::string kernel_name(dev_t dev)
{
	// With several nodes for one device number the first in the table gives the name. A device
	// without a node is named by its numbers, such as 8:1.
	for (const Device &d : driver().devices)
		if (d.dev == dev && d.dev != 0) {
			const char *slash = strrchr(d.path, '/');
			return slash != nullptr ? slash + 1 : d.path;
		}
	return device_name(dev);
}

// The member of a whose directory is dev-NAME, or null.
Member *member_named(Array &a, const std::string &name)
{
	for (Member &m : a.members)
		if (m.dev != 0 && kernel_name(m.dev) == name)
			return &m;
	return nullptr;
}

// The slots of a running array that no member in sync fills.
int empty_slots(const Array &a)
{
	// A spare that a recovery has put into a slot still leaves it empty until finish_sync marks it
	// in_sync. With two slots, one member in sync and one recovering, the answer is 2 - 1 = 1.
	int filled = 0;
	for (const Member &m : a.members)
		filled += m.dev != 0 && m.raid_disk >= 0 && strcmp(m.state, "in_sync") == 0;
	return a.raid_disks - filled;
}

// Reads an attribute of a member directory, dev-NAME/FILE.
int read_member(Array &a, const std::string &attribute, char *text, size_t size)
{
	// For dev-sda/state the slash is at 8, so the name is the 4 characters from position 4, sda,
	// and the file is state. Without a slash the whole rest is the name, and the file matches
	// nothing, which ends in ENOENT.
	size_t slash = attribute.find('/');
	Member *m = member_named(a, attribute.substr(4, slash - 4));
	if (m == nullptr)
		return errno = ENOENT, -1;
	std::string file = attribute.substr(slash + 1);
	if (file == "state")
		snprintf(text, size, "%s\n", m->state);
	else if (file == "slot")
		snprintf(text, size, "%s\n", m->raid_disk >= 0 ? std::to_string(m->raid_disk).c_str() : "none");
	else if (file == "block/dev")
		snprintf(text, size, "%s\n", device_name(m->dev).c_str());
	else
		return errno = ENOENT, -1;
	return 0;
}

// Writes an attribute of a member directory, as the kernel takes it.
int write_member(Array &a, const std::string &attribute, const std::string &value)
{
	size_t slash = attribute.find('/');
	Member *m = member_named(a, attribute.substr(4, slash - 4));
	if (m == nullptr)
		return errno = ENOENT, -1;
	std::string file = attribute.substr(slash + 1);
	// A slot can be emptied only before the array runs; any other write to slot falls through to
	// EINVAL.
	if (file == "slot" && value == "none" && !a.running) {
		m->raid_disk = -1;
		return 0;
	}
	if (file == "state" && value == "faulty" && a.running) {
		// The last member in sync of a mirror is never failed.
		int in_sync = 0;
		for (const Member &other : a.members)
			in_sync += other.dev != 0 && strcmp(other.state, "in_sync") == 0;
		// With two members in sync the first may be failed; the count is then 1 and failing the
		// other gives EBUSY. A spare may be failed at any time, since it holds no data the mirror
		// depends on.
		if (strcmp(a.level, "raid1") == 0 && in_sync <= 1 && strcmp(m->state, "in_sync") == 0)
			return refuse(EBUSY);
		snprintf(m->state, sizeof m->state, "faulty");
		m->raid_disk = -1;
		return 0;
	}
	// Removal needs a member without a slot, so one in sync must be made faulty first, which takes
	// its slot away. Clearing the entry frees it for another device.
	if (file == "state" && value == "remove") {
		if (m->raid_disk >= 0)
			return refuse(EBUSY);
		*m = Member{};
		return 0;
	}
	return refuse(EINVAL);
}

// Adds the device "MAJOR:MINOR" to a running array as a spare.
int new_dev(Array &a, const std::string &value)
{
	unsigned major_number, minor_number;
	if (sscanf(value.c_str(), "%u:%u", &major_number, &minor_number) != 2)
		return refuse(EINVAL);
	dev_t dev = makedev(major_number, minor_number);
	// A device belongs to at most one array, so the members of every array are searched, this one
	// included.
	for (const Array &other : driver().arrays)
		for (const Member &m : other.members)
			if (m.dev == dev)
				return refuse(EBUSY);
	// The number is one above the highest in use: members 0 and 2 give 3, and the gap at 1 is not
	// filled. It can so never equal that of a present member.
	int number = 0;
	for (const Member &m : a.members)
		if (m.dev != 0 && m.number >= number)
			number = m.number + 1;
	for (Member &m : a.members)
		if (m.dev == 0) {
			m = {number, -1, dev, "spare"};
			return 0;
		}
	return refuse(ENOSPC);
}

// Writes md/sync_action: a recovery puts each spare into an empty slot.
int sync_action(Array &a, const std::string &value)
{
	// Only one action runs at a time. It lasts until the test calls finish_sync, as nothing in the
	// model advances by itself.
	if (!a.running || strcmp(a.sync_action, "idle") != 0)
		return refuse(EBUSY);
	if (value == "recover") {
		for (Member &m : a.members) {
			if (m.dev == 0 || strcmp(m.state, "spare") != 0 || m.raid_disk >= 0)
				continue;
			// Takes the lowest slot no member holds: with slot 0 taken of two, the spare gets 1.
			// With no slot left it stays at -1. Spares placed earlier in this loop count as
			// holders, so two never share a slot.
			for (int slot = 0; slot < a.raid_disks && m.raid_disk < 0; slot++) {
				bool used = false;
				for (const Member &other : a.members)
					used |= other.dev != 0 && other.raid_disk == slot;
				if (!used)
					m.raid_disk = slot;
			}
		}
	} else if (value != "check" && value != "repair") {
		return refuse(EINVAL);
	}
	snprintf(a.sync_action, sizeof a.sync_action, "%s", value.c_str());
	return 0;
}

// Returns the array's own buffer, which md_read_attribute prints and md_write_attribute
// overwrites. Null means the attribute is not one of these plain texts.
char *attribute(Array &a, const char *name)
{
	if (strcmp(name, "level") == 0)
		return a.level;
	if (strcmp(name, "chunk_size") == 0)
		return a.chunk_size;
	if (strcmp(name, "layout") == 0)
		return a.layout;
	if (strcmp(name, "resync_start") == 0)
		return a.resync_start;
	return nullptr;
}

bool has_personality(const char *level)
{
	const personality *known = nullptr;
	for (const personality &p : PERSONALITIES)
		if (strcmp(p.level, level) == 0)
			known = &p;
	// The upper half of the code is the personality's number and selects its bit in the mask: a
	// code of 0x30000 tests bit 3. A level missing from the table counts as not supported.
	return known != nullptr && (driver().personalities & 1u << (known->code >> 16)) != 0;
}

int run(Array &a)
{
	// The order of the checks decides which errno the record shows: a running array answers EBUSY,
	// and the level is looked at only after that.
	if (!a.set_up || member_count(a) == 0)
		return refuse(EINVAL);
	if (a.running)
		return refuse(EBUSY);
	if (!has_personality(a.level))
		return refuse(EINVAL);
	a.running = true;
	return 0;
}

// A device the legacy driver can register: a component that is there.
bool component_exists(dev_t dev)
{
	// With host_components the host's sysfs decides, so real block devices such as loop devices
	// can be registered. Otherwise only the model's own table counts, without legacy nodes, absent
	// devices and arrays.
	if (shared->host_components) {
		struct stat st;
		std::string path = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
		return stat(path.c_str(), &st) == 0;
	}
	for (const Device &d : shared->devices)
		if (d.dev == dev && dev != 0 && !d.legacy && !d.absent && major(dev) != ARRAY_MAJOR)
			return true;
	return false;
}

// The legacy requests, by the rules of the stand-in's driver: a register
// appends the component, a start runs the array with its word, a stop
// clears it. Each returns 0 or an errno.
int legacy_register(Array &a, dev_t dev)
{
	if (a.running)
		return EBUSY;
	for (const Array &other : shared->arrays)
		for (const Member &m : other.members)
			if (m.dev != 0 && m.dev == dev)
				return EBUSY;
	if (!component_exists(dev))
		return ENXIO;
	// Registration only appends, so the count is also the next number and slot: the third
	// component gets number 2 and slot 2, and raid_disks becomes 3.
	int count = member_count(a);
	if (count == SLOTS)
		return ENOSPC;
	for (Member &m : a.members)
		if (m.dev == 0) {
			m = {count, count, dev, "in_sync"};
			break;
		}
	a.set_up = true;
	a.raid_disks = count + 1;
	return 0;
}

int legacy_start(Array &a, uint32_t word)
{
	if (a.running)
		return EBUSY;
	if (member_count(a) == 0)
		return EINVAL;
	// The word is checked before anything is stored, so a refused start leaves the array stopped
	// with its components and can be tried again.
	const personality *p = personality_of_word(static_cast<int>(word));
	if (p == nullptr)
		return EINVAL;
	a.running = true;
	a.word = word;
	snprintf(a.level, sizeof a.level, "%s", p->level);
	return 0;
}

int legacy_stop(Array &a)
{
	// An array with components that never ran can be stopped too, which releases them; only one
	// with neither has nothing to stop.
	if (!a.running && member_count(a) == 0)
		return ENXIO;
	clear(a);
	return 0;
}

// Indexed by the request's distance from REGISTER_DEV and by Legacy alike, so the order here must
// match both. The same words serve the record and the lines control() reads.
const char *const LEGACY_WORDS[LEGACY_KINDS] = {"register", "start", "stop"};

// One request on an array as the driver receives it: for a legacy one an
// injected failure, or its rules where the driver answers such requests,
// else ENOTTY; and the record's line. The request reads the argument's low
// 32 bits, as the driver's int and dev_t arguments do; the record keeps all
// of it. Returns 0 or the errno.
int legacy_answer(Array &a, unsigned long request, unsigned long arg)
{
	int err = ENOTTY;
	char code[24];
	snprintf(code, sizeof code, "0x%04lx", request);
	std::string word = code;
	if (request >= REGISTER_DEV && request <= STOP_MD) {
		int kind = static_cast<int>(request - REGISTER_DEV);
		word = LEGACY_WORDS[kind];
		// An injected failure is used up by one request. It comes before answers_legacy, so it
		// also shows where the driver otherwise answers ENOTTY.
		if (a.pending[kind] != 0) {
			err = a.pending[kind];
			a.pending[kind] = 0;
		} else if (shared->answers_legacy) {
			// An argument of 0x100000901 is taken as 0x901, device 9:1, while the record below
			// keeps the full value.
			uint32_t value = static_cast<uint32_t>(arg);
			err = kind == LEGACY_REGISTER ? legacy_register(a, value)
			      : kind == LEGACY_START  ? legacy_start(a, value)
						      : legacy_stop(a);
		}
	}
	append(name(a) + " " + word + " " + testbed::hex(arg) + " " + (err == 0 ? "ok" : errno_name(err)));
	return err;
}

int legacy(Array &a, unsigned long request, unsigned long arg)
{
	int err = legacy_answer(a, request, arg);
	errno = err;
	return err == 0 ? 0 : -1;
}

// Takes an array new_array made away, with the node that appeared for it.
void remove_created(Array &a)
{
	for (Device &d : shared->devices)
		if (d.dev == a.dev && !d.legacy && strcmp(d.path, ("/dev/" + name(a)).c_str()) == 0)
			d = Device{};
	// Cleared after the loop, which still needs the number and name. Nodes at other paths stay,
	// and opening them then gives ENXIO.
	a = Array{};
}

} // namespace

Driver &driver()
{
	return *shared;
}

void reset()
{
	// The directory's name outlives the reset, so the next test reuses it and the exit handler can
	// still find it to remove.
	char root[sizeof shared->root];
	snprintf(root, sizeof root, "%s", shared->root);
	*shared = Driver{};
	shared->personalities = ~0u;
	snprintf(shared->root, sizeof shared->root, "%s", root);
}

// Does not look for an array with the same minor. Callers do so first, because lookups return the
// first match and would never reach a second one.
Array &add_array(unsigned minor)
{
	for (Array &a : shared->arrays)
		if (a.dev == 0) {
			a.dev = makedev(ARRAY_MAJOR, minor);
			clear(a);
			return a;
		}
	throw std::runtime_error("too many arrays in the model");
}

dev_t add_device(const std::string &path, unsigned minor, unsigned long long sectors, unsigned major)
{
	Device &d = new_device(path, makedev(major, minor));
	d.sectors = sectors;
	return d.dev;
}

// A further node for a known device takes over its size. A number that no device has makes an
// absent one: the node exists and can be examined, but opening it gives ENXIO.
void add_block_node(const std::string &path, dev_t dev)
{
	const Device *known = nullptr;
	for (const Device &d : shared->devices)
		if (d.dev == dev && dev != 0 && !d.legacy)
			known = &d;
	unsigned long long sectors = known != nullptr ? known->sectors : 0;
	Device &d = new_device(path, dev);
	d.sectors = sectors;
	d.absent = known == nullptr;
}

void add_legacy_array(const std::string &path, unsigned minor)
{
	Array *a = array_of_dev(makedev(ARRAY_MAJOR, minor));
	new_device(path, (a != nullptr ? *a : add_array(minor)).dev).legacy = true;
}

// The entry and its node stay, so the path still opens and shows as a block device, now with 0
// sectors. Unknown paths are ignored.
void detach(const std::string &path)
{
	struct stat st;
	const std::string node = followed(path.c_str());
	Device *d = model_path(node.c_str())       ? device_at(node.c_str())
		    : stat(node.c_str(), &st) == 0 ? device_of_file(st)
						   : nullptr;
	if (d != nullptr)
		d->sectors = 0;
}

int fd_of(unsigned minor)
{
	return static_cast<int>(minor) + FD_BASE;
}

// The disk itself fails here, so unlike a write of faulty this also takes the last member in sync
// of a mirror.
void fail_member(Array &a, dev_t dev)
{
	for (Member &m : a.members)
		if (m.dev == dev) {
			snprintf(m.state, sizeof m.state, "faulty");
			m.raid_disk = -1;
		}
}

void finish_sync(Array &a, int mismatches)
{
	// Only spares that the recovery gave a slot become in_sync. A check stores its mismatches; a
	// repair leaves the earlier count as it was.
	if (strcmp(a.sync_action, "recover") == 0)
		for (Member &m : a.members)
			if (m.dev != 0 && m.raid_disk >= 0 && strcmp(m.state, "spare") == 0)
				snprintf(m.state, sizeof m.state, "in_sync");
	if (strcmp(a.sync_action, "check") == 0)
		a.mismatch_cnt = mismatches;
	snprintf(a.sync_action, sizeof a.sync_action, "idle");
}

Array &running_array(unsigned minor, const char *level, const std::initializer_list<dev_t> &devs)
{
	Array *found = array_of_dev(makedev(ARRAY_MAJOR, minor));
	Array &a = found != nullptr ? *found : add_array(minor);
	clear(a);
	a.set_up = a.running = true;
	snprintf(a.level, sizeof a.level, "%s", level);
	a.raid_disks = static_cast<int>(devs.size());
	int slot = 0;
	for (dev_t dev : devs) {
		// A 0 in the list leaves its slot empty: {dev, 0} makes an array of two slots with one
		// member, which reads as degraded by 1.
		if (dev != 0)
			a.members[slot] = {slot, slot, dev, "in_sync"};
		slot++;
	}
	if (strcmp(level, "raid1") == 0)
		snprintf(a.resync_start, sizeof a.resync_start, "none");
	return a;
}

void add_node(const std::string &path, const Array &a)
{
	new_device(path, a.dev);
}

void fail_next(unsigned minor, Legacy kind, int err)
{
	Array *a = array_of_dev(makedev(ARRAY_MAJOR, minor));
	if (a == nullptr)
		throw std::runtime_error("no array md" + std::to_string(minor) + " in the model");
	// Replaces a failure of the same kind that is still pending; stopping or clearing the array
	// drops it.
	a->pending[kind] = err;
}

bool legacy_kind(const std::string &word, Legacy *kind)
{
	for (int k = 0; k < LEGACY_KINDS; k++)
		if (word == LEGACY_WORDS[k]) {
			*kind = static_cast<Legacy>(k);
			return true;
		}
	return false;
}

std::string errno_name(int err)
{
	if (const char *name = strerrorname_np(err))
		return name;
	return std::to_string(err);
}

// Hands the errno back as the return value, for a caller that passes it on, where legacy() turns
// it into -1 and errno.
int receive(unsigned minor, unsigned long request, unsigned long arg)
{
	Array *a = array_of_dev(makedev(ARRAY_MAJOR, minor));
	if (a == nullptr)
		throw std::runtime_error("no array md" + std::to_string(minor) + " in the model");
	return legacy_answer(*a, request, arg);
}

std::string legacy_state()
{
	std::string out;
	// Goes by minor, not by table position, so the text does not depend on the order in which
	// arrays were added. Idle arrays without components are left out; one with a single component
	// reads "md1 stopped 8:1".
	for (unsigned n = 0; n < STAND_ARRAYS; n++) {
		const Array *a = array_of_dev(makedev(ARRAY_MAJOR, n));
		if (a == nullptr || (!a->running && member_count(*a) == 0))
			continue;
		out += name(*a);
		if (a->running) {
			out += " running ";
			out += testbed::hex(a->word);
		} else {
			out += " stopped";
		}
		for (const Member &m : a->members)
			if (m.dev != 0) {
				out += ' ';
				out += device_name(m.dev);
			}
		out += "\n";
	}
	return out;
}

std::optional<int> errno_from_text(std::string_view text)
{
	std::optional<int> err;
	int value = 0;
	const char *end = text.data() + text.size();
	auto [ptr, ec] = std::from_chars(text.data(), end, value);
	// A number must fill the whole text, so "5" is taken and "5x" is not; an overflow fails as
	// well. Names are tried only when no number was found.
	if (!text.empty() && ec == std::errc{} && ptr == end)
		err = value;
	for (int e = 1; !err && e <= MAX_ERRNO; e++) {
		const char *name = strerrorname_np(e);
		if (name != nullptr && text == name)
			err = e;
	}
	// The range check applies to numbers, as 0 would mean success and a negative value is no
	// errno. ENOSYS is refused in either spelling.
	if (!err || *err < 1 || *err > MAX_ERRNO || *err == ENOSYS)
		return std::nullopt;
	return err;
}

namespace {

// The views point into the caller's text and are valid only as long as it is. A carriage return
// counts as a space, so lines ending in CRLF read alike.
std::vector<std::string_view> words(std::string_view line)
{
	std::vector<std::string_view> out;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
			i++;
		size_t j = i;
		while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
			j++;
		if (j > i)
			out.push_back(line.substr(i, j - i));
		i = j;
	}
	return out;
}

} // namespace

int control(std::string_view text, std::optional<unsigned long> *vanish)
{
	struct Fail {
		unsigned array;
		Legacy kind;
		int err;
	};
	std::vector<Fail> fails;
	std::optional<unsigned long> after;
	// Everything is read first, so that a bad line leaves nothing half done.
	for (size_t start = 0; start <= text.size();) {
		size_t end = text.find('\n', start);
		if (end == std::string_view::npos)
			end = text.size();
		const std::vector<std::string_view> w = words(text.substr(start, end - start));
		start = end + 1;
		if (w.empty())
			continue;
		Legacy kind;
		std::optional<int> err;
		// Takes lines such as "fail md0 start EIO", with a single digit below STAND_ARRAYS. The
		// assignment comes last in the condition, so err is set only when the other words fit.
		if (w[0] == "fail" && w.size() == 4 && w[1].size() == 3 && w[1].substr(0, 2) == "md" &&
		    w[1][2] >= '0' && w[1][2] < static_cast<char>('0' + STAND_ARRAYS) &&
		    legacy_kind(std::string(w[2]), &kind) && (err = errno_from_text(w[3]))) {
			fails.push_back({static_cast<unsigned>(w[1][2] - '0'), kind, *err});
		} else if (w[0] == "vanish" && w.size() == 2) {
			unsigned long count = 0;
			const char *last = w[1].data() + w[1].size();
			auto [ptr, ec] = std::from_chars(w[1].data(), last, count);
			if (ec != std::errc{} || ptr != last)
				return EINVAL;
			// Of several vanish lines the last counts.
			after = count;
		} else {
			return EINVAL;
		}
	}
	// Reached only when every line was good. The arrays named must be in the model, or fail_next
	// throws.
	for (const Fail &f : fails)
		fail_next(f.array, f.kind, f.err);
	// Without a vanish line the caller's value stays as it was.
	if (after)
		*vanish = after;
	return 0;
}

} // namespace model

using namespace model;

// ---------------------------------------------------------------------------
// Devices and their nodes.

int device_open(const char *given)
{
	const std::string node = followed(given);
	const char *path = node.c_str();
	if (!model_path(path)) {
		int fd = open(path, O_RDONLY | O_NONBLOCK);
		Device *d = fd >= 0 ? device_of_fd(fd) : nullptr;
		// A file of the test's can stand for an absent device; the descriptor is closed again so
		// that none leaks with the ENXIO.
		if (d != nullptr && d->absent) {
			close(fd);
			return errno = ENXIO, -1;
		}
		return fd;
	}
	Device *d = device_at(path);
	if (d == nullptr)
		return errno = ENOENT, -1;
	// An array's node may exist before or after its array, and then opens as a device without a
	// driver behind it.
	if (d->absent || (major(d->dev) == ARRAY_MAJOR && array_of_dev(d->dev) == nullptr))
		return errno = ENXIO, -1;
	// The name must be built as in give_file, since the descriptor is later recognised by this
	// file's inode.
	std::string file = std::string(shared->root) + "/node" + std::to_string(d - shared->devices);
	return open(file.c_str(), O_RDONLY | O_NONBLOCK);
}

int device_stat(const char *given, struct stat *st)
{
	const std::string node = followed(given);
	const char *path = node.c_str();
	Device *d = nullptr;
	if (model_path(path)) {
		d = device_at(path);
		if (d == nullptr)
			return errno = ENOENT, -1;
		*st = {};
		st->st_mode = 0600;
	} else {
		if (stat(path, st) != 0)
			return -1;
		d = device_of_file(*st);
		// A file the model does not know keeps the host's answer unchanged.
		if (d == nullptr)
			return 0;
		// The type bits must go before S_IFBLK is added: a regular file's 0100000 with 0060000
		// would give 0160000, which is neither type. The size is 0, as for a real block device.
		st->st_mode &= 07777;
		st->st_size = 0;
	}
	st->st_mode |= S_IFBLK;
	st->st_rdev = d->dev;
	return 0;
}

int device_sectors(int fd, unsigned long *sectors)
{
	*sectors = 0;
	Device *d = device_of_fd(fd);
	if (d == nullptr)
		// No device of the model: the file's own answer (ENOTTY).
		return ioctl(fd, BLKGETSIZE, sectors);
	if (d->legacy)
		return errno = ENOTTY, -1;
	*sectors = d->sectors;
	return 0;
}

dev_t md_block_device(int fd)
{
	// A model device comes first, because its descriptor is really on a regular file and the
	// host's fstat would say it is no block device. The result 0 means no block device.
	if (Device *d = device_of_fd(fd))
		return d->dev;
	if (Array *a = array_of_fd(fd))
		return a->dev;
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

// ---------------------------------------------------------------------------
// The md driver's requests.

int md_ioctl(int fd, unsigned long request, unsigned long arg)
{
	Array *a = array_of_fd(fd);
	if (a == nullptr)
		// No array of the model: nothing is sent to a device of the host.
		return errno = ENOTTY, -1;
	// The legacy requests are taken on any node of an array and leave their own form of record
	// line; the others need a node that is not legacy.
	switch (request) {
	case REGISTER_DEV:
	case START_MD:
	case STOP_MD:
		return legacy(*a, request, arg);
	}
	if (legacy_node(fd))
		return errno = ENOTTY, -1;
	switch (request) {
	case RUN_ARRAY:
		if (note("RUN_ARRAY " + name(*a)))
			return -1;
		return run(*a);
	case STOP_ARRAY:
		if (note("STOP_ARRAY " + name(*a)))
			return -1;
		// An array made through md_new_array disappears on stop together with its node; one set up
		// by the test stays, unconfigured.
		if (a->created)
			remove_created(*a);
		else
			clear(*a);
		return 0;
	}
	return errno = ENOTTY, -1;
}

int md_ioctl_info(int fd, unsigned long request, void *info)
{
	Array *a = array_of_fd(fd);
	if (a == nullptr || legacy_node(fd))
		return errno = ENOTTY, -1;
	if (request == GET_ARRAY_INFO) {
		if (note("GET_ARRAY_INFO " + name(*a)))
			return -1;
		if (!a->set_up)
			return refuse(ENODEV);
		auto *array = static_cast<mdu_array_info_t *>(info);
		*array = {};
		array->nr_disks = member_count(*a);
		array->raid_disks = a->raid_disks;
		return 0;
	}
	if (request == SET_ARRAY_INFO) {
		const auto *array = static_cast<const mdu_array_info_t *>(info);
		if (note("SET_ARRAY_INFO " + name(*a) + " raid_disks " + std::to_string(array->raid_disks) +
			 (array->not_persistent ? " not persistent" : "")))
			return -1;
		// The geometry can be set again only while no member has been added, since members were
		// placed by it.
		if (member_count(*a) > 0)
			return refuse(EBUSY);
		a->set_up = true;
		a->raid_disks = array->raid_disks;
		return 0;
	}
	if (request == ADD_NEW_DISK) {
		const auto *disk = static_cast<const mdu_disk_info_t *>(info);
		const dev_t dev = makedev(disk->major, disk->minor);
		if (note("ADD_NEW_DISK " + name(*a) + " " + device_name(dev) + " number " +
			 std::to_string(disk->number) + " slot " + std::to_string(disk->raid_disk)))
			return -1;
		if (!a->set_up || a->running)
			return refuse(EINVAL);
		for (const Array &other : driver().arrays)
			for (const Member &m : other.members)
				if (m.dev == dev || (&other == a && m.dev != 0 && m.number == disk->number))
					return refuse(EBUSY);
		for (Member &m : a->members)
			if (m.dev == 0) {
				m = {disk->number, disk->raid_disk, dev, "in_sync"};
				// Without the sync flag the disk joins as a spare, though it keeps the slot it was
				// given.
				if (!(disk->state & 1 << MD_DISK_SYNC))
					snprintf(m.state, sizeof m.state, "spare");
				return 0;
			}
		return refuse(ENOSPC);
	}
	if (request == GET_DISK_INFO) {
		auto *disk = static_cast<mdu_disk_info_t *>(info);
		// The struct is both question and answer, so the number is saved before the struct is
		// cleared.
		const int number = disk->number;
		if (note("GET_DISK_INFO " + name(*a) + " " + std::to_string(number)))
			return -1;
		*disk = {};
		disk->number = number;
		disk->raid_disk = -1;
		for (const Member &m : a->members)
			if (m.dev != 0 && m.number == number) {
				disk->major = static_cast<int>(major(m.dev));
				disk->minor = static_cast<int>(minor(m.dev));
				disk->raid_disk = m.raid_disk;
				// A faulty member reads as state 1, one in sync as 6 and a spare as 0. An unknown
				// number is no error: it gives device 0:0 with slot -1.
				if (strcmp(m.state, "faulty") == 0)
					disk->state = 1 << MD_DISK_FAULTY;
				else if (strcmp(m.state, "in_sync") == 0)
					disk->state = 1 << MD_DISK_ACTIVE | 1 << MD_DISK_SYNC;
			}
		return 0;
	}
	return errno = ENOTTY, -1;
}

// Nothing is locked; the line only lets a test check where the lock falls among the other calls.
void md_lock(int fd)
{
	if (Array *a = array_of_fd(fd))
		note("lock " + name(*a));
}

// As the kernel: block major 9 is the md driver's, whose arrays the current
// interface shows in sysfs; the legacy driver's show nowhere.
bool md_is_array(dev_t dev)
{
	return major(dev) == ARRAY_MAJOR ? !served_legacy(dev) : array_of_dev(dev) != nullptr;
}

int md_read_attribute(dev_t dev, const char *name, char *text, size_t size)
{
	Array *a = sysfs_array(dev);
	if (a == nullptr)
		return errno = ENOENT, -1;
	if (note(std::string("read ") + name))
		return -1;
	if (strncmp(name, "dev-", 4) == 0)
		return read_member(*a, name, text, size);
	// The attributes that need a running array fall through to the end when it is stopped, where
	// attribute() does not know them, and so give ENOENT.
	if (strcmp(name, "array_state") == 0)
		snprintf(text, size, "%s\n", a->running ? "clean" : a->set_up ? "inactive" : "clear");
	else if (strcmp(name, "sync_action") == 0 && a->running)
		snprintf(text, size, "%s\n", a->sync_action);
	else if (strcmp(name, "degraded") == 0 && a->running)
		snprintf(text, size, "%d\n", empty_slots(*a));
	else if (strcmp(name, "mismatch_cnt") == 0 && a->running)
		snprintf(text, size, "%d\n", a->mismatch_cnt);
	else if (strcmp(name, "sync_completed") == 0 && a->running)
		snprintf(text, size, "%s\n", strcmp(a->sync_action, "idle") == 0 ? "none" : "512 / 2048");
	else if (strcmp(name, "raid_disks") == 0)
		snprintf(text, size, "%d\n", a->raid_disks);
	else if (strcmp(name, "level") == 0 && a->level[0] == '\0')
		snprintf(text, size, "%s", "");
	else if (const char *value = attribute(*a, name))
		snprintf(text, size, "%s\n", value);
	else
		return errno = ENOENT, -1;
	return 0;
}

int md_write_attribute(dev_t dev, const char *name, const char *text)
{
	Array *a = sysfs_array(dev);
	if (a == nullptr)
		return errno = ENOENT, -1;
	std::string value(text);
	// One trailing newline is dropped, so the record and the comparisons below see the bare value.
	if (!value.empty() && value.back() == '\n')
		value.pop_back();
	if (note(std::string("write ") + name + " " + value))
		return -1;
	// Comes before the check for a running array, so this write also takes down one that runs.
	if (strcmp(name, "array_state") == 0 && value == "clear") {
		clear(*a);
		return 0;
	}
	if (strncmp(name, "dev-", 4) == 0)
		return write_member(*a, name, value);
	if (strcmp(name, "new_dev") == 0)
		return a->running ? new_dev(*a, value) : refuse(EINVAL);
	if (strcmp(name, "sync_action") == 0)
		return sync_action(*a, value);
	// What is left is configuration, which is fixed while the array runs.
	if (a->running)
		return refuse(EBUSY);
	if (strcmp(name, "raid_disks") == 0) {
		a->raid_disks = atoi(value.c_str());
		return 0;
	}
	char *field = attribute(*a, name);
	if (field == nullptr)
		return errno = EINVAL, -1;
	// 16 is the room of the text fields, so no field attribute() returns may be smaller; a longer
	// value is cut to 15 characters.
	snprintf(field, 16, "%s", value.c_str());
	return 0;
}

unsigned long long md_device_sectors(dev_t dev)
{
	for (const Device &d : driver().devices)
		if (d.dev == dev)
			return d.sectors;
	return 0;
}

bool md_kernel_has_level(const char *level)
{
	return has_personality(level);
}

int md_members(dev_t dev, md_member *members, int max)
{
	Array *a = sysfs_array(dev);
	if (a == nullptr)
		return errno = ENOENT, -1;
	if (note("list " + name(*a)))
		return -1;
	int count = 0;
	// Free entries are skipped, so the result is dense and in table order, not slot order. At most
	// max are written, and the count returned is of those.
	for (const Member &m : a->members)
		if (m.dev != 0 && count < max) {
			md_member &out = members[count++];
			out = md_member{};
			out.dev = m.dev;
			out.slot = m.raid_disk;
			snprintf(out.name, sizeof out.name, "%s", kernel_name(m.dev).c_str());
			snprintf(out.state, sizeof out.state, "%s", m.state);
		}
	return count;
}

int md_arrays(dev_t *arrays, int max)
{
	int count = 0;
	// Minors 0 to 256 are scanned across gaps; above that the first missing one ends the search,
	// which spares a walk through all 2^20 minors.
	for (unsigned minor = 0; minor < 1u << 20 && count < max; minor++)
		if (Array *a = sysfs_array(makedev(ARRAY_MAJOR, minor)))
			arrays[count++] = a->dev;
		else if (minor > 256)
			break;
	return count;
}

// ---------------------------------------------------------------------------
// Array creation.

bool md_has_arrays()
{
	return shared->sysfs;
}

bool md_has_array(long n)
{
	return shared->loaded && array_of_dev(makedev(ARRAY_MAJOR, static_cast<unsigned>(n))) != nullptr;
}

bool load_md_driver()
{
	// Only an attempt is recorded, not a call that finds the driver loaded. When it is not
	// loadable, each further call tries and records again.
	if (!shared->loaded) {
		append("load md_mod");
		shared->loaded = shared->loadable;
	}
	return shared->loaded;
}

int md_new_array(long n)
{
	if (note("new_array md" + std::to_string(n)))
		return -1;
	if (!shared->loaded)
		return refuse(ENOENT);
	dev_t dev = makedev(ARRAY_MAJOR, static_cast<unsigned>(n));
	if (array_of_dev(dev) != nullptr)
		return refuse(EEXIST);
	// The mark makes a later STOP_ARRAY remove the array again instead of only clearing it.
	add_array(static_cast<unsigned>(n)).created = true;
	if (shared->node_appears && device_at(("/dev/md" + std::to_string(n)).c_str()) == nullptr)
		new_device("/dev/md" + std::to_string(n), dev);
	return 0;
}

// Uses append, not note, so this call is recorded but cannot be made to fail.
void md_clear_array(long n)
{
	append("clear md" + std::to_string(n));
	if (Array *a = array_of_dev(makedev(ARRAY_MAJOR, static_cast<unsigned>(n))))
		remove_created(*a);
}

int md_make_node(const char *path, long n)
{
	if (note(std::string("mknod ") + path + " 9:" + std::to_string(n)))
		return -1;
	// Only the model's /dev can hold such a node; any other directory answers as to a caller
	// without the privilege. The array itself need not exist yet.
	if (!model_path(path))
		return refuse(EPERM);
	if (device_at(path) != nullptr)
		return refuse(EEXIST);
	new_device(path, makedev(ARRAY_MAJOR, static_cast<unsigned>(n)));
	return 0;
}

int md_remove_node(const char *path)
{
	if (note(std::string("unlink ") + path))
		return -1;
	// Only the entry in the model goes. The backing file stays in the model's directory and serves
	// the next device that gets this entry.
	Device *d = model_path(path) ? device_at(path) : nullptr;
	if (d == nullptr)
		return refuse(ENOENT);
	*d = Device{};
	return 0;
}
