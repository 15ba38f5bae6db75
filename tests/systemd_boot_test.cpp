// SPDX-License-Identifier: GPL-2.0-or-later
// A Debian 12 system with systemd as PID 1 on Debian 12's kernel under qemu,
// the package installed with apt-get, booting from a table that holds a
// raid1 carrying /srv through /etc/fstab, an array with a missing disk before
// it, and, on its last line without a newline, an array with a zero-padded
// name whose disk appears only while volbind.service waits. The initramfs,
// made by Debian's mkinitramfs with the package's hook, assembles what it
// can; the unit the rest. From inside the guest the test sees /srv mounted,
// the arrays that can run running, the failure in the journal and in
// systemctl status; the journal of the shutdown shows the arrays stopped
// after /srv was unmounted, and the host finds both halves of the raid1 the
// same and its file system clean, with what the boot wrote on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot_common.h"
#include "common.h"
#include "guest.h"
#include "runner.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t ROOT_BYTES = 1024 * MiB;
constexpr uint64_t DISK_BYTES = 8 * MiB;
constexpr uint32_t RAID0_WORD = 0x00020001; // raid0,8k,0
constexpr uint32_t RAID1_WORD = 0x00030001; // raid1,8k,0
constexpr int MAKE_ROOT_SECONDS = 300;
// qemu emulates every instruction: systemd reaches multi-user.target in about
// 50 s here, the unit waiting 20 s of it for the missing disk, and takes
// twice as long on a loaded machine.
constexpr int BOOT_SECONDS = 400;
// A boot that makes the initramfs again in the guest: about 70 s more.
constexpr int REMAKING_BOOT_SECONDS = 700;

// The brd ram disk comes 5 s after the unit's helper started.
constexpr const char *late_unit = R"guest([Unit]
Description=A disk that appears while the arrays are assembled
DefaultDependencies=no

[Service]
ExecStart=/bin/sh -c 'until [ "$$(systemctl show -P ExecMainPID volbind.service)" != 0 ]; do sleep 0.2; done; sleep 5; modprobe brd rd_nr=1 rd_size=8192'

[Install]
WantedBy=sysinit.target
)guest";

// A unit that runs /usr/local/sbin/volbind-test-check once the system is
// up, after the units named: it reports what the boot assembled, then
// powers the guest off.
std::string check_unit(const std::string &description, const std::string &after)
{
	return "[Unit]\nDescription=" + description + "\nAfter=" + after + R"guest(

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/volbind-test-check

[Install]
WantedBy=multi-user.target
)guest";
}

// The check unit's script: writes what the booted system sees into the
// host's shared directory (/srv's device and type, the arrays that run,
// and what the lines of reports write), writes the host's marker onto /srv
// with the line mark, and powers off.
std::string check_script(const std::string &reports, const std::string &mark)
{
	return R"guest(#!/bin/sh
mkdir -p /share
if mount -t 9p -o trans=virtio,version=9p2000.L share /share; then
	{
		echo "srv: $(awk '$2 == "/srv" { print $1, $3 }' /proc/mounts)"
		grep '^md' /proc/mdstat
	} >/share/seen
)guest" + reports +
	       "\t" + mark + R"guest(
	sync
	umount /share
fi
systemctl --no-block poweroff
)guest";
}

// Stopped after volbind.service at shutdown, it writes the journal out.
constexpr const char *shutdown_unit = R"guest([Unit]
Description=Writes the journal out once the arrays are stopped
DefaultDependencies=no
Before=volbind.service shutdown.target
Conflicts=shutdown.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
ExecStop=/bin/sh -c 'mount -t 9p -o trans=virtio,version=9p2000.L share /mnt && journalctl -b -o short-monotonic --no-pager >/mnt/journal; umount /mnt'

[Install]
WantedBy=sysinit.target
)guest";

void write_file(const fs::path &path, const std::string &content, fs::perms mode = fs::perms(0644))
{
	fs::create_directories(path.parent_path());
	std::ofstream(path, std::ios::binary) << content;
	fs::permissions(path, mode);
}

// Enables a unit of /etc/systemd/system for the target, as systemctl enable would.
void enable(const fs::path &files, const std::string &unit, const std::string &target)
{
	fs::path wants = files / "etc/systemd/system" / (target + ".wants");
	fs::create_directories(wants);
	fs::create_symlink("../" + unit, wants / unit);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The files of a system with a raid1 md0 as /srv: the table, the fstab, and
// the check unit with its script, enabled.
void srv_files(const fs::path &files, const std::string &mdtab, const std::string &check_unit,
	       const std::string &check_script)
{
	write_file(files / "etc/mdtab", mdtab);
	write_file(files / "etc/fstab", "/dev/md0 /srv ext4 defaults 0 0\n");
	write_file(files / "etc/systemd/system/volbind-test-check.service", check_unit);
	write_file(files / "usr/local/sbin/volbind-test-check", check_script, fs::perms(0755));
	enable(files, "volbind-test-check.service", "multi-user.target");
}

// A Debian 12 system under qemu with Debian 12's kernel, whose modules the
// root tree holds, and the package: a guest whose first disk, /dev/vda, is
// the root image that make_root makes of the root tree, the package and the
// files, and the initramfs for it.
class SystemdBoot : public testing::Test {
      protected:
	void SetUp() override
	{
		setenv("VOLBIND_GUEST", "qemu-6.1", 1);
		const boot::Needs needs = boot::needs(SYSTEMD_IMAGE, "systemd root tree", "kernel.systemd_image");
		if (!needs.skip.empty())
			GTEST_SKIP() << needs.skip;
		ASSERT_FALSE(needs.deb.empty()) << needs.missing;
		deb = needs.deb;
		guest = std::make_unique<testbed::Guest>();
		root_image = guest->add_disk(ROOT_BYTES);
	}
	// Installs the package into a copy of the root tree, adds the files,
	// and makes the root image of it and the initramfs.
	testbed::Result make_root() const
	{
		testbed::Run how;
		how.program = "/bin/sh";
		how.limit = std::chrono::seconds(MAKE_ROOT_SECONDS);
		const auto started = std::chrono::steady_clock::now();
		testbed::Result r = testbed::run_tool({"sh", SYSTEMD_ROOT_TEST, SYSTEMD_IMAGE "/root", deb.string(),
						       files.string(), dir.path() + "/work", root_image, initrd},
						      how);
		fprintf(stderr, "systemd: made the root image and the initramfs in %.2f s\n", seconds_since(started));
		return r;
	}

	fs::path deb;
	std::unique_ptr<testbed::Guest> guest;
	std::string root_image;
	testbed::TempDir dir{"voltest-systemd"};
	const fs::path files = dir.path() + "/files";
	const std::string initrd = dir.path() + "/initrd.img";
};

TEST_F(SystemdBoot, AssemblesWhatItCanPastAFaultyTableAndStopsItAfterTheUnmount)
{
	// /dev/vda the root, vdb and vdc the mirrors of /srv, vdd the disk of the
	// array that misses /dev/vdz, vde the other disk of the array of /dev/ram0.
	const std::string mirrors[] = {guest->add_disk(DISK_BYTES), guest->add_disk(DISK_BYTES)};
	guest->add_disk(DISK_BYTES);
	guest->add_disk(DISK_BYTES);
	ASSERT_EQ(system(("mke2fs -q -F -t ext4 -L srv '" + mirrors[0] + "'").c_str()), 0);
	fs::copy_file(mirrors[0], mirrors[1], fs::copy_options::overwrite_existing);
	const std::string marker = boot::unique_marker("written on /srv");
	guest->put("marker", marker + "\n");

	srv_files(
		files,
		boot::table_line("/dev/md1", "raid0,8k,0", RAID0_WORD, {"/dev/vdd", "/dev/vdz"}, DISK_BYTES) + "\n" +
			boot::table_line("/dev/md0", "raid1,8k,0", RAID1_WORD, {"/dev/vdb", "/dev/vdc"}, DISK_BYTES) +
			"\n" +
			boot::table_line("/dev/md010", "raid0,8k,0", RAID0_WORD, {"/dev/ram0", "/dev/vde"}, DISK_BYTES),
		check_unit("Reports what the boot assembled, then powers off", "multi-user.target"),
		check_script("\tsystemctl show -p ActiveState -p SubState -p Result -p ExecMainStatus volbind.service "
			     ">/share/show\n"
			     "\tsystemctl status --no-pager volbind.service >/share/status 2>&1\n"
			     "\tjournalctl -b _SYSTEMD_UNIT=volbind.service -o cat --no-pager >/share/unit-journal "
			     "2>&1\n",
			     "cp /share/marker /srv/written"));
	write_file(files / "etc/systemd/system/volbind-test-late.service", late_unit);
	write_file(files / "etc/systemd/system/volbind-test-shutdown.service", shutdown_unit);
	enable(files, "volbind-test-late.service", "sysinit.target");
	enable(files, "volbind-test-shutdown.service", "sysinit.target");

	ASSERT_EQ(make_root(), (testbed::Result{boot::hook_listing(true, false), "", 0}));

	ASSERT_TRUE(guest->boot_image(initrd, {"root=/dev/vda", "rw"}, BOOT_SECONDS)) << guest->console();
	fprintf(stderr, "systemd: booted, checked and powered off in %.2f s\n", guest->boot_seconds());

	// The initramfs assembled md0; the unit left it as it was and assembled
	// md10 once its disk came.
	EXPECT_EQ(guest->read("seen"), "srv: /dev/md0 ext4\n"
				       "md10 : active raid0 vde[1] ram0[0]\n"
				       "md0 : active raid1 vdc[1] vdb[0]\n")
		<< guest->console();
	const std::string failure = "/dev/md1: not assembled, /dev/vdz is missing\n";
	// After the wait the tool is asked for a degraded start, which raid0
	// refuses.
	EXPECT_EQ(guest->read("unit-journal"),
		  "/dev/md1: not started, raid0 does not start with a member missing\n" + failure);
	EXPECT_EQ(guest->read("show"), "Result=success\nExecMainStatus=1\nActiveState=active\nSubState=exited\n");
	const std::string status = guest->read("status");
	// Active, the failure shown as the helper's status and its message.
	for (const std::string &part : std::vector<std::string>{
		     "Active: active (exited)",
		     "ExecStart=/usr/libexec/volbind/volbind-boot assemble 20 (code=exited, status=1/FAILURE)",
		     "volbind-boot[", failure})
		EXPECT_NE(status.find(part), std::string::npos) << part << " not in:\n" << status;

	// At shutdown: /srv unmounted, then the arrays stopped, then the unit.
	const std::string journal = guest->read("journal");
	size_t unmounted = journal.find("Unmounted srv.mount"), md0_stopped = journal.find("kernel: md: md0 stopped."),
	       md10_stopped = journal.find("kernel: md: md10 stopped."),
	       unit_stopped = journal.find("Stopped volbind.service");
	EXPECT_NE(unmounted, std::string::npos) << journal;
	EXPECT_LT(unmounted, md0_stopped) << journal;
	EXPECT_LT(md0_stopped, unit_stopped) << journal;
	EXPECT_LT(md10_stopped, unit_stopped) << journal;
	// The journal's lines of the unit and the arrays, for the log.
	std::istringstream lines(journal);
	for (std::string line; std::getline(lines, line);)
		if (line.find(" volbind.service") != std::string::npos ||
		    line.find("volbind-boot[") != std::string::npos || line.find("kernel: md") != std::string::npos)
			fprintf(stderr, "%s\n", line.c_str());

	// Both mirrors the same, the file system unmounted cleanly, what the boot
	// wrote there.
	EXPECT_TRUE(testbed::read_file(mirrors[0]) == testbed::read_file(mirrors[1]));
	EXPECT_EQ(system(("e2fsck -fn '" + mirrors[0] + "' >/dev/null 2>&1").c_str()), 0);
	EXPECT_EQ(boot::output_of("dumpe2fs -h '" + mirrors[0] + "' 2>/dev/null | grep -c needs_recovery"), "0\n");
	EXPECT_EQ(boot::output_of("debugfs -R 'cat /written' '" + mirrors[0] + "' 2>/dev/null"), marker + "\n");
}

// The text with the times of the record's marks as @T.
std::string without_times(const std::string &text)
{
	std::string plain;
	for (size_t at = 0; at < text.size(); ++at) {
		plain += text[at];
		if (text[at] != '@')
			continue;
		plain += 'T';
		while (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9')
			++at;
	}
	return plain;
}

// A raid1 carrying /srv boots with its second disk gone: the initramfs
// leaves it for later, volbind.service starts it degraded after its wait,
// volbind-health.service fails on the console and in systemctl --failed,
// and volbind-initramfs.service makes the initramfs again with the record,
// which now marks the disk missing. The next boot, from that initramfs and
// with the disk back (holding what it held before the first boot), rebuilds
// the disk in the initramfs; the host then finds both halves the same, the
// file system clean with what both boots wrote, and the record without the
// mark after the stop.
TEST_F(SystemdBoot, MirrorBootsDegradedWithADiskGoneAndIsRebuiltWhenItIsBack)
{
	// /dev/vda the root, vdb the first half of /srv's mirror; vdc, the
	// second, comes only for the second boot.
	const std::string first_half = guest->add_disk(DISK_BYTES);
	const std::string second_half_before = dir.path() + "/second-half";
	ASSERT_EQ(system(("mke2fs -q -F -t ext4 -L srv '" + first_half + "'").c_str()), 0);
	fs::copy_file(first_half, second_half_before);

	// The check waits for the initramfs to be made again where the record
	// asked for it, and appends the host's marker to /srv/written.
	srv_files(files,
		  boot::table_line("/dev/md0", "raid1,8k,0", RAID1_WORD, {"/dev/vdb", "/dev/vdc"}, DISK_BYTES) + "\n",
		  check_unit("Reports what the boot assembled and started degraded, then powers off",
			     "multi-user.target volbind-initramfs.service"),
		  check_script("\tsystemctl --failed --no-legend --plain >/share/failed 2>&1\n"
			       "\tgrep -v '^#' /etc/volbind/state >/share/record\n"
			       "\tls /run/volbind >/share/run-volbind\n"
			       "\tfor unit in volbind volbind-health volbind-initramfs; do\n"
			       "\t\tjournalctl -b _SYSTEMD_UNIT=$unit.service -o cat --no-pager >/share/$unit-journal "
			       "2>&1\n"
			       "\tdone\n",
			       "cat /share/marker >>/srv/written"));

	ASSERT_EQ(make_root(), (testbed::Result{boot::hook_listing(true, false), "", 0}));

	const std::string first_marker = boot::unique_marker("written on /srv degraded");
	guest->put("marker", first_marker + "\n");
	ASSERT_TRUE(guest->boot_image(initrd, {"root=/dev/vda", "rw"}, REMAKING_BOOT_SECONDS)) << guest->console();
	fprintf(stderr, "systemd: booted degraded, checked and powered off in %.2f s\n", guest->boot_seconds());
	EXPECT_EQ(guest->read("seen"), "srv: /dev/md0 ext4\nmd0 : active raid1 vdb[0]\n") << guest->console();
	EXPECT_EQ(guest->read("volbind-journal"), "/dev/md0: started degraded, /dev/vdc is missing\n");
	// volbind-health.service fails, on the console too.
	EXPECT_NE(guest->read("failed").find("volbind-health.service"), std::string::npos) << guest->read("failed");
	const std::string unhealthy[] = {
		"/dev/md0: runs degraded, /dev/vdc missing\n",
		"/etc/mdtab: not every array runs with all its members, voltab -s exited with status 1\n"};
	EXPECT_EQ(guest->read("volbind-health-journal"), unhealthy[0] + unhealthy[1]);
	// The console ends its lines with "\r\n".
	for (const std::string &line : unhealthy)
		EXPECT_NE(guest->console().find(line.substr(0, line.size() - 1)), std::string::npos)
			<< line << "not in:\n"
			<< guest->console();
	EXPECT_EQ(without_times(guest->read("record")), "md0 dirty 16384,0 /dev/vdc=missing@T\n");
	EXPECT_NE(guest->read("volbind-initramfs-journal").find("update-initramfs: Generating /boot/initrd.img-"),
		  std::string::npos)
		<< guest->read("volbind-initramfs-journal");

	// The initramfs the guest made again, from its root's /boot.
	const std::string remade = dir.path() + "/remade.img";
	EXPECT_EQ(boot::output_of(
			  "image=$(debugfs -R 'ls /boot' '" + root_image +
			  "' 2>/dev/null | tr -s ' ' '\\n' | grep '^initrd.img-') && debugfs -R \"dump /boot/$image " +
			  remade + "\" '" + root_image + "' 2>&1 >/dev/null | grep -v '^debugfs '"),
		  "");
	ASSERT_TRUE(fs::exists(remade));
	// The stop at the shutdown was clean.
	const std::string record_on_root =
		"debugfs -R 'cat /etc/volbind/state' '" + root_image + "' 2>/dev/null | grep -v '^#'";
	EXPECT_EQ(without_times(boot::output_of(record_on_root)), "md0 clean 16384,0 /dev/vdc=missing@T\n");
	ASSERT_GT(fs::file_size(remade), 0u);

	const std::string second_half = guest->add_disk(DISK_BYTES);
	fs::copy_file(second_half_before, second_half, fs::copy_options::overwrite_existing);
	const std::string second_marker = boot::unique_marker("written on /srv rebuilt");
	guest->put("marker", second_marker + "\n");
	ASSERT_TRUE(guest->boot_image(remade, {"root=/dev/vda", "rw"}, BOOT_SECONDS)) << guest->console();
	fprintf(stderr, "systemd: booted with the disk back, checked and powered off in %.2f s\n",
		guest->boot_seconds());
	EXPECT_NE(guest->console().find("/dev/md0: /dev/vdc is out of date, rebuilding it"), std::string::npos)
		<< guest->console();
	EXPECT_EQ(guest->read("seen"), "srv: /dev/md0 ext4\nmd0 : active raid1 vdc[2] vdb[0]\n") << guest->console();
	// Whole again: nothing failed.
	EXPECT_EQ(guest->read("failed"), "") << guest->read("volbind-health-journal");
	// What the initramfs changed of the record (dirty, the second half's
	// size, the half rebuilding) was merged into the root's, which was
	// as the first boot's stop left it, and the monitor took the mark away
	// once the rebuild was over.
	EXPECT_EQ(guest->read("run-volbind"), "missing\n");
	EXPECT_EQ(guest->read("record"), "md0 dirty 16384,16384\n");

	// Both halves the same, the file system clean with what both boots
	// wrote, and the stop after the rebuild cleared the mark.
	EXPECT_TRUE(testbed::read_file(first_half) == testbed::read_file(second_half));
	EXPECT_EQ(system(("e2fsck -fn '" + first_half + "' >/dev/null 2>&1").c_str()), 0);
	EXPECT_EQ(boot::output_of("debugfs -R 'cat /written' '" + first_half + "' 2>/dev/null"),
		  first_marker + "\n" + second_marker + "\n");
	EXPECT_EQ(boot::output_of(record_on_root), "md0 clean 16384,16384\n");
}

} // namespace
