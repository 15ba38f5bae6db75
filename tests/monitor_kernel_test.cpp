// SPDX-License-Identifier: GPL-2.0-or-later
// volbind-monitor on a real md driver, in a guest of the run's machine: a
// raid1 of the table is started, the monitor runs, and the kernel fails a
// member by hand. The record, on an ext4 disk of its own as on a real
// system, must hold the mark and the monitor must have said so before the
// guest loses power without any stop; the next boot's start must rebuild
// the member from the record alone, and the monitor must see the rebuild
// end. The host then finds both halves holding what was written after the
// failure. A record on a file system that is read-only at the failure gets
// the mark once the file system is writable.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common.h"
#include "guest.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t HALF = 8 * MiB;
constexpr int BOOT_SECONDS = 60;

std::string random_bytes(uint64_t bytes, uint64_t seed)
{
	std::mt19937_64 random(seed);
	std::string b(bytes, '\0');
	for (size_t i = 0; i < b.size(); i += 8) {
		uint64_t word = random();
		std::copy_n(reinterpret_cast<const char *>(&word), 8, b.begin() + static_cast<long>(i));
	}
	return b;
}

// A guest with the two halves of a raid1, /dev/mirror-a and /dev/mirror-b
// in the table, and the record on an ext4 disk of its own.
class Monitor : public testing::Test {
      protected:
	void SetUp() override
	{
		if (std::string why = testbed::guest_unavailable(); !why.empty())
			GTEST_SKIP() << why;
		if (std::string(GUEST_MONITOR).empty())
			GTEST_SKIP() << "no static copy of volbind-monitor in this build";
		if (std::system("command -v mke2fs >/dev/null") != 0)
			GTEST_SKIP() << "the record's disk needs mke2fs on the host (e2fsprogs)";
		guest = std::make_unique<testbed::Guest>();
		std::filesystem::copy_file(GUEST_MONITOR, guest->share() + "/bin/volbind-monitor");
		image_a = guest->add_disk(HALF);
		image_b = guest->add_disk(HALF);
		const std::string record_image = guest->add_disk(32 * MiB);
		ASSERT_EQ(std::system(("mke2fs -q -F -t ext4 " + record_image + " >/dev/null 2>&1").c_str()), 0);
		guest->put("alert", "#!/bin/sh\necho \"$*\" >>/share/alerts\n");
		std::filesystem::permissions(guest->share() + "/alert", std::filesystem::perms::owner_all);
	}

	// What every boot does first: the record's file system at /etc/volbind,
	// the table's names for the halves, the table, and the monitor, which
	// loads the md driver itself when it finds none, its errors into the
	// shared file monitor_log.
	std::string setup(const std::string &monitor_log) const
	{
		return "set -u\n"
		       "mkdir -p /etc/volbind && mount -t ext4 " +
		       guest->disk_node(2) +
		       " /etc/volbind || exit 10\n"
		       "ln -s " +
		       guest->disk_node(0) + " /dev/mirror-a && ln -s " + guest->disk_node(1) +
		       " /dev/mirror-b || exit 11\n"
		       "voltab /dev/md0 raid1 /dev/mirror-a /dev/mirror-b >/etc/mdtab || exit 12\n"
		       "volbind-monitor -x /share/alert 2>/share/" +
		       monitor_log +
		       " &\n"
		       "monitor=$!\n"
		       // Waits, at most $1 seconds, until the command $2 succeeds.
		       "within() { i=0; until sh -c \"$2\"; do [ $i -lt $(($1 * 20)) ] || return 1; sleep 0.05; "
		       "i=$((i + 1)); done; }\n"
		       "within 10 '[ -e /proc/mdstat ]' || exit 13\n";
	}

	std::unique_ptr<testbed::Guest> guest;
	std::string image_a, image_b;
};

constexpr const char *HEADER = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";

TEST_F(Monitor, AFailedMemberIsMarkedAtOnceAndRebuiltAfterAPowerLoss)
{
	const std::string half_b = guest->disk_node(1);
	const std::string first = random_bytes(HALF, 1), second = random_bytes(HALF, 2);
	guest->put("first", first);
	guest->put("second", second);

	// The first boot ends in a power loss: no stop, no sync, the record's
	// file system never unmounted.
	const std::string failed_line = "/dev/md0: /dev/mirror-b failed, marked out of date\n";
	ASSERT_TRUE(guest->boot(
		setup("monitor.err") +
			"volbind -r /dev/md0 >/share/start.out 2>/share/start.err || exit 14\n"
			"dd if=/share/first of=/dev/md0 bs=1M conv=fsync 2>/dev/null || exit 15\n"
			// The CPU time the waiting monitor takes: its user and system
			// clock ticks before and after 3 s.
			"ticks() { cut -d ' ' -f 14,15 /proc/$monitor/stat; }\n"
			"sleep 1; echo \"$(ticks) $(sleep 3; ticks)\" >/share/idle-ticks\n"
			"echo faulty >/sys/block/md0/md/dev-" +
			half_b.substr(5) +
			"/state || exit 16\n"
			"within 10 'grep -q mirror-b=failed@ /etc/volbind/state' || exit 17\n"
			"within 10 '[ -s /share/alerts ]' || exit 18\n"
			"cp /etc/volbind/state /share/state-failed\n"
			// A pass more finds nothing new to say.
			"volbind-monitor -1 >/share/once.out 2>/share/once.err; echo $? >/share/once.status\n"
			"dd if=/share/second of=/dev/md0 bs=1M conv=fsync 2>/dev/null || exit 19\n"
			"echo o >/proc/sysrq-trigger\n"
			"sleep 30\n",
		BOOT_SECONDS))
		<< guest->console();
	ASSERT_EQ(guest->read("status"), "")
		<< "the guest ended its script instead of losing power: " << guest->read("output");
	EXPECT_EQ(guest->read("start.out"), "");
	EXPECT_EQ(guest->read("start.err"), "");
	// Asleep in poll it takes none; a monitor that polled in a loop would
	// take every tick it could get, however loaded the host.
	unsigned long long user[2], system[2];
	ASSERT_EQ(sscanf(guest->read("idle-ticks").c_str(), "%llu %llu %llu %llu", &user[0], &system[0], &user[1],
			 &system[1]),
		  4)
		<< guest->read("idle-ticks");
	EXPECT_LT(user[1] + system[1] - user[0] - system[0], 5u) << guest->read("idle-ticks");
	EXPECT_EQ(guest->read("monitor.err"), failed_line);
	EXPECT_EQ(guest->read("alerts"), "failed /dev/md0 /dev/mirror-b\n");
	EXPECT_EQ(guest->read("once.out") + guest->read("once.err") + guest->read("once.status"), "0\n");
	std::string console = guest->console();
	std::erase(console, '\r');
	EXPECT_NE(console.find(failed_line), std::string::npos) << console;
	const std::string failed_record = std::string(HEADER) + "md0 dirty 16384,16384 /dev/mirror-b=failed@T\n";
	EXPECT_EQ(testbed::times_as_t(guest->read("state-failed")), failed_record);

	// The next boot starts the array from the table: the record alone says
	// which half to rebuild.
	ASSERT_TRUE(guest->boot(setup("monitor-again.err") +
					"cp /etc/volbind/state /share/state-after-power-loss\n"
					// A rebuild of 8 MiB at 4 MB/s takes 2 s, as one of a
					// real disk takes a while: the start has long written
					// the mark "rebuilding" when it ends.
					"echo 4000 >/proc/sys/dev/raid/speed_limit_max || exit 24\n"
					"volbind -r /dev/md0 >/share/again.out 2>/share/again.err\n"
					"echo $? >/share/again.status\n"
					"within 30 '[ \"$(cat /sys/block/md0/md/sync_action)\" = idle ]' || exit 20\n"
					"within 10 'grep -q rebuilt /share/monitor-again.err' || exit 21\n"
					"cmp /share/second /dev/md0 || exit 22\n"
					"volhalt /dev/md0 || exit 23\n"
					"cp /etc/volbind/state /share/state-stopped\n"
					"kill $monitor; wait $monitor; echo $? >/share/monitor.status\n"
					"umount /etc/volbind\n",
				BOOT_SECONDS))
		<< guest->console();
	ASSERT_EQ(guest->read("status"), "0\n") << guest->read("output");
	EXPECT_EQ(testbed::times_as_t(guest->read("state-after-power-loss")), failed_record);
	EXPECT_EQ(guest->read("again.out"), "");
	EXPECT_EQ(guest->read("again.err"), "/dev/md0: /dev/mirror-b is out of date, rebuilding it\n");
	EXPECT_EQ(guest->read("again.status"), "0\n");
	EXPECT_EQ(guest->read("monitor-again.err"), "/dev/md0: /dev/mirror-b is rebuilt\n");
	EXPECT_EQ(guest->read("alerts"), "failed /dev/md0 /dev/mirror-b\nrebuilt /dev/md0 /dev/mirror-b\n");
	EXPECT_EQ(guest->read("monitor.status"), "0\n");
	EXPECT_EQ(guest->read("state-stopped"), std::string(HEADER) + "md0 clean 16384,16384\n");
	EXPECT_TRUE(testbed::read_file(image_a) == second) << "the first half does not hold the data written last";
	EXPECT_TRUE(testbed::read_file(image_b) == second) << "the rebuilt half does not hold the data written last";
}

// The record on a file system not writable yet, as the root file system is
// early in a boot: the monitor says so once, and writes the mark once it can
// without a further event.
TEST_F(Monitor, AMarkThatCannotBeWrittenIsWrittenOnceItCanBe)
{
	ASSERT_TRUE(guest->boot(setup("monitor.err") +
					"volbind -r /dev/md0 || exit 20\n"
					"mount -o remount,ro /etc/volbind || exit 21\n"
					"echo faulty >/sys/block/md0/md/dev-" +
					guest->disk_node(0).substr(5) +
					"/state || exit 22\n"
					"within 10 'grep -q Read-only /share/monitor.err' || exit 23\n"
					"mount -o remount,rw /etc/volbind || exit 24\n"
					"within 20 'grep -q mirror-a=failed@ /etc/volbind/state' || exit 25\n"
					"cp /etc/volbind/state /share/state\n"
					"kill $monitor; wait $monitor\n"
					"umount /etc/volbind\n",
				BOOT_SECONDS))
		<< guest->console();
	ASSERT_EQ(guest->read("status"), "0\n") << guest->read("output");
	EXPECT_EQ(guest->read("monitor.err"), "/dev/md0: /etc/volbind/state: Read-only file system\n"
					      "/dev/md0: /dev/mirror-a failed, marked out of date\n");
	EXPECT_EQ(testbed::times_as_t(guest->read("state")),
		  std::string(HEADER) + "md0 dirty 16384,16384 /dev/mirror-a=failed@T\n");
	EXPECT_EQ(guest->read("alerts"), "failed /dev/md0 /dev/mirror-a\n");
}

} // namespace
