// SPDX-License-Identifier: GPL-2.0-or-later
// What voltab writes into the table: every line it prints reads back,
// through the tool's own table reader, as exactly the entry it was given,
// or voltab refuses with one line and prints nothing; a line that cannot be
// written whole is not written at all.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "md_model.h"
#include "read_to_end.h"
#include "runner.h"
#include "tablesum.h"
#include "volbind.h"

namespace {

constexpr int CAPTURE = -2, CLOSED = -1;

// A component of the lines: a node of the model's own /dev.
class Disk {
      public:
	Disk(const std::string &path, unsigned minor, uint64_t sectors)
	    : path_(path), sectors_(sectors), devno_(static_cast<uint32_t>(model::add_device(path, minor, sectors)))
	{}
	const std::string &path() const { return path_; }
	uint64_t sectors() const { return sectors_; }
	uint32_t devno() const { return devno_; }

      private:
	std::string path_;
	uint64_t sectors_;
	uint32_t devno_;
};

// What the lines are made of: three disks of 2048, 4096 and 8192 sectors
// and a directory of the test's; {md0} and {md1} name arrays, which
// printing a line never opens.
struct LineBed {
	const bool fresh = (model::reset(), true);
	Disk c1{"/dev/c1", 1, 2048}, c2{"/dev/c2", 2, 4096}, c3{"/dev/c3", 3, 8192};
	testbed::TempDir temp{"voltest-lines"};
	const std::string dir = temp.path();
	unsigned next_minor = 4;
	std::string expand(std::string text) const
	{
		for (const std::string md : {"md0", "md1"}) {
			const std::string placeholder = '{' + md + '}';
			for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
				text.replace(at, placeholder.size(), dir + "/" + md);
		}
		return text;
	}
	// Another disk of that many sectors.
	std::unique_ptr<Disk> disk(uint64_t sectors)
	{
		unsigned minor = next_minor++;
		return std::make_unique<Disk>("/dev/d" + std::to_string(minor), minor, sectors);
	}
	// A table line whose checksum matches the disks.
	std::string table_line(const std::string &array, const std::string &options, uint32_t word,
			       const std::vector<std::string> &components) const
	{
		std::vector<std::pair<uint64_t, std::string>> sized;
		for (const std::string &path : components)
			sized.push_back({md_device_sectors(md_device_of(path.c_str())), path});
		return testbed::table_line(array, options, word, sized);
	}
};

// voltab and the tool's own reader in process, against the model of the
// md driver's devices: as any user.
class VoltabLines : public testing::Test {
      protected:
	void SetUp() override { bed = std::make_unique<LineBed>(); }
	std::unique_ptr<LineBed> bed;
};

// Runs voltab in a child with its standard output captured, closed, or on
// a descriptor of the test's, on the table at that path (printing a line
// reads none).
testbed::Result run_voltab(const std::vector<std::string> &args, int out_fd = CAPTURE, const std::string &cwd = "",
			   const std::string &table = "/nonexistent/mdtab")
{
	std::vector<std::string> words = {"voltab"};
	words.insert(words.end(), args.begin(), args.end());
	testbed::Run how;
	how.mdtab_kind = testbed::TableKind::inherited;
	how.cwd = cwd;
	if (out_fd == CLOSED)
		how.closed = {STDOUT_FILENO};
	else if (out_fd != CAPTURE)
		how.output_fd = out_fd;
	return testbed::run_in_child(
		[&] {
			std::vector<char *> argv;
			for (std::string &word : words)
				argv.push_back(word.data());
			argv.push_back(nullptr);
			return voltab_command(static_cast<int>(words.size()), argv.data(), table.c_str());
		},
		how);
}

// The table's entries as the tool's reader returns them, with their
// checksum verdict, in a child; a child that did not end well says so.
std::string read_back(const std::string &table)
{
	testbed::TempDir temp("voltest-readback");
	const std::string path = temp.path() + "/mdtab";
	if (!testbed::write_file(path, table))
		return "(the table cannot be written)";
	testbed::Run how;
	how.mdtab_kind = testbed::TableKind::inherited;
	testbed::Result r = testbed::run_in_child(
		[&] {
			mdtab t;
			if (table_load(path.c_str(), &t) != 0)
				return 1;
			std::string entries;
			table_cursor at;
			table_entry e;
			while (table_next(t, at, &e)) {
				if (!entry_usable(e))
					return 1;
				char word[16];
				snprintf(word, sizeof word, "%08x", static_cast<unsigned>(e.word));
				entries += std::string(e.vector[0]) + " word " + word;
				for (int i = 0; e.components[i] != nullptr; i++)
					entries += std::string(" [") + e.components[i] + "]";
				unsigned long sizes[MAX_COMPONENTS];
				const char *culprit;
				if (component_sizes(e.vector, sizes, &culprit) != 0)
					return 1;
				checksum_verdict verdict = field_verdict(e, sized_checksum(e.vector, sizes, e.word));
				entries += verdict == CHECKSUM_MATCHES   ? " ok\n"
					   : verdict == CHECKSUM_MISSING ? " none\n"
									 : " wrong\n";
			}
			fputs(entries.c_str(), stdout);
			return 0;
		},
		how);
	if (r.status != 0 || !r.err.empty())
		r.out += "\n(the reader's child ended with " + std::to_string(r.status) + ": " + r.err + ")";
	return r.out;
}

template <typename T>
const T &pick(std::mt19937 &random, const std::vector<T> &from)
{
	return from[random() % from.size()];
}

// A choice for one field of the options, and what it stands for; a value
// below 0 marks a choice the table cannot hold.
struct Field {
	std::string text;
	int value;
};

// One voltab command line drawn at random, and what its line must say.
struct Draw {
	std::vector<std::string> args;
	bool valid = true;
	std::string line;     // the line voltab must print
	std::string entries;  // what the reader must return for it
	std::string warnings; // what the current md interface would not start
};

const std::string separators[] = {" ", "\t", "\n", "\v", "\f", "\r", "#"};

// Puts a byte the table reader splits at somewhere into text.
std::string spoiled(std::mt19937 &random, const std::string &text)
{
	return text.substr(0, random() % (text.size() + 1)) + separators[random() % std::size(separators)] +
	       text.substr(std::min(text.size(), text.size() / 2));
}

Draw draw(std::mt19937 &random, const LineBed &bed, const std::vector<std::unique_ptr<Disk>> &pool)
{
	static const std::vector<Field> names = {
		{"linear", 0x10000}, {"raid0", 0x20000}, {"striped", 0x20000}, {"stripped", 0x20000},
		{"raid1", 0x30000},  {"raid5", 0x40000}, {"RAID1", -1},        {"", -1}};
	static const std::vector<Field> chunks = {{"4k", 0},   {"8k", 1},   {"64k", 4},  {"3", 3},
						  {"0x10", 0}, {"010", 10}, {"12k", -1}, {"", -1}};
	static const std::vector<Field> faults = {{"0", 0},  {"1", 1},   {"300", 44},  {"-1", 255}, {"010", 10},
						  {"+5", 5}, {"1x", -1}, {"0x10", -1}, {"", -1}};
	Draw d;
	Field name = pick(random, names), chunk{"4k", 0}, fault{"0", 0};
	std::string options = name.text;
	int fields = static_cast<int>(random() % 4);
	if (fields >= 1) {
		chunk = pick(random, chunks);
		options += "," + chunk.text;
	}
	if (fields >= 2) {
		fault = pick(random, faults);
		options += "," + fault.text;
	}
	if (fields == 3) {
		options += ",1f";
		d.valid = false;
	}
	d.valid = d.valid && name.value > 0 && chunk.value >= 0 && fault.value >= 0;
	if (random() % 8 == 0) {
		options = spoiled(random, options);
		d.valid = false;
	}

	std::string array = random() % 2 ? bed.expand("{md0}") : "/x/md6";
	if (random() % 8 == 0) {
		array = spoiled(random, array);
		d.valid = false;
	}
	d.args = {array, options};

	// Components: links with odd names to distinct devices, now and then a
	// byte the table cannot hold, or a device given twice.
	std::vector<std::string> paths;
	std::vector<size_t> used;
	size_t count = 1 + random() % 4;
	for (size_t i = 0; i < count; i++) {
		std::string name = "n";
		for (size_t n = random() % 6; n > 0; n--)
			name += ",.-_abcz\xff"[random() % 9];
		if (random() % 12 == 0) {
			name = spoiled(random, name);
			d.valid = false;
		}
		size_t device = random() % pool.size();
		std::string path = bed.dir + "/" + name;
		if (std::find(used.begin(), used.end(), device) != used.end() ||
		    std::find(paths.begin(), paths.end(), path) != paths.end())
			d.valid = false;
		used.push_back(device);
		unlink(path.c_str());
		if (symlink(pool[device]->path().c_str(), path.c_str()) != 0)
			ADD_FAILURE() << "symlink " << path;
		paths.push_back(path);
	}
	d.args.insert(d.args.end(), paths.begin(), paths.end());

	uint32_t word = static_cast<uint32_t>(name.value);
	if (name.value >= 0x20000)
		word |= static_cast<uint32_t>(chunk.value & 0xff);
	if (name.value >= 0x30000)
		word |= static_cast<uint32_t>(fault.value & 0xff) << 8;
	std::vector<std::pair<uint64_t, std::string>> sized;
	for (size_t i = 0; i < paths.size(); i++)
		sized.push_back({pool[used[i]]->sectors(), paths[i]});
	char sum[16], hex[16];
	snprintf(sum, sizeof sum, "%08x", testbed::checksum(sized, word));
	snprintf(hex, sizeof hex, "%08x", word);
	d.line = array + " " + name.text + "," + chunk.text + "," + fault.text + "," + sum;
	d.entries = array + " word " + hex;
	for (const std::string &path : paths) {
		d.line += " " + path;
		d.entries += " [" + path + "]";
	}
	d.line += "\n";
	d.entries += " ok\n";
	// raid5 over one member, and striping over a member smaller than the
	// chunk, are lines the current md interface does not start.
	int factor = name.value >= 0x20000 ? chunk.value & 0xff : 0;
	if (name.value == 0x40000 && paths.size() == 1)
		d.warnings += paths[0] + ": warning, the current md interface starts raid5 with 2 members at least\n";
	for (size_t i = 0; d.valid && name.value != 0x30000 && i < paths.size(); i++)
		if (pool[used[i]]->sectors() < 8ULL << factor)
			d.warnings += paths[i] +
				      ": warning, smaller than the chunk, which the current md interface does not "
				      "start\n";
	if (d.line.size() > 256)
		d.valid = false;
	return d;
}

TEST_F(VoltabLines, VoltabLinesReadBackAsTheirEntry)
{
	std::vector<std::unique_ptr<Disk>> pool;
	for (uint64_t sectors : {2048, 4096, 2049, 8192})
		pool.push_back(bed->disk(sectors));
	std::mt19937 random(2612);
	int accepted = 0;
	for (int i = 0; i < 300; i++) {
		Draw d = draw(random, *bed, pool);
		testbed::Result r = run_voltab(d.args);
		SCOPED_TRACE(testing::PrintToString(d.args));
		if (!d.valid) {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
			continue;
		}
		accepted++;
		ASSERT_EQ(r, (testbed::Result{d.line, d.warnings, 0}));
		EXPECT_EQ(read_back("# a table\n" + r.out + "# and no more\n"), d.entries);
	}
	// Both sides of the property were tried.
	EXPECT_GT(accepted, 40);
	EXPECT_LT(accepted, 240);
}

// Exactly 255 characters is the longest line the table keeps; 256 is
// refused. Exactly 16 components are accepted, 17 refused.
TEST_F(VoltabLines, VoltabAtTheTableLimits)
{
	std::string head = "/x/md6 linear,4k,0,xxxxxxxx ";
	std::string pad = bed->dir + "/";
	for (size_t length : {255, 256}) {
		std::string path = pad + std::string(length - head.size() - pad.size(), 'p');
		ASSERT_EQ(symlink(bed->c1.path().c_str(), path.c_str()), 0);
		testbed::Result r = run_voltab({"/x/md6", "linear", path});
		if (length == 255)
			EXPECT_EQ(r, (testbed::Result{bed->table_line("/x/md6", "linear,4k,0", 0x10000, {path}) + "\n",
						      "", 0}));
		else
			EXPECT_EQ(r, (testbed::Result{"", "/x/md6: line longer than the table keeps (255 characters)\n",
						      1}));
	}

	std::vector<std::unique_ptr<Disk>> devices;
	std::vector<std::string> args = {"/x/md6", "raid0,8k"};
	for (int i = 0; i < 17; i++) {
		devices.push_back(bed->disk(64));
		std::string link = std::string(1, static_cast<char>('a' + i));
		ASSERT_EQ(symlink(devices.back()->path().c_str(), (bed->dir + "/" + link).c_str()), 0);
		args.push_back(link);
	}
	std::vector<std::pair<uint64_t, std::string>> sized;
	std::string line = "/x/md6 raid0,8k,0,";
	for (auto arg = args.begin() + 2; arg != args.end() - 1; arg++)
		sized.push_back({64, *arg});
	char sum[16];
	snprintf(sum, sizeof sum, "%08x", testbed::checksum(sized, 0x20001));
	line += sum;
	for (const auto &[sectors, path] : sized)
		line += " " + path;
	testbed::Result r = run_voltab(std::vector<std::string>(args.begin(), args.end() - 1), CAPTURE, bed->dir);
	EXPECT_EQ(r, (testbed::Result{line + "\n", "", 0}));
	EXPECT_EQ(run_voltab(args, CAPTURE, bed->dir), (testbed::Result{"", "q: more than 16 components\n", 1}));
}

// A fixed line, checksum included: fixed paths (relative to a working
// directory) and sizes, chosen so that the checksum starts with 0.
TEST_F(VoltabLines, VoltabChecksumWithLeadingZero)
{
	ASSERT_EQ(symlink(bed->c1.path().c_str(), (bed->dir + "/d69").c_str()), 0);
	ASSERT_EQ(bed->c1.sectors(), 2048u);
	EXPECT_EQ(run_voltab({"/dev/md0", "raid1,8k,1", "d69"}, CAPTURE, bed->dir),
		  (testbed::Result{"/dev/md0 raid1,8k,1,06cf3a6c d69\n", "", 0}));
}

// The same path twice, a link to a device given and a second node for it.
TEST_F(VoltabLines, VoltabRefusesAComponentTwice)
{
	ASSERT_EQ(symlink(bed->c1.path().c_str(), (bed->dir + "/same").c_str()), 0);
	model::add_block_node(bed->dir + "/node", bed->c2.devno());
	EXPECT_EQ(run_voltab({bed->expand("{md0}"), "raid1", bed->c1.path(), bed->c2.path(), bed->c1.path()}),
		  (testbed::Result{"", bed->c1.path() + ": component listed twice\n", 1}));
	EXPECT_EQ(run_voltab({bed->expand("{md0}"), "raid1", bed->c1.path(), bed->dir + "/same"}),
		  (testbed::Result{"", bed->dir + "/same: component listed twice\n", 1}));
	EXPECT_EQ(run_voltab({bed->expand("{md0}"), "raid1", bed->c2.path(), bed->c3.path(), bed->dir + "/node"}),
		  (testbed::Result{"", bed->dir + "/node: component listed twice\n", 1}));
}

// Appended to a table whose last line has no newline, the line starts on a
// line of its own, and both entries read back whole; a table that ends in a
// newline, or is empty, gets the line alone.
TEST_F(VoltabLines, VoltabAppendsOnALineOfItsOwn)
{
	const std::string md0 = bed->expand("{md0}"), md1 = bed->expand("{md1}");
	const std::string first = bed->table_line(md0, "raid1,8k,1", 0x30101, {bed->c1.path(), bed->c2.path()});
	const std::string line = bed->table_line(md1, "linear,4k,0", 0x10000, {bed->c3.path()}) + "\n";
	const std::string both = md0 + " word 00030101 [" + bed->c1.path() + "] [" + bed->c2.path() + "] ok\n" + md1 +
				 " word 00010000 [" + bed->c3.path() + "] ok\n";
	const std::pair<std::string, std::string> tables[] = {
		{first, first + "\n" + line},
		{first + "\n", first + "\n" + line},
		{"# arrays", "# arrays\n" + line},
		{"", line},
	};
	const std::string table = bed->dir + "/mdtab";
	for (const auto &[before, after] : tables) {
		SCOPED_TRACE(before);
		unlink(table.c_str());
		int fd = open(table.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
		EXPECT_EQ(run_voltab({md1, "linear", bed->c3.path()}, fd), (testbed::Result{"", "", 0}));
		close(fd);
		fd = open(table.c_str(), O_RDONLY);
		std::string written = read_to_end(fd);
		close(fd);
		EXPECT_EQ(written, after);
		if (before.starts_with(md0)) {
			EXPECT_EQ(read_back(written), both);
		}
	}
}

// A line that cannot be written whole is not written at all, and voltab
// says so: a full device, a closed standard output.
TEST_F(VoltabLines, VoltabFailedWrites)
{
	std::vector<std::string> args = {bed->expand("{md0}"), "raid1,8k,1", bed->c1.path(), bed->c2.path()};
	int fd = open("/dev/full", O_WRONLY);
	EXPECT_EQ(run_voltab(args, fd), (testbed::Result{"", "standard output: No space left on device\n", 1}));
	close(fd);
	EXPECT_EQ(run_voltab(args, CLOSED), (testbed::Result{"", "standard output: Bad file descriptor\n", 1}));
}

// A file system that fills up halfway through the line.
TEST_F(VoltabLines, VoltabFailedWriteOnAFullFileSystem)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "not root: mounting a small tmpfs needs root";
	std::vector<std::string> args = {bed->expand("{md0}"), "raid1,8k,1", bed->c1.path(), bed->c2.path()};
	std::string small = bed->dir + "/small";
	ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
	ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k"), 0);
	// One page: the line starts in the page the table already uses and
	// would need a second one.
	std::string table = small + "/mdtab";
	int fd = open(table.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	std::string filler(4096 - 20, '#');
	ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
	testbed::Result r = run_voltab(args, fd);
	close(fd);
	struct stat st;
	EXPECT_EQ(stat(table.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, static_cast<off_t>(filler.size()));
	EXPECT_EQ(umount(small.c_str()), 0);
	EXPECT_EQ(r, (testbed::Result{"", "standard output: No space left on device\n", 1}));
}

// The check and the list of the table are written when they end: a full
// device fails them, whatever the entries say.
TEST_F(VoltabLines, VoltabTableReportsOnAFullDevice)
{
	const std::string table = bed->dir + "/mdtab";
	ASSERT_TRUE(testbed::write_file(
		table, bed->table_line(bed->expand("{md0}"), "linear,4k,0", 0x10000, {bed->c1.path()}) + "\n"));
	for (const char *option : {"-t", "-l"}) {
		int fd = open("/dev/full", O_WRONLY);
		EXPECT_EQ(run_voltab({option}, fd, "", table),
			  (testbed::Result{"", "standard output: No space left on device\n", 1}))
			<< option;
		close(fd);
	}
}

} // namespace
