// SPDX-License-Identifier: GPL-2.0-or-later
// The requests through the md driver's current interface, in process and
// without root, against the model of the driver (md_model.h):
// the sequences of calls, the slots of the members, the undo of a failed
// start, and every start and register the tool refuses itself. Each run of
// requests is a child process, as each run of the tool is a process of its
// own. The guests' suites prove the same on real kernels.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "md_model.h"
#include "runner.h"
#include "volbind.h"

namespace {

// The components of the tests, /dev/c0 ... /dev/c29, of 1 MiB each.
std::string component(int n)
{
	// SetUp gives component n the minor n + 1, so /dev/c0 is device 7:1. That is why a register of
	// it carries the number 0x00000701 in the record of calls.
	return "/dev/c" + std::to_string(n);
}

std::string md(unsigned n)
{
	return "/dev/md" + std::to_string(n);
}

// A table entry's components.
struct Entry {
	// The strings own the text and the vector holds pointers into them, so the paths must not be
	// changed, and a copy must not outlive the Entry it was copied from: its pointers would still
	// lead to the first one's strings.
	std::vector<std::string> paths;
	std::vector<char *> vector;
	explicit Entry(std::vector<std::string> components) : paths(std::move(components))
	{
		for (std::string &path : paths)
			vector.push_back(path.data());
		// The null ends the list for the tool, as in an argument vector. It makes vector.size()
		// one more than the number of components, which the loop in from_table allows for.
		vector.push_back(nullptr);
	}
	char *const *members() const { return vector.data(); }
};

// The requests a run makes, from within the run.
int register_component(unsigned array, const std::string &path, int position, const Entry *entry = nullptr)
{
	// The position counts within the run and is not by itself the slot: a later run that registers
	// at position 0 can land in slot 1 when that is the first free one. With no entry the request
	// names no table, so the array's members are not compared with one.
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = REGISTER_DEV,
						.arg = static_cast<uint32_t>(md_device_of(path.c_str())),
						.md = dev.c_str(),
						.component = path.c_str(),
						.position = position,
						.members = entry != nullptr ? entry->members() : nullptr});
}

int start(unsigned array, uint32_t word, const Entry *entry = nullptr, int degraded = 0, const Entry *given = nullptr)
{
	// The members come from a table entry and are compared with the array slot by slot; given
	// holds the words of a command line, where "missing" stands for an empty slot. The degraded
	// argument is 0, DEGRADED or DEGRADED_UNCLEAN. With neither list the start takes the array's
	// members as they are.
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = START_MD,
						.arg = word,
						.md = dev.c_str(),
						.members = entry != nullptr ? entry->members() : nullptr,
						.given = given != nullptr ? given->members() : nullptr,
						.degraded = degraded});
}

int stop(unsigned array, const Entry *entry = nullptr)
{
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = STOP_MD,
						.arg = 0,
						.md = dev.c_str(),
						.members = entry != nullptr ? entry->members() : nullptr});
}

int take_out(unsigned array, const std::string &path)
{
	const std::string dev = md(array);
	return md_request(model::fd_of(array), {.request = TAKE_OUT,
						.arg = static_cast<uint32_t>(md_device_of(path.c_str())),
						.md = dev.c_str(),
						.component = path.c_str()});
}

// What a run gives: its messages and what each request returned ("0", "-1
// EBUSY", "reported", "as listed").
struct Outcome {
	std::string err;
	std::string outcomes;
	bool operator==(const Outcome &) const = default;
};

// Lets a failed EXPECT_EQ print both texts in readable form; it has to stand in Outcome's
// namespace for the test library to find it.
std::ostream &operator<<(std::ostream &out, const Outcome &r)
{
	return out << "{err \"" << r.err << "\", outcomes \"" << r.outcomes << "\"}";
}

// Makes the requests of one run in a child process of the runner (which
// needs no root for it); the model's record starts empty.
Outcome run(const std::function<std::vector<int>()> &requests)
{
	// Emptied before the child starts, so that what is read afterwards belongs to this run.
	// Arrays, devices and fail_call stay as they are: a member registered in one run is there for
	// a start in the next, and a failure that was set up goes on failing until it is cleared.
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
				// A -1 is told by the name of its errno, and the tool's own answers by words. A
				// result without a branch of its own is printed as a number, which is why the test
				// of an array running otherwise compares with std::to_string(MD_OTHERWISE).
				if (result == -1)
					outcomes += std::string("-1 ") + strerrorname_np(saved_errno);
				else if (result == MD_REFUSED)
					outcomes += "reported";
				else if (result == MD_AS_LISTED)
					outcomes += "as listed";
				else if (result == -2)
					outcomes += "skipped";
				else
					outcomes += std::to_string(result);
			}
			// The child's strings end with its process, so the text goes into the shared model for
			// the parent to read. It is cut to the size of that buffer.
			snprintf(model::driver().outcomes, sizeof model::driver().outcomes, "%s", outcomes.c_str());
			return 0;
		},
		how);
	// The child's exit status is not looked at. Because outcomes was emptied beforehand, a child
	// that ends before its last step leaves it empty, and the comparison with the expected results
	// fails.
	return {r.err, model::driver().outcomes};
}

std::string record()
{
	return model::driver().record;
}

class CurrentInterface : public testing::Test {
      protected:
	// Tests that go through a table of cases call this again for each case, so it has to bring
	// everything back to the beginning, whatever the last case left behind.
	void SetUp() override
	{
		record_file = temp.path() + "/state";
		// The tool's code finds its record of members through this global pointer, which leads
		// into record_file; that string must stay unchanged while a run may read it. A test that
		// points it elsewhere has to do so after SetUp, which sets it back.
		record_path = record_file.c_str();
		// On a second SetUp within one test the file of the previous case would otherwise still be
		// there and decide the next start. The first time there is nothing to remove, and the
		// failure is ignored.
		unlink(record_file.c_str());
		model::reset();
		model::add_array(0);
		// Thirty devices are more than the 27 slots of an array, which the test of a full array
		// needs. Each has 2048 sectors, the size that appears in the record's lines as
		// "2048,2048".
		for (int i = 0; i < 30; i++)
			model::add_device(component(i), static_cast<unsigned>(i + 1), 2048);
	}
	// Errno of a request, for the requests that fail.
	static int errno_after(int result) { return result == -1 ? errno : 0; }

	testbed::TempDir temp{"voltest-record"};
	std::string record_file;
};

// The upper half is the personality code: 1 linear, 2 raid0, 3 raid1, 4 raid5. The low byte is the
// chunk factor, 4 KiB shifted left by it: factor 0 gives 4096 bytes, factor 1 gives 8192, factor 9
// gives 2 MiB.
constexpr uint32_t RAID0_8K = 0x00020001, RAID1_8K = 0x00030001, RAID5_8K = 0x00040001, LINEAR_4K = 0x00010000;

TEST_F(CurrentInterface, ADriverThatAnswersGetsTheRequestsAsTheyAre)
{
	// With the older requests answered, nothing of the current interface may be called: the record
	// has the three requests and no lock, no array info and no attribute.
	model::driver().answers_legacy = true;
	EXPECT_EQ(run([] {
			  return std::vector{register_component(0, component(0), 0), start(0, RAID1_8K), stop(0)};
		  }),
		  (Outcome{"", "0, 0, 0"}));
	EXPECT_EQ(record(), "md0 register 0x00000701 ok\nmd0 start 0x00030001 ok\nmd0 stop 0x00000000 ok\n");
}

TEST_F(CurrentInterface, ABlockDeviceThatIsNoArrayKeepsItsRefusal)
{
	// The model has no array of minor 7. The ENOTTY reaches the caller unchanged and without a
	// message, and the empty record shows that no call was made on an array.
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
	// The older request is tried first and its ENOTTY turns the run to the current interface.
	// ENODEV then means an array not set up yet, so it gets room for all 27 slots before its first
	// member. The second register repeats neither the older request nor the lock: the run
	// remembers both.
	EXPECT_EQ(record(), "md0 register 0x00000701 ENOTTY\n"
			    "lock md0\n"
			    "GET_ARRAY_INFO md0 ENODEV\n"
			    "SET_ARRAY_INFO md0 raid_disks 27 not persistent\n"
			    "ADD_NEW_DISK md0 7:1 number 0 slot 0\n"
			    "GET_ARRAY_INFO md0\n"
			    "read array_state\n"
			    "ADD_NEW_DISK md0 7:2 number 1 slot 1\n");
}

TEST_F(CurrentInterface, AComponentRefusedInTheMiddleLeavesItsSlotForALaterRun)
{
	// The text must match a line of the record exactly, number and slot included. Here it fails
	// the second of three registers; the third still goes to slot 2, so the hole stays where the
	// refused component belongs.
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "ADD_NEW_DISK md0 7:2 number 1 slot 1");
	model::driver().fail_errno = EBUSY;
	EXPECT_EQ(run([] {
			  return std::vector{register_component(0, component(0), 0),
					     register_component(0, component(1), 1),
					     register_component(0, component(2), 2)};
		  }),
		  (Outcome{"", "0, -1 EBUSY, 0"}));
	// The failure is part of the shared model and would hit the later runs as well, among them the
	// one that fills slot 1.
	model::driver().fail_call[0] = '\0';
	const Entry entry({component(0), component(1), component(2)});
	// Slots 0 and 2 are taken and slot 1 is empty, so the start is refused before the first
	// attribute is written.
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
			  // Indexes 0 to 26 fill the 27 slots. The last two results are enough to show the
			  // limit: the 27th member is accepted, the 28th refused with a message of the tool's
			  // own.
			  return std::vector{results[26], results[27]};
		  }),
		  (Outcome{"/dev/c27: not registered, /dev/md0 has no free member slot\n", "0, reported"}));
}

TEST_F(CurrentInterface, AFreshArrayWhoseFirstMemberIsRefusedIsClearedAgain)
{
	// The array was set up by this very run and has no member, so a refusal at slot 0 must undo
	// the setup too. Left set up, it would no longer answer as a fresh array. Compare the refusal
	// at slot 1 above, where a member is there and the array is kept.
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
	// The first run's results are dropped, and the second run empties the record, so callers see
	// the start alone. As a process of its own, the start knows nothing of the registers: it tries
	// the older request again and reads the members back from the array.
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
	// raid1 and raid5 look at their members first.
	const struct {
		// The writes are listed in the order the start must make them; recorded says whether the
		// start also lists the members, as it does for the levels with redundancy. The layout is 1
		// for raid0 and 0 for the others, and resync_start is written for raid1 and raid5 alone.
		uint32_t word;
		int members;
		std::string writes;
		bool recorded;
	} cases[] = {
		{LINEAR_4K, 2, "level linear\nchunk_size 4096\nlayout 0\nraid_disks 2\n", false},
		{RAID0_8K, 3, "level raid0\nchunk_size 8192\nlayout 1\nraid_disks 3\n", false},
		{RAID1_8K, 2, "level raid1\nchunk_size 8192\nlayout 0\nraid_disks 2\nresync_start none\n", true},
		{RAID5_8K | 0x0200, 3, "level raid5\nchunk_size 8192\nlayout 0\nraid_disks 3\nresync_start 0\n", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.writes);
		SetUp();
		EXPECT_EQ(assembled_and_started(c.members, c.word), (Outcome{"", "0"}));
		char word[16];
		snprintf(word, sizeof word, "0x%08x", c.word);
		std::string expected =
			"md0 start " + std::string(word) + " ENOTTY\nread array_state\nGET_ARRAY_INFO md0\n";
		for (int n = 0; n < c.members; n++)
			expected += "GET_DISK_INFO md0 " + std::to_string(n) + "\n";
		if (c.recorded)
			expected += "list md0\n";
		std::string writes = c.writes;
		// Turns each expected write into the read of the same attribute followed by the write. For
		// "level linear\nchunk_size 4096\n" the first line ends at 12, giving "read level" and
		// "write level linear", and the next line begins at 13. The old text has to be read first
		// because an undo writes it back.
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
	// The value says that nothing is left to resynchronise; the start must still write 0 over it,
	// so that the parity is computed anew and not taken from whatever the members held.
	strcpy(model::driver().arrays[0].resync_start, "none");
	EXPECT_EQ(assembled_and_started(3, RAID5_8K), (Outcome{"", "0"}));
	EXPECT_STREQ(model::driver().arrays[0].resync_start, "0");
}

TEST_F(CurrentInterface, AFailedStartPutsBackWhatItChangedLastFirst)
{
	// The third attribute fails after level and chunk_size were changed. Those two go back in
	// reverse order to the texts read before them, "0" and the empty level, whose line therefore
	// ends in a space. The layout was never changed and is not written again.
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "write layout 1");
	model::driver().fail_errno = EIO;
	EXPECT_EQ(assembled_and_started(2, RAID0_8K), (Outcome{"", "-1 EIO"}));
	const std::string r = record();
	EXPECT_NE(r.find("write layout 1\nwrite chunk_size 0\nwrite level \n"), std::string::npos) << r;
	EXPECT_EQ(r.find("RUN_ARRAY"), std::string::npos) << r;
	EXPECT_STREQ(model::driver().arrays[0].level, "");

	// Starts afresh, which also clears the failure set above. Now the last step fails, so all five
	// attributes are undone, raid_disks to the 27 of the setup.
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
	// The bit is that of personality code 1, the upper half of LINEAR_4K; the other personalities
	// stay. Afterwards the level must be empty again, so that a later start with another
	// personality finds the array as it was.
	model::driver().personalities &= ~(1u << 1);
	EXPECT_EQ(assembled_and_started(2, LINEAR_4K),
		  (Outcome{"/dev/md0: not started, the running kernel lacks the linear personality\n", "reported"}));
	EXPECT_STREQ(model::driver().arrays[0].level, "");
	EXPECT_FALSE(model::driver().arrays[0].running);
}

TEST_F(CurrentInterface, StartsRefusedWithoutAChange)
{
	// The same two devices in the other order count as different members: the comparison goes slot
	// by slot, since the order decides where the data lies.
	const Entry table({component(0), component(1)}), swapped({component(1), component(0)}),
		longer({component(0), component(1), component(2)}), shorter({component(0)});
	// A refusal told as "reported" has printed its message already, while "-1 ERANGE" leaves the
	// message to the caller. Factor 0x13 is 19, and 4 KiB shifted by 19 is 2 GiB, beyond the limit
	// of 1 GiB. Factor 9 is too large for raid0 over members of 1 MiB, yet fine for a mirror.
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
		{"raid5 over one member",
		 RAID5_8K,
		 1,
		 nullptr,
		 {"/dev/md0: not started, raid5 needs at least 2 members\n", "reported"}},
		{"no personality",
		 0xffffffff,
		 2,
		 nullptr,
		 {"/dev/md0: not started, no personality given\n", "reported"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		EXPECT_EQ(assembled_and_started(c.members, c.word, c.entry), c.refusal);
		// The two cases that succeed do write the geometry; for the refusals a single write would
		// already mean a changed array.
		if (c.refusal.outcomes != "0") {
			EXPECT_EQ(record().find("write"), std::string::npos) << record();
		}
	}
}

TEST_F(CurrentInterface, AnArrayRunningWithTheTablesMembersIsLeftAsItIs)
{
	// The array runs with c0 in slot 0 and c1 in slot 1. Against the first table this is what was
	// asked for and nothing is added; against the second, c1 should be in slot 0, and the message
	// names the slot it really has.
	const Entry table({component(0), component(1)}), swapped({component(1), component(0)});
	assembled_and_started(2, RAID1_8K);
	EXPECT_EQ(run([&] { return std::vector{register_component(0, component(0), 0, &table)}; }),
		  (Outcome{"", "as listed"}));
	EXPECT_EQ(record().find("ADD_NEW_DISK"), std::string::npos) << record();
	EXPECT_EQ(run([&] { return std::vector{register_component(0, component(1), 0, &swapped)}; }),
		  (Outcome{"/dev/c1: not registered, it is a member of /dev/md0 in slot 1\n", "reported"}));
}

TEST_F(CurrentInterface, AnArrayRunningOtherwiseThanTheTableSaysIsNamedAndCounted)
{
	const Entry table({component(0), component(1)});
	// The first three columns are the texts the array's attributes hold, the word is what the
	// table asks for. An empty outcome stands for "as listed". The chunk size is told in KiB, so
	// 4096 becomes "4k".
	const struct {
		const char *level;
		const char *chunk;
		const char *layout;
		uint32_t word;
		std::string outcome;
	} cases[] = {
		{"raid1", "0", "0", RAID0_8K,
		 "/dev/md0: runs as raid1, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "4096", "1", RAID0_8K,
		 "/dev/md0: runs as raid0 with 4k chunks, layout 1, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "8192", "2", RAID0_8K,
		 "/dev/md0: runs as raid0 with 8k chunks, layout 2, the table says raid0 with 8k chunks, layout 1\n"},
		{"raid0", "8192", "1", RAID0_8K, ""},
		// A mirror's chunk size is no part of its geometry.
		{"raid1", "65536", "0", RAID1_8K, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.outcome);
		SetUp();
		model::Array &a = model::running_array(
			0, c.level, {md_device_of(component(0).c_str()), md_device_of(component(1).c_str())});
		// Set after running_array, which leaves its own geometry behind, so that each case differs
		// from the table in just the attribute it is about.
		strcpy(a.chunk_size, c.chunk);
		strcpy(a.layout, c.layout);
		EXPECT_EQ(run([&] {
				  const std::string dev = md(0);
				  // Built by hand because register_component passes no table_word, and without
				  // that word there is no geometry to compare.
				  return std::vector<int>{
					  md_request(model::fd_of(0),
						     {.request = REGISTER_DEV,
						      .arg = static_cast<uint32_t>(md_device_of(component(0).c_str())),
						      .md = dev.c_str(),
						      .component = component(0).c_str(),
						      .members = table.members(),
						      .table_word = static_cast<int>(c.word)})};
			  }),
			  (Outcome{c.outcome, c.outcome.empty() ? "as listed" : std::to_string(MD_OTHERWISE)}));
	}
}

TEST_F(CurrentInterface, ARunOverMoreArraysThanItKeepsGoesOn)
{
	// With md0 from SetUp this makes 65 arrays, all stopped by a single process, and then md0 once
	// more.
	for (unsigned n = 1; n <= 64; n++)
		model::add_array(n);
	EXPECT_EQ(run([] {
			  std::vector<int> results;
			  for (unsigned n = 0; n <= 64; n++)
				  results.push_back(stop(n));
			  results.push_back(stop(0));
			  // Counting the failures keeps 66 results down to one number, so the expected "0"
			  // means that no stop failed.
			  int failed = 0;
			  for (int result : results)
				  failed += result != 0;
			  return std::vector{failed};
		  }),
		  (Outcome{"", "0"}));
	const std::string r = record();
	// The last 15 characters are exactly "STOP_ARRAY md0" and its newline: the repeated stop still
	// goes through the current interface, although many arrays came in between.
	EXPECT_EQ(r.substr(r.size() - 15), "STOP_ARRAY md0\n") << r;
}

// The record of members out of date, and how every start, stop and
// register honours it.
class Redundancy : public CurrentInterface {
      protected:
	void SetUp() override
	{
		// The base class empties and refills the model first; only then can the device numbers be
		// looked up. They come out the same each time, so dev[n] belongs to /dev/cn after a
		// repeated SetUp too.
		CurrentInterface::SetUp();
		for (int i = 0; i < 4; i++)
			dev[i] = md_device_of(component(i).c_str());
	}
	// The record's text with every time as T.
	std::string record_text() const { return testbed::times_as_t(testbed::read_file(record_file)); }
	// Two records meet in these tests: record() is the model's list of calls, while this file is
	// the tool's own memory of members out of date, which lasts from run to run. A file written
	// here has no header line, and the tool adds none to it, as the expected texts show.
	void write_record(const std::string &lines) const { ASSERT_TRUE(testbed::write_file(record_file, lines)); }
	// The index is that of the component, whatever slot it is in now. A member removed from the
	// array is not found and throws, so a test that gets a result also knows that the device is in
	// the array.
	model::Member &member(int slot_or_number)
	{
		for (model::Member &m : model::driver().arrays[0].members)
			if (m.dev == dev[slot_or_number])
				return m;
		throw std::runtime_error("no such member");
	}
	// Registers the entry's components that exist in the model, by
	// position, and starts the array as a run from the table does.
	Outcome from_table(const Entry &entry, uint32_t word, int degraded = 0)
	{
		return run([&] {
			std::vector<int> results;
			// The bound leaves out the closing null. A component whose device is absent is passed
			// over here, but the start still gets the whole entry and so notices the gap.
			for (size_t i = 0; i + 1 < entry.vector.size(); i++) {
				if (md_device_of(entry.paths[i].c_str()) == 0)
					continue;
				int r = register_component(0, entry.paths[i], static_cast<int>(i), &entry);
				// Registers that return 0 are left out of the list, so a plain run shows just the
				// result of its start, and "as listed, 0" means that one register found the array
				// already running.
				if (r != 0)
					results.push_back(r);
			}
			results.push_back(start(0, word, &entry, degraded));
			return results;
		});
	}
	// The first line of a record file that the tool creates itself. The tests of such files put it
	// in front of the line for md0.
	static constexpr const char *HEADER = "# Members of md arrays out of date, kept by volbind: see volbind(8).\n";
	dev_t dev[4];
};

TEST_F(Redundancy, AFailedHalfIsNotedAtTheStopAndRebuiltAtTheNextStart)
{
	const Entry table({component(0), component(1)});
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"", "0"}));
	// The numbers are the members' sizes in slot order. The line says dirty for as long as the
	// array runs, so a machine that goes down without a stop leaves that word behind.
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty 2048,2048\n");
	model::fail_member(model::driver().arrays[0], dev[1]);
	EXPECT_EQ(run([&] { return std::vector{stop(0, &table)}; }), (Outcome{"", "0"}));
	// The failure happened in the kernel while no run was active; the stop is the first run to see
	// it, and it writes the mark before the array and its state are gone.
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 clean 2048,2048 /dev/c1=failed@T\n");

	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"/dev/md0: /dev/c1 is out of date, rebuilding it\n", "0"}));
	const std::string r = record();
	// Left out of the start, then back as a spare, then the rebuild.
	EXPECT_NE(r.find("write dev-c1/slot none\nwrite dev-c1/state remove\n"), std::string::npos) << r;
	// The array runs first, with two slots and just the good half, and the stale half is added
	// afterwards. Started together, both would count as in sync and reads could return old data.
	EXPECT_NE(r.find("write raid_disks 2\nread resync_start\nwrite resync_start none\nRUN_ARRAY md0\nwrite "
			 "new_dev 7:2\nwrite sync_action recover\n"),
		  std::string::npos)
		<< r;
	EXPECT_STREQ(member(1).state, "spare");
	EXPECT_EQ(member(1).raid_disk, 1);
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty 2048,2048 /dev/c1=rebuilding@T\n");

	// Stopped in the middle of the rebuild, it is rebuilt again.
	EXPECT_EQ(run([&] { return std::vector{stop(0, &table)}; }), (Outcome{"", "0"}));
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 clean 2048,2048 /dev/c1=rebuilding@T\n");
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"/dev/md0: /dev/c1 is out of date, rebuilding it\n", "0"}));

	// Rebuilt, it loses its mark.
	model::finish_sync(model::driver().arrays[0]);
	EXPECT_EQ(run([&] { return std::vector{stop(0, &table)}; }), (Outcome{"", "0"}));
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 clean 2048,2048\n");
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"", "0"}));
}

TEST_F(Redundancy, StartsTheRecordRefuses)
{
	const Entry mirror({component(0), component(1)}), parity({component(0), component(1), component(2)});
	// The times @1 and @2 are given literally, because the file must come out of a refused start
	// byte for byte. A mirror needs one good half; raid5 bears the loss of one member and not of
	// two. A line that cannot be read refuses the start, as it may hide a mark.
	const struct {
		const char *name;
		const Entry *entry;
		uint32_t word;
		std::string record;
		int degraded;
		std::string err;
	} cases[] = {
		{"every half out of date", &mirror, RAID1_8K,
		 "md0 clean 2048,2048 /dev/c0=failed@1 /dev/c1=missing@2\n", 0,
		 "/dev/md0: not started, every member it has is out of date\n"},
		{"two parity members out of date", &parity, RAID5_8K,
		 "md0 clean 2048,2048,2048 /dev/c0=failed@1 /dev/c2=rebuilding@2\n", 0,
		 "/dev/md0: not started, more than one member is missing or out of date\n"},
		{"a line that is not the record's", &mirror, RAID1_8K, "md0 clean 2048,x\n", 0,
		 "/dev/md0: not started, line 1 of " + record_file + " cannot be read\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		write_record(c.record);
		EXPECT_EQ(from_table(*c.entry, c.word, c.degraded), (Outcome{c.err, "reported"}));
		EXPECT_EQ(record().find("write"), std::string::npos) << record();
		EXPECT_EQ(testbed::read_file(record_file), c.record);
	}
}

TEST_F(Redundancy, ADegradedStartNeedsTheAskAndTheRedundancy)
{
	// The entries' last component, /dev/c9, is not there.
	model::driver().devices[9] = {};
	const Entry mirror({component(0), component(9)}), parity({component(0), component(1), component(9)}),
		stripes({component(0), component(9)});
	// The sizes in record_after show where they come from: an absent member keeps the size an
	// earlier line had for it, 4096 in the clean parity case, and gets 0 without such a line.
	// Parity has to have been stopped clean or be forced, a mirror just has to be asked for, and
	// raid0 does not start with a gap.
	const struct {
		const char *name;
		const Entry *entry;
		uint32_t word;
		std::string record;
		int degraded;
		std::string err;
		std::string outcome;
		std::string record_after;
	} cases[] = {
		{"mirror not asked", &mirror, RAID1_8K, "", 0,
		 "/dev/md0: not started, its members differ from the table\n", "reported", ""},
		{"mirror", &mirror, RAID1_8K, "", DEGRADED, "/dev/md0: started degraded, /dev/c9 is missing\n", "0",
		 std::string(HEADER) + "md0 dirty 2048,0 /dev/c9=missing@T\n"},
		{"parity stopped clean", &parity, RAID5_8K, "md0 clean 2048,2048,4096\n", DEGRADED,
		 "/dev/md0: started degraded, /dev/c9 is missing\n", "0",
		 "md0 dirty 2048,2048,4096 /dev/c9=missing@T\n"},
		{"parity not stopped clean", &parity, RAID5_8K, "md0 dirty 2048,2048,2048\n", DEGRADED,
		 "/dev/md0: not started degraded, it was not stopped clean (-D starts it all the same)\n", "reported",
		 "md0 dirty 2048,2048,2048\n"},
		{"parity forced", &parity, RAID5_8K, "", DEGRADED_UNCLEAN,
		 "/dev/md0: started degraded, /dev/c9 is missing\n", "0",
		 std::string(HEADER) + "md0 dirty 2048,2048,0 /dev/c9=missing@T\n"},
		{"stripes", &stripes, RAID0_8K, "", DEGRADED,
		 "/dev/md0: not started, raid0 does not start with a member missing\n", "reported", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		// SetUp has just added the device again. Index 9 is /dev/c9, as the devices are added in
		// order.
		model::driver().devices[9] = {};
		if (!c.record.empty())
			write_record(c.record);
		EXPECT_EQ(from_table(*c.entry, c.word, c.degraded), (Outcome{c.err, c.outcome}));
		EXPECT_EQ(record_text(), c.record_after);
		EXPECT_EQ(model::driver().arrays[0].running, c.outcome == "0");
		if (c.outcome == "0") {
			// The slots include the absent member: a parity entry of three runs with raid_disks 3
			// though two are there. Its resync_start is "none" where a full raid5 start writes 0,
			// because parity cannot be recomputed with a member missing.
			EXPECT_EQ(model::driver().arrays[0].raid_disks, static_cast<int>(c.entry->paths.size()));
			EXPECT_STREQ(model::driver().arrays[0].resync_start, "none");
		}
	}
}

TEST_F(Redundancy, TheRecordIsWrittenBeforeTheStartAndPutBackWhenItFails)
{
	const Entry table({component(0), component(1)});
	// The mark makes the start leave c1 out before RUN_ARRAY. When that call then fails, both the
	// slot and the file have to be put back; otherwise the next run would find an array with one
	// member and refuse it as different from the table.
	write_record("md0 clean 2048,2048 /dev/c1=failed@5\n");
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "RUN_ARRAY md0");
	model::driver().fail_errno = EIO;
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"", "-1 EIO"}));
	// The half left out is back in its slot, and the record as it was.
	EXPECT_EQ(member(1).raid_disk, 1);
	EXPECT_STREQ(member(1).state, "in_sync");
	EXPECT_EQ(testbed::read_file(record_file), "md0 clean 2048,2048 /dev/c1=failed@5\n");
	const std::string r = record();
	// Makes sure that the stale half was out before the array was asked to run. Had the removal
	// not happened, find would return npos, the largest value, and the comparison would fail.
	EXPECT_LT(r.find("write dev-c1/state remove"), r.find("RUN_ARRAY")) << r;
}

TEST_F(Redundancy, ARecordThatCannotBeWrittenStopsOnlyStartsThatNeedIt)
{
	// A record that reads as empty where nothing can be written, as on a
	// file system not mounted yet.
	const std::string path = temp.path() + "/not/mounted/state";
	record_path = path.c_str();
	const Entry table({component(0), component(1)});
	const std::string why = "/dev/md0: " + path + ": No such file or directory\n";
	// A full start of a healthy mirror has no mark to keep, so it goes on after the message. The
	// degraded start below is refused: without a record, nothing would later tell that the missing
	// half is out of date.
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{why, "0"}));
	EXPECT_TRUE(model::driver().arrays[0].running);

	SetUp();
	// SetUp has pointed record_path back to the usual file, so the unwritable path has to be set
	// again.
	record_path = path.c_str();
	model::driver().devices[1] = {};
	EXPECT_EQ(from_table(table, RAID1_8K, DEGRADED), (Outcome{why, "reported"}));
	EXPECT_FALSE(model::driver().arrays[0].running);
}

TEST_F(Redundancy, TheWordForAnEmptySlotAsksForIt)
{
	// Position 2 puts c2 in slot 2 and leaves slot 1 empty, and raid_disks becomes 3, the gap
	// included. The message names the slot, as the word "missing" gives no path to name.
	const Entry given({component(0), "missing", component(2)});
	EXPECT_EQ(run([&] {
			  return std::vector{register_component(0, component(0), 0, nullptr),
					     register_component(0, component(2), 2, nullptr),
					     start(0, RAID5_8K, nullptr, DEGRADED_UNCLEAN, &given)};
		  }),
		  (Outcome{"/dev/md0: started degraded, the member of slot 1 is missing\n", "0, 0, 0"}));
	EXPECT_NE(record().find("write raid_disks 3\n"), std::string::npos) << record();

	SetUp();
	// The gap is at the end here, so the array by itself looks like a complete one of two members.
	// Only the given words tell of a third slot, and they must keep raid0 from starting over two.
	const Entry stripes({component(0), component(1), "missing"});
	EXPECT_EQ(run([&] {
			  return std::vector{register_component(0, component(0), 0, nullptr),
					     register_component(0, component(1), 1, nullptr),
					     start(0, RAID0_8K, nullptr, 0, &stripes)};
		  }),
		  (Outcome{"/dev/md0: not started, a member slot is empty\n", "0, 0, reported"}));
}

TEST_F(Redundancy, ADeadDiskIsReplacedOnline)
{
	model::running_array(0, "raid1", {dev[0], dev[1]});
	model::fail_member(model::driver().arrays[0], dev[1]);
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(2), 0)}; }),
		  (Outcome{"/dev/md0: rebuilding /dev/c2 in slot 1\n", "0"}));
	const std::string r = record();
	EXPECT_NE(r.find("write dev-c1/state remove\n"), std::string::npos) << r;
	EXPECT_NE(r.find("write new_dev 7:3\nwrite sync_action recover\n"), std::string::npos) << r;
	// The "-" stands in place of the sizes, which no start of the tool had recorded for this
	// array. The failed disk keeps a mark although it has left the array: its data is old, and it
	// must not pass for a good half later.
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty - /dev/c1=failed@T /dev/c2=rebuilding@T\n");
	EXPECT_EQ(member(2).raid_disk, 1);
	EXPECT_STREQ(member(2).state, "spare");

	// A member already there is registered without a request.
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(0), 0)}; }), (Outcome{"", "0"}));
	EXPECT_EQ(record().find("ADD_NEW_DISK"), std::string::npos);
	EXPECT_EQ(record().find("write"), std::string::npos);

	// No slot left: refused, nothing written.
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(3), 0)}; }),
		  (Outcome{"/dev/c3: not registered, /dev/md0 has no failed or empty slot\n", "reported"}));
	EXPECT_EQ(record().find("write"), std::string::npos) << record();

	// Rebuilt: a stop takes the mark away; the failed half stays marked.
	model::finish_sync(model::driver().arrays[0]);
	EXPECT_EQ(run([] { return std::vector{stop(0)}; }), (Outcome{"", "0"}));
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 clean - /dev/c1=failed@T\n");
}

TEST_F(Redundancy, ADegradedMirrorTakesItsHalfBackFromTheTable)
{
	const Entry table({component(0), component(1)});
	// The 0 leaves slot 1 empty, so the array runs on one half. The register of c1 starts the
	// rebuild, and the start that follows finds the array running and must not run it again.
	model::running_array(0, "raid1", {dev[0], 0});
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"/dev/md0: rebuilding /dev/c1 in slot 1\n", "0"}));
	EXPECT_EQ(record().find("RUN_ARRAY"), std::string::npos) << record();
	EXPECT_EQ(member(1).raid_disk, 1);
	// Started from the table again, it runs as listed: the first register
	// says so, and a start would find it so.
	EXPECT_EQ(from_table(table, RAID1_8K), (Outcome{"", "as listed, 0"}));
}

TEST_F(Redundancy, AWorkingMemberIsTakenOutByHand)
{
	model::running_array(0, "raid1", {dev[0], dev[1]});
	EXPECT_EQ(run([] { return std::vector{take_out(0, component(1))}; }),
		  (Outcome{"/dev/md0: /dev/c1 taken out, marked out of date\n", "0"}));
	// A member taken out by hand gets the same mark as one that failed: from now on the other half
	// is written without it. The kernel lets a member go only once it is faulty, hence the two
	// writes in this order.
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty - /dev/c1=failed@T\n");
	EXPECT_NE(record().find("write dev-c1/state faulty\nwrite dev-c1/state remove\n"), std::string::npos)
		<< record();

	// The last half in sync stays, and so does the record.
	EXPECT_EQ(run([] { return std::vector{take_out(0, component(0))}; }), (Outcome{"", "-1 EBUSY"}));
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty - /dev/c1=failed@T\n");
	EXPECT_EQ(run([] { return std::vector{take_out(0, component(3))}; }),
		  (Outcome{"/dev/c3: not taken out, it is no member of /dev/md0\n", "reported"}));
}

TEST_F(Redundancy, AStopIsCleanWhenNothingIsLeftToResynchronise)
{
	const Entry parity({component(0), component(1), component(2)});
	EXPECT_EQ(from_table(parity, RAID5_8K), (Outcome{"", "0"}));
	EXPECT_EQ(run([&] { return std::vector{stop(0, &parity)}; }), (Outcome{"", "0"}));
	// A raid5 start writes resync_start 0, and the stop finds it unchanged: the parity is not
	// known to be complete, so the line stays dirty and a later degraded start would need to be
	// forced.
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 dirty 2048,2048,2048\n");

	EXPECT_EQ(from_table(parity, RAID5_8K), (Outcome{"", "0"}));
	// Stands for a resynchronisation that has come to its end; now the same stop may write clean.
	strcpy(model::driver().arrays[0].resync_start, "none");
	EXPECT_EQ(run([&] { return std::vector{stop(0, &parity)}; }), (Outcome{"", "0"}));
	EXPECT_EQ(record_text(), std::string(HEADER) + "md0 clean 2048,2048,2048\n");
}

TEST_F(Redundancy, TheRecordKeepsOtherArraysLines)
{
	// The line for md0 is replaced in its place, with comment, order and the other arrays
	// untouched. Its time 5 and its sizes are carried over, and only the word for c1 changes from
	// failed to rebuilding.
	write_record("# kept\nmd3 clean 10,10\nmd0 clean 2048,2048 /dev/c1=failed@5\nmd12 dirty -\n");
	model::running_array(0, "raid1", {dev[0], 0});
	EXPECT_EQ(run([] { return std::vector{register_component(0, component(1), 0)}; }),
		  (Outcome{"/dev/md0: rebuilding /dev/c1 in slot 1\n", "0"}));
	// A member marked failed keeps the time it fell out.
	EXPECT_EQ(testbed::read_file(record_file),
		  "# kept\nmd3 clean 10,10\nmd0 clean 2048,2048 /dev/c1=rebuilding@5\nmd12 dirty -\n");
}

} // namespace

// Registers with an array device /dev/mdN the driver has no array for yet:
// whole runs of the tool, which loads the driver, asks it for the array and
// sees that its node is there, in the model's own /dev.
class Creation : public CurrentInterface {
      protected:
	void SetUp() override
	{
		CurrentInterface::SetUp();
		// Set after the base class has reset the model. These switches let a run create an array:
		// without loadable the driver cannot be loaded, and node_appears makes /dev/md5 come up
		// without a mknod of the tool's.
		model::driver().sysfs = true;
		model::driver().loadable = true;
		model::driver().node_appears = true;
	}
	// A run of the tool with this argument vector, in a child process.
	testbed::Result tool(std::vector<std::string> argv)
	{
		model::driver().record[0] = '\0';
		testbed::Run how;
		how.mdtab_kind = testbed::TableKind::inherited;
		const std::string table = temp.path() + "/mdtab";
		return testbed::run_in_child(
			[&] {
				// Builds an argument vector as main would get it, closed by a null. The first
				// string decides what the run does: volbind registers, volhalt stops. The pointers
				// lead into argv, which lives until the child has ended.
				std::vector<char *> vector;
				for (std::string &arg : argv)
					vector.push_back(arg.data());
				vector.push_back(nullptr);
				return volbind_command(static_cast<int>(argv.size()), vector.data(), table.c_str());
			},
			how);
	}
	static model::Array *array(unsigned minor)
	{
		// Looks in shared memory, so it sees what a child has created or removed. No array of that
		// minor gives null.
		for (model::Array &a : model::driver().arrays)
			if (a.dev == makedev(9, minor))
				return &a;
		return nullptr;
	}
	// The record's lines up to the first request on the array.
	static std::string before_requests()
	{
		std::string r = record();
		// If no such line is there, find gives npos and the whole record is returned. An empty
		// result therefore proves that a register on md5 was the very first call.
		return r.substr(0, r.find("md5 register"));
	}
};

TEST_F(Creation, ARegisterCreatesTheArrayAndItsNodeFirst)
{
	EXPECT_EQ(tool({"volbind", "/dev/md5", component(0), component(1)}), (testbed::Result{"", "", 0}));
	// Loading and creating must come first, since the requests need an open array device. From the
	// register on, the calls are the same as for an array that was there before.
	EXPECT_EQ(record(), "load md_mod\nnew_array md5\n"
			    "md5 register 0x00000701 ENOTTY\n"
			    "lock md5\n"
			    "GET_ARRAY_INFO md5 ENODEV\n"
			    "SET_ARRAY_INFO md5 raid_disks 27 not persistent\n"
			    "ADD_NEW_DISK md5 7:1 number 0 slot 0\n"
			    "GET_ARRAY_INFO md5\n"
			    "read array_state\n"
			    "ADD_NEW_DISK md5 7:2 number 1 slot 1\n");
	ASSERT_NE(array(5), nullptr);
	EXPECT_EQ(array(5)->members[1].dev, md_device_of(component(1).c_str()));
	EXPECT_EQ(md_device_of("/dev/md5"), makedev(9, 5));

	// A loaded driver with the array: nothing is created again. The stop
	// takes the array and the node the driver made for it away.
	testbed::Result r = tool({"volbind", "-r", "-p0", "/dev/md5", component(2)});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(before_requests(), "");
	r = tool({"volhalt", "/dev/md5"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(array(5), nullptr);
	EXPECT_EQ(md_device_of("/dev/md5"), 0u);
}

// A path the kernel does not name so (md05 for md5) gets a node of the
// tool's own, which goes again with the array when no member was
// registered.
TEST_F(Creation, ANodeOfItsOwnGoesWithAnArrayThatGotNoMember)
{
	testbed::Result r = tool({"volbind", "/dev/md05", "/dev/missing"});
	EXPECT_EQ(r, (testbed::Result{"", "/dev/missing: No such file or directory\n", 1}));
	// The array is still md5; the extra zero is in the path alone, so the kernel's node does not
	// serve and one is made with the same number 9:5. The clean-up takes the array away first and
	// its node after it.
	EXPECT_EQ(record(), "load md_mod\nnew_array md5\nmknod /dev/md05 9:5\nclear md5\nunlink /dev/md05\n");
	EXPECT_EQ(array(5), nullptr);
	EXPECT_EQ(md_device_of("/dev/md05"), 0u);
	EXPECT_EQ(md_device_of("/dev/md5"), 0u);
}

// What stops a creation is reported, and nothing is registered.
TEST_F(Creation, ACreationThatFailsRegistersNothing)
{
	model::driver().loadable = false;
	EXPECT_EQ(tool({"volbind", "/dev/md5", component(0)}),
		  (testbed::Result{"", "/dev/md5: the md driver cannot be loaded\n", 1}));
	// The run ends at the first step that fails: no array is asked for without the driver, and
	// below, with the driver loaded, no register follows an array that could not be created.
	EXPECT_EQ(record(), "load md_mod\n");

	model::driver().loadable = true;
	snprintf(model::driver().fail_call, sizeof model::driver().fail_call, "new_array md5");
	model::driver().fail_errno = EACCES;
	EXPECT_EQ(tool({"volbind", "/dev/md5", component(0)}),
		  (testbed::Result{"", "/dev/md5: cannot create the array: Permission denied\n", 1}));
	EXPECT_EQ(record(), "load md_mod\nnew_array md5\n");
	EXPECT_EQ(array(5), nullptr);
}
