// SPDX-License-Identifier: GPL-2.0-or-later
// The requests through the md driver's current interface, in process and
// without root, against a model of the driver (current_driver_model.h):
// the sequences of calls, the slots of the members, the undo of a failed
// start, and every start and register the tool refuses itself. Each run of
// requests is a child process, as each run of the tool is a process of its
// own. The guests' suites prove the same on real kernels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "current_driver_model.h"
#include "runner.h"
#include "volbind.h"

namespace {

// The components of the tests, /dev/c0 ... /dev/c29, of 1 MiB each.
std::string component(int n)
{
	return "/dev/c" + std::to_string(n);
}

std::string md(unsigned n)
{
	return "/dev/md" + std::to_string(n);
}

// A table entry's components.
struct Entry {
	std::vector<std::string> paths;
	std::vector<char *> vector;
	explicit Entry(std::vector<std::string> components) : paths(std::move(components))
	{
		for (std::string &path : paths)
			vector.push_back(path.data());
		vector.push_back(nullptr);
	}
	char *const *members() const { return vector.data(); }
};

// The requests a run makes, from within the run.
int register_component(unsigned array, const std::string &path, int position, const Entry *entry = nullptr)
{
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = REGISTER_DEV,
						.arg = static_cast<uint32_t>(md_device_of(path.c_str())),
						.md = dev.c_str(),
						.component = path.c_str(),
						.position = position,
						.members = entry != nullptr ? entry->members() : nullptr});
}

int start(unsigned array, uint32_t word, const Entry *entry = nullptr)
{
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = START_MD,
						.arg = word,
						.md = dev.c_str(),
						.members = entry != nullptr ? entry->members() : nullptr});
}

int stop(unsigned array)
{
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = STOP_MD, .arg = 0, .md = dev.c_str()});
}

// What a run gives: its messages and what each request returned ("0", "-1
// EBUSY", "reported", "as listed").
struct Outcome {
	std::string err;
	std::string outcomes;
	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &r)
{
	return out << "{err \"" << r.err << "\", outcomes \"" << r.outcomes << "\"}";
}

// Makes the requests of one run in a child process of the runner (which
// needs no root for it); the model's record starts empty.
Outcome run(const std::function<std::vector<int>()> &requests)
{
	model::driver().record[0] = '\0';
	model::driver().outcomes[0] = '\0';
	testbed::Run how;
	how.mdtab_kind = testbed::TableKind::inherited;
	testbed::Result r = testbed::run_in_child(
		[&] {
			std::string outcomes;
			for (int result : requests()) {
				const int saved_errno = errno;
				outcomes += outcomes.empty() ? "" : ", ";
				if (result == -1)
					outcomes += std::string("-1 ") + strerrorname_np(saved_errno);
				else if (result == REFUSED_REPORTED)
					outcomes += "reported";
				else if (result == RUNNING_AS_LISTED)
					outcomes += "as listed";
				else
					outcomes += std::to_string(result);
			}
			snprintf(model::driver().outcomes, sizeof model::driver().outcomes, "%s", outcomes.c_str());
			return 0;
		},
		how);
	return {r.err, model::driver().outcomes};
}

std::string record()
{
	return model::driver().record;
}

class CurrentInterface : public testing::Test {
      protected:
	void SetUp() override
	{
		model::reset();
		model::add_array(0);
		for (int i = 0; i < 30; i++)
			model::add_device(component(i), static_cast<unsigned>(i + 1), 2048);
	}
	// Errno of a request, for the requests that fail.
	static int errno_after(int result) { return result == -1 ? errno : 0; }
};

constexpr uint32_t RAID0_8K = 0x00020001, RAID1_8K = 0x00030001, RAID5_8K = 0x00040001, LINEAR_4K = 0x00010000;

TEST_F(CurrentInterface, ADriverThatAnswersGetsTheRequestsAsTheyAre)
{
	model::driver().answers_legacy = true;
	EXPECT_EQ(run([] {
			  return std::vector{register_component(0, component(0), 0), start(0, RAID1_8K), stop(0)};
		  }),
		  (Outcome{"", "0, 0, 0"}));
	EXPECT_EQ(record(), "legacy 0x0901 md0 0x701\nlegacy 0x0902 md0 0x30001\nlegacy 0x0903 md0 0x0\n");
}

TEST_F(CurrentInterface, ABlockDeviceThatIsNoArrayKeepsItsRefusal)
{
	EXPECT_EQ(run([] { return std::vector{stop(7)}; }), (Outcome{"", "-1 ENOTTY"}));
	EXPECT_EQ(record(), "");
}

TEST_F(CurrentInterface, RegistersSetTheArrayUpAndFillTheSlotsInOrder)
{
	EXPECT_EQ(run([] {
			  return std::vector{register_component(0, component(0), 0),
					     register_component(0, component(1), 1)};
		  }),
		  (Outcome{"", "0, 0"}));
	EXPECT_EQ(record(), "legacy 0x0901 md0 0x701 ENOTTY\n"
			    "GET_ARRAY_INFO md0 ENODEV\n"
			    "SET_ARRAY_INFO md0 raid_disks 27 not persistent\n"
			    "ADD_NEW_DISK md0 7:1 number 0 slot 0\n"
			    "GET_ARRAY_INFO md0\n"
			    "ADD_NEW_DISK md0 7:2 number 1 slot 1\n");
}

TEST_F(CurrentInterface, AComponentRefusedInTheMiddleLeavesItsSlotForALaterRun)
{
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "ADD_NEW_DISK md0 7:2 number 1 slot 1");
	model::driver().fail_errno = EBUSY;
	EXPECT_EQ(run([] {
			  return std::vector{register_component(0, component(0), 0),
					     register_component(0, component(1), 1),
					     register_component(0, component(2), 2)};
		  }),
		  (Outcome{"", "0, -1 EBUSY, 0"}));
	model::driver().fail_call[0] = '\0';
	const Entry entry({component(0), component(1), component(2)});
	EXPECT_EQ(run([&] { return std::vector{start(0, RAID0_8K, &entry)}; }),
		  (Outcome{"/dev/md0: not started, a member slot is empty\n", "reported"}));
	EXPECT_EQ(record().find("write"), std::string::npos) << record();

	// The next run finds slot 1 free first.
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(1), 0)}; }), (Outcome{"", "0"}));
	EXPECT_NE(record().find("ADD_NEW_DISK md0 7:2 number 1 slot 1\n"), std::string::npos) << record();
	EXPECT_EQ(run([&] { return std::vector{start(0, RAID0_8K, &entry)}; }), (Outcome{"", "0"}));
	EXPECT_NE(record().find("write raid_disks 3\n"), std::string::npos) << record();
}

TEST_F(CurrentInterface, NoMoreMembersThanSlots)
{
	EXPECT_EQ(run([] {
			  std::vector<int> results;
			  for (int i = 0; i < 28; i++)
				  results.push_back(register_component(0, component(i), i));
			  return std::vector{results[26], results[27]};
		  }),
		  (Outcome{"/dev/c27: not registered, /dev/md0 has no free member slot\n", "0, reported"}));
}

TEST_F(CurrentInterface, AFreshArrayWhoseFirstMemberIsRefusedIsClearedAgain)
{
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "ADD_NEW_DISK md0 7:1 number 0 slot 0");
	model::driver().fail_errno = ENXIO;
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(0), 0)}; }), (Outcome{"", "-1 ENXIO"}));
	EXPECT_NE(record().find("ADD_NEW_DISK md0 7:1 number 0 slot 0\nwrite array_state clear\n"), std::string::npos)
		<< record();
	EXPECT_FALSE(model::driver().arrays[0].set_up);
}

// The members given in one run, then the start in another.
Outcome assembled_and_started(int members, uint32_t word, const Entry *entry = nullptr)
{
	run([&] {
		std::vector<int> results;
		for (int i = 0; i < members; i++)
			results.push_back(register_component(0, component(i), i));
		return results;
	});
	return run([&] { return std::vector{start(0, word, entry)}; });
}

TEST_F(CurrentInterface, AStartWritesEachLevelsGeometryAfterReadingItsOldText)
{
	const struct {
		uint32_t word;
		int members;
		std::string writes;
	} cases[] = {
		{LINEAR_4K, 2, "level linear\nchunk_size 4096\nlayout 0\nraid_disks 2\n"},
		{RAID0_8K, 3, "level raid0\nchunk_size 8192\nlayout 1\nraid_disks 3\n"},
		{RAID1_8K, 2, "level raid1\nchunk_size 8192\nlayout 0\nraid_disks 2\nresync_start none\n"},
		{RAID5_8K | 0x0200, 3, "level raid5\nchunk_size 8192\nlayout 0\nraid_disks 3\nresync_start 0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.writes);
		SetUp();
		EXPECT_EQ(assembled_and_started(c.members, c.word), (Outcome{"", "0"}));
		char word[16];
		snprintf(word, sizeof word, "0x%x", c.word);
		std::string expected =
			"legacy 0x0902 md0 " + std::string(word) + " ENOTTY\nread array_state\nGET_ARRAY_INFO md0\n";
		for (int n = 0; n < c.members; n++)
			expected += "GET_DISK_INFO md0 " + std::to_string(n) + "\n";
		std::string writes = c.writes;
		for (size_t at = 0; at < writes.size();) {
			size_t end = writes.find('\n', at);
			std::string line = writes.substr(at, end - at);
			expected += "read " + line.substr(0, line.find(' ')) + "\nwrite " + line + "\n";
			at = end + 1;
		}
		EXPECT_EQ(record(), expected + "RUN_ARRAY md0\n");
	}
}

TEST_F(CurrentInterface, Raid5AlwaysRecomputesItsParity)
{
	strcpy(model::driver().arrays[0].resync_start, "none");
	EXPECT_EQ(assembled_and_started(3, RAID5_8K), (Outcome{"", "0"}));
	EXPECT_STREQ(model::driver().arrays[0].resync_start, "0");
}

TEST_F(CurrentInterface, AFailedStartPutsBackWhatItChangedLastFirst)
{
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "write layout 1");
	model::driver().fail_errno = EIO;
	EXPECT_EQ(assembled_and_started(2, RAID0_8K), (Outcome{"", "-1 EIO"}));
	const std::string r = record();
	EXPECT_NE(r.find("write layout 1\nwrite chunk_size 0\nwrite level \n"), std::string::npos) << r;
	EXPECT_EQ(r.find("RUN_ARRAY"), std::string::npos) << r;
	EXPECT_STREQ(model::driver().arrays[0].level, "");

	SetUp();
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "RUN_ARRAY md0");
	model::driver().fail_errno = EINVAL;
	EXPECT_EQ(assembled_and_started(2, RAID1_8K), (Outcome{"", "-1 EINVAL"}));
	EXPECT_NE(record().find("RUN_ARRAY md0\nwrite resync_start 0\nwrite raid_disks 27\nwrite layout 0\n"
				"write chunk_size 0\nwrite level \n"),
		  std::string::npos)
		<< record();
}

TEST_F(CurrentInterface, APersonalityTheKernelLacksIsNamed)
{
	model::driver().personalities &= ~(1u << 1);
	EXPECT_EQ(assembled_and_started(2, LINEAR_4K),
		  (Outcome{"/dev/md0: not started, the running kernel lacks the linear personality\n", "reported"}));
	EXPECT_STREQ(model::driver().arrays[0].level, "");
	EXPECT_FALSE(model::driver().arrays[0].running);
}

TEST_F(CurrentInterface, StartsRefusedWithoutAChange)
{
	const Entry table({component(0), component(1)}), swapped({component(1), component(0)}),
		longer({component(0), component(1), component(2)}), shorter({component(0)});
	const struct {
		const char *name;
		uint32_t word;
		int members;
		const Entry *entry;
		Outcome refusal;
	} cases[] = {
		{"members as listed", RAID1_8K, 2, &table, {"", "0"}},
		{"swapped",
		 RAID1_8K,
		 2,
		 &swapped,
		 {"/dev/md0: not started, its members differ from the table\n", "reported"}},
		{"one more in the table",
		 RAID1_8K,
		 2,
		 &longer,
		 {"/dev/md0: not started, its members differ from the table\n", "reported"}},
		{"one more in the array",
		 RAID1_8K,
		 2,
		 &shorter,
		 {"/dev/md0: not started, its members differ from the table\n", "reported"}},
		// 2048 sectors of each member, 1 MiB: a chunk of 2 MiB is larger.
		{"chunk beyond the members",
		 0x00020009,
		 2,
		 nullptr,
		 {"/dev/md0: not started, its chunk is larger than its smallest member\n", "reported"}},
		{"a mirror has no chunks", 0x00030009, 2, nullptr, {"", "0"}},
		{"factor beyond 1 GiB", 0x00020013, 2, nullptr, {"", "-1 ERANGE"}},
		{"factor of 128", 0x00020080, 2, nullptr, {"", "-1 ERANGE"}},
		{"raid5 over one member", RAID5_8K, 1, nullptr, {"", "-1 EINVAL"}},
		{"no personality", 0xffffffff, 2, nullptr, {"", "-1 EINVAL"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		EXPECT_EQ(assembled_and_started(c.members, c.word, c.entry), c.refusal);
		if (c.refusal.outcomes != "0") {
			EXPECT_EQ(record().find("write"), std::string::npos) << record();
		}
	}
}

TEST_F(CurrentInterface, AnArrayRunningWithTheTablesMembersIsLeftAsItIs)
{
	const Entry table({component(0), component(1)}), swapped({component(1), component(0)});
	assembled_and_started(2, RAID1_8K);
	EXPECT_EQ(run([&] { return std::vector{register_component(0, component(0), 0, &table)}; }),
		  (Outcome{"", "as listed"}));
	EXPECT_EQ(record().find("ADD_NEW_DISK"), std::string::npos) << record();
	EXPECT_EQ(run([&] { return std::vector{register_component(0, component(1), 0, &swapped)}; }),
		  (Outcome{"", "-1 EINVAL"}));
}

TEST_F(CurrentInterface, ARunOverMoreArraysThanItKeepsGoesOn)
{
	for (unsigned n = 1; n <= 64; n++)
		model::add_array(n);
	EXPECT_EQ(run([] {
			  std::vector<int> results;
			  for (unsigned n = 0; n <= 64; n++)
				  results.push_back(stop(n));
			  results.push_back(stop(0));
			  int failed = 0;
			  for (int result : results)
				  failed += result != 0;
			  return std::vector{failed};
		  }),
		  (Outcome{"", "0"}));
	const std::string r = record();
	EXPECT_EQ(r.substr(r.size() - 15), "STOP_ARRAY md0\n") << r;
}

} // namespace
