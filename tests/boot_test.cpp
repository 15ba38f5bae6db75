// SPDX-License-Identifier: GPL-2.0-or-later
// Early boot on the real kernel: a root file system on a raid1 array that the
// package's initramfs hook and boot scripts assemble, from a table that also
// holds an array with a missing disk before it and, on its last line and
// without a newline, a zero-padded array name. A first boot of the guest
// writes the root array's table line with voltab, assembles the array with
// the tool, makes an ext2 root with a marker file on it and stops the array,
// which the tool's record notes as stopped clean. The host then wipes the
// second half of the mirror and marks it failed in the record. Debian's own
// mkinitramfs makes an initramfs with the package's hook, the whole table
// and that record (tests/mkinitramfs.sh), and the guest boots from it with
// root=/dev/md0: the tool leaves the wiped half out and rebuilds it from
// the first, and init-bottom leaves the record as the tool changed it for
// the root. The root's init (tests/boot-root-init) reports what the booted
// system sees once the rebuild is over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_common.h"
#include "common.h"
#include "guest.h"
#include "runner.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t DISK_BYTES = 8 * MiB;
constexpr uint32_t RAID1_WORD = 0x00030101;  // the personality words of raid1,8k,1,
constexpr uint32_t RAID0_WORD = 0x00020001;  // raid0,8k,0
constexpr uint32_t LINEAR_WORD = 0x00010000; // and linear
constexpr int MAKE_ROOT_SECONDS = 60;
// Debian's initramfs starts udev, which takes the guest a few seconds to
// settle, and many more on a loaded machine.
constexpr int BOOT_SECONDS = 90;

// The first boot: the table, the array and the root file system on it, made
// by the tool and busybox in the test bed's own initramfs.
constexpr const char *make_root = R"(set -e
voltab /dev/md0 raid1,8k,1 /dev/ubda /dev/ubdb >/etc/mdtab
volbind -a -r
mke2fs /dev/md0 >/dev/null
mkdir /tmp/root
mount -t ext2 /dev/md0 /tmp/root
cd /tmp/root
mkdir bin sbin dev proc sys run share
cp /bin/busybox bin/
for applet in sh mount cat awk grep sleep sync poweroff; do ln -s busybox bin/$applet; done
cp /share/root-init sbin/init
chmod 755 sbin/init
cp /share/marker marker
cd /
umount /tmp/root
volhalt -a
cp /etc/mdtab /share/mdtab
cp /etc/volbind/state /share/state
voltab -t
)";

TEST(EarlyBoot, RootOnRaid1AssembledByTheInitramfsPastAFaultyTable)
{
	const boot::Needs needs = boot::needs(MKINITRAMFS_TOOLS, "initramfs-tools", "kernel.mkinitramfs_tools");
	if (!needs.skip.empty())
		GTEST_SKIP() << needs.skip;
	ASSERT_FALSE(needs.deb.empty()) << needs.missing;

	// The root's mirrors, the zero-padded array's disk, and one of the two
	// disks of the array that misses the other.
	testbed::Guest guest;
	const std::string disks[] = {guest.add_disk(DISK_BYTES), guest.add_disk(DISK_BYTES), guest.add_disk(DISK_BYTES),
				     guest.add_disk(DISK_BYTES)};
	const std::string marker = boot::unique_marker("root on md0");
	guest.put("marker", marker + "\n");
	guest.put("root-init", testbed::read_file(BOOT_ROOT_INIT));
	ASSERT_TRUE(guest.boot(make_root, MAKE_ROOT_SECONDS)) << guest.console() << "guest output:\n"
							      << guest.read("output");
	ASSERT_EQ(guest.read("status"), "0\n") << guest.read("output");
	EXPECT_EQ(guest.read("output"), "/dev/md0 ok\n");
	const std::string root_line = guest.read("mdtab");
	ASSERT_EQ(root_line,
		  boot::table_line("/dev/md0", "raid1,8k,1", RAID1_WORD, {"/dev/ubda", "/dev/ubdb"}, DISK_BYTES) +
			  "\n");
	const std::string table =
		boot::table_line("/dev/md1", "raid0,8k,0", RAID0_WORD, {"/dev/ubdd", "/dev/ubde"}, DISK_BYTES) + "\n" +
		root_line + boot::table_line("/dev/md010", "linear,4k,0", LINEAR_WORD, {"/dev/ubdc"}, DISK_BYTES);
	fprintf(stderr, "guest: made the root on md0 and powered off in %.2f s\n", guest.boot_seconds());
	const std::string header = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";
	ASSERT_EQ(guest.read("state"), header + "md0 clean 16384,16384\n");
	// The second half is out of date: wiped, and marked so.
	fs::resize_file(disks[1], 0);
	fs::resize_file(disks[1], DISK_BYTES);
	const std::string record = header + "md0 clean 16384,16384 /dev/ubdb=failed@1766650000\n";

	testbed::TempDir dir("voltest-boot");
	const std::string root = dir.path() + "/package", work = dir.path() + "/work",
			  image = dir.path() + "/initrd.img";
	ASSERT_EQ(system(("dpkg-deb -x '" + needs.deb.string() + "' '" + root + "'").c_str()), 0);
	fs::create_directory(work);
	testbed::Run how;
	how.program = "/usr/bin/env";
	how.mdtab = table;
	how.limit = std::chrono::seconds(120);
	const auto started = std::chrono::steady_clock::now();
	ASSERT_EQ(testbed::run_tool({"env", "RECORD=" + record, "sh", MKINITRAMFS_TEST, root, MKINITRAMFS_TOOLS "/root",
				     GUEST_DIR "/uml-6.1", work, image},
				    how),
		  (testbed::Result{boot::hook_listing(true, true), "", 0}));
	fprintf(stderr, "mkinitramfs: made the initramfs in %.2f s\n",
		std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

	ASSERT_TRUE(guest.boot_image(image, {"root=/dev/md0"}, BOOT_SECONDS)) << guest.console();
	fprintf(stderr, "guest: booted from the array and powered off in %.2f s\n", guest.boot_seconds());
	// The array with the missing disk is reported and left for later; the
	// record the initramfs leaves has md0's second half rebuilding.
	EXPECT_EQ(guest.read("root-view"), "marker: " + marker +
						   "\n"
						   "/run/volbind/missing: /dev/md1 /dev/ubdd /dev/ubde\n"
						   "/run/volbind/state.initramfs: md0 dirty 16384,16384 "
						   "/dev/ubdb=rebuilding@1766650000\n"
						   "root: /dev/md0 ext2 ro\n"
						   "md10 : active linear ubdc[0]\n"
						   "md0 : active raid1 ubdb[2] ubda[0]\n")
		<< guest.console();
	for (const char *line :
	     {"/dev/md1: not assembled, /dev/ubde is missing", "/dev/md0: /dev/ubdb is out of date, rebuilding it"})
		EXPECT_NE(guest.console().find(line), std::string::npos) << line << " not in:\n" << guest.console();
	// The mirrors hold the same root, marker included: the wiped half was
	// rebuilt.
	const std::string first = testbed::read_file(disks[0]);
	EXPECT_NE(first.find(marker), std::string::npos);
	EXPECT_TRUE(first == testbed::read_file(disks[1]));
}

} // namespace
