// SPDX-License-Identifier: GPL-2.0-or-later
// The one model of the md driver and of the devices around it, linked into
// a test in place of src/kernel.cpp: every call of the tool's kernel seam is
// answered from here. It knows both interfaces of the driver: the legacy
// register-then-start requests (with the stand-in's rules and record lines)
// and the current interface (arrays without a superblock, their members and
// sysfs attributes), array creation with the module loader, new_array and
// mknod, component devices with their sizes, and failures injected by the
// test. It lives in memory shared with child processes, so that each run of
// the tool is a process of its own, as the tool's runs are, and the test
// reads one record of every call afterwards.
//
// Devices are nodes of two kinds. A path under /dev/ is the model's own:
// the host's /dev is never looked at, and the node opens a backing file of
// the model. Any other path is a real file of the test (a regular file in
// its temporary directory) that the model maps to a device by its inode, so
// that links, relative paths and repeated slashes lead to the same device.
// Descriptors are told apart by the inode they are open on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace model {

constexpr int SLOTS = 27;
constexpr int MAX_ARRAYS = 70;
// Enough for a node of each of 65 arrays beside 30 components.
constexpr int MAX_DEVICES = 128;
constexpr unsigned ARRAY_MAJOR = 9;
// The arrays the stand-in serves, md0..md7.
constexpr unsigned STAND_ARRAYS = 8;
// The errno values FUSE can carry, 1 to 511.
constexpr int MAX_ERRNO = 511;

// The legacy requests, also the index of a failure injected for them.
enum Legacy { LEGACY_REGISTER, LEGACY_START, LEGACY_STOP, LEGACY_KINDS };

struct Member {
	int number;
	int raid_disk;  // its slot, or -1
	dev_t dev;      // 0: none
	char state[16]; // in_sync, spare (a spare or a member being rebuilt), faulty
};

struct Array {
	dev_t dev;   // 0: no such array
	bool set_up; // SET_ARRAY_INFO was given, or a legacy register
	bool running;
	int raid_disks; // from SET_ARRAY_INFO, then md/raid_disks
	Member members[SLOTS];
	char level[16], chunk_size[16], layout[16], resync_start[16];
	char sync_action[16]; // idle, recover, check
	int mismatch_cnt;
	uint32_t word;             // the personality word of a legacy start
	int pending[LEGACY_KINDS]; // errno the next legacy request of a kind gets, or 0
	bool created;              // made by new_array: a stop takes it and its node away
};

struct Device {
	char path[256]; // a node under /dev/, or the test's file it was made at
	dev_t dev;      // the device it is; 0: no entry
	unsigned long long sectors;
	bool legacy;    // a node of an array the legacy driver serves, which sysfs does not show
	bool absent;    // a node of a device that is not there: it opens with ENXIO
	dev_t file_dev; // the file it opens, by device and inode
	ino_t file_ino;
};

struct Driver {
	bool answers_legacy;    // the driver knows the register-then-start requests
	unsigned personalities; // bit per personality code 1..4 the kernel has
	// Array creation: sysfs shows block devices, the md driver is loaded or
	// the module loader can load it, a new array's node appears by itself.
	bool sysfs, loaded, loadable, node_appears;
	// The stand-in's view: a component is any block device of the host
	// (one that /sys/dev/block shows), not one of the model's.
	bool host_components;
	Array arrays[MAX_ARRAYS];
	Device devices[MAX_DEVICES];
	char fail_call[64]; // a call that fails, as the record names it ("write layout")
	int fail_errno;
	char root[200];       // the model's directory of backing files
	char record[1 << 20]; // every call, one line each
	char outcomes[1024];  // what the requests of the last run returned
};

// The model, shared with the children of the test process.
Driver &driver();
// Empties the model: no arrays, no devices, every personality, no legacy
// requests, no array creation, nothing failing, an empty record.
void reset();
// Adds an md array of the given minor, with nothing set up.
Array &add_array(unsigned minor);
// Adds a component device (block major 7 unless given) at path, of that
// many sectors: a node of the model's /dev, or a file of the test's made
// there.
dev_t add_device(const std::string &path, unsigned minor, unsigned long long sectors, unsigned major = 7);
// Makes path one more node of the device dev: of a component the model
// has, or of a device that is not there (a floppy, say), which the driver
// does not know and which opens with ENXIO.
void add_block_node(const std::string &path, dev_t dev);
// Makes a file of the test's at path a node of the array of the minor,
// adding it, which the legacy driver serves: a block device of md's major
// that sysfs does not show, as on a kernel without the current interface.
void add_legacy_array(const std::string &path, unsigned minor);
// The device at path leaves: its node stays, it opens, but has no size.
void detach(const std::string &path);
// The array device an fd of a run opens without a node: the fd is the
// array's minor + 100, never one that is open.
int fd_of(unsigned minor);
// The kernel fails the member dev of the running array, as after I/O errors.
void fail_member(Array &a, dev_t dev);
// A recovery or check running on the array comes to its end: the members
// being rebuilt are in sync; a check counts mismatches sectors.
void finish_sync(Array &a, int mismatches = 0);
// An array running with the members devs in slots 0, 1, ... (0: an empty
// slot), as a start of the tool leaves it.
Array &running_array(unsigned minor, const char *level, const std::initializer_list<dev_t> &devs);
// Makes path the node of array a, which md_device_of then finds.
void add_node(const std::string &path, const Array &a);
// Arms "the next legacy request of this kind on md<minor> fails with err".
void fail_next(unsigned minor, Legacy kind, int err);
// The kind of a legacy request by its word in the record: register, start, stop.
bool legacy_kind(const std::string &word, Legacy *kind);

// ---------------------------------------------------------------------------
// The legacy requests of md0..md7 as the stand-in (stand.cpp) serves them
// over FUSE, from this model.

// One request on md<minor> as the stand-in receives it: an injected failure
// or the request's rules (any other request code is ENOTTY), and the
// record's line ("md0 register 0x00000703 ok", "md1 0x0904 0x00000000
// ENOTTY"; an argument with upper bits set is shown whole). Returns 0 or the
// errno to answer with.
int receive(unsigned minor, unsigned long request, unsigned long arg);
// One line per array that runs or has members:
// "md0 running 0x00030001 7:3 7:4\n", "md1 stopped 7:5\n".
std::string legacy_state();
// "EBUSY"; the decimal number for an errno without a name.
std::string errno_name(int err);
// An errno the stand-in can answer with, by name ("EIO") or number ("5");
// nothing for anything else. FUSE carries only 1..511, and the kernel turns
// ENOSYS from an ioctl into ENOTTY, so those are refused.
std::optional<int> errno_from_text(std::string_view text);
// Applies text written to the stand-in's control file, lines of
//   fail md<N> <register|start|stop> <ERRNAME|number>
//   vanish <K>
// (blank lines ignored): arms the failures, and sets *vanish for a vanish
// line. Returns 0, or EINVAL with nothing applied when any line is bad.
int control(std::string_view text, std::optional<unsigned long> *vanish);

} // namespace model
