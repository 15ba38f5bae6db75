// SPDX-License-Identifier: GPL-2.0-or-later
// A small model of the md driver's current interface, linked into a test in
// place of src/mddriver.cpp: arrays without a superblock with their members
// and sysfs attributes, component devices with their sizes, the
// personalities the kernel has, and a record of every call. It lives in
// memory shared with child processes, so that each run of the tool's
// request code is a process of its own, as the tool's runs are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/types.h>

namespace model {

constexpr int SLOTS = 27;
constexpr int MAX_ARRAYS = 70;
constexpr int MAX_DEVICES = 32;

struct Member {
	int number;
	int raid_disk;  // its slot, or -1
	dev_t dev;      // 0: none
	char state[16]; // in_sync, spare (a spare or a member being rebuilt), faulty
};

struct Array {
	dev_t dev;   // 0: no such array
	bool set_up; // SET_ARRAY_INFO was given
	bool running;
	int raid_disks; // from SET_ARRAY_INFO, then md/raid_disks
	Member members[SLOTS];
	char level[16], chunk_size[16], layout[16], resync_start[16];
	char sync_action[16]; // idle, recover, check
	int mismatch_cnt;
};

struct Device {
	char path[32];
	dev_t dev;
	unsigned long long sectors;
};

struct Driver {
	bool answers_legacy;    // the driver knows the register-then-start requests
	unsigned personalities; // bit per personality code 1..4 the kernel has
	Array arrays[MAX_ARRAYS];
	Device devices[MAX_DEVICES];
	char fail_call[64]; // a call that fails, as the record names it ("write layout")
	int fail_errno;
	char record[16384];  // every call, one line each
	char outcomes[1024]; // what the requests of the last run returned
};

// The model, shared with the children of the test process.
Driver &driver();
// Empties the model: no arrays, no devices, every personality, no legacy
// requests, nothing failing, an empty record.
void reset();
// Adds an md array of the given minor, with nothing set up.
Array &add_array(unsigned minor);
// Adds a component device at path, of that many sectors.
dev_t add_device(const std::string &path, unsigned minor, unsigned long long sectors);
// The array device an fd of a run opens: the fd is the array's minor + 100.
int fd_of(unsigned minor);
// The kernel fails the member dev of the running array, as after I/O errors.
void fail_member(Array &a, dev_t dev);
// A recovery or check running on the array comes to its end: the members
// being rebuilt are in sync; a check counts mismatches sectors.
void finish_sync(Array &a, int mismatches = 0);
// An array running with the members devs in slots 0, 1, ... (0: an empty
// slot), as a start of the tool leaves it.
Array &running_array(unsigned minor, const char *level, const std::initializer_list<dev_t> &devs);

} // namespace model

// ---------------------------------------------------------------------------
// For the tests of voltab -s and -c (status_test.cpp): a node of an array.
namespace model {

// Makes path the node of array a, which md_device_of then finds.
void add_node(const std::string &path, const Array &a);

} // namespace model
