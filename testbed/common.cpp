// SPDX-License-Identifier: GPL-2.0-or-later
#include "common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace testbed {

namespace {

// mountinfo paths, with the kernel's octal escapes undone.
std::string unescape(std::string_view s)
{
	std::string out;
	for (std::size_t i = 0; i < s.size(); ++i) {
		// An escape needs three octal digits after the backslash: "\040" gives 0 * 64 + 4 * 8 + 0
		// = 32, a space. Anything else is copied as it stands.
		if (s[i] == '\\' && i + 3 < s.size()) {
			const auto oct = [](char c) { return c >= '0' && c <= '7'; };
			if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
				out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
							 (s[i + 3] - '0'));
				i += 3;
				continue;
			}
		}
		out += s[i];
	}
	return out;
}

} // namespace

std::runtime_error failure(const std::string &what)
{
	return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string env_or(const char *name, const std::string &fallback)
{
	const char *value = std::getenv(name);
	return value != nullptr && *value != '\0' ? value : fallback;
}

std::string temp_root()
{
	const std::string root = env_or("TMPDIR", "/tmp");
	char resolved[PATH_MAX];
	// A root that cannot be resolved is returned unresolved, so the error shows up where it is
	// used.
	return realpath(root.c_str(), resolved) != nullptr ? resolved : root;
}

std::string make_temp_dir(const std::string &prefix)
{
	// mkdtemp overwrites the X's in place, so the string must be writable and holds the final name
	// afterwards.
	std::string path = temp_root() + "/" + prefix + ".XXXXXX";
	if (mkdtemp(path.data()) == nullptr)
		throw failure("mkdtemp " + path);
	return path;
}

TempDir::~TempDir()
{
	// The error_code overload does not throw on a failed removal, which would end the program from
	// a destructor.
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

TmpdirOverride::TmpdirOverride()
{
	if (const char *old = std::getenv("TMPDIR"))
		old_ = old;
	// Made before the variable changes, so the new directory lies below the old temporary root.
	path_ = make_temp_dir("tmpdir");
	setenv("TMPDIR", path_.c_str(), 1);
}

TmpdirOverride::~TmpdirOverride()
{
	// An empty old_ means the variable was unset, which differs from set to "".
	old_ ? setenv("TMPDIR", old_->c_str(), 1) : unsetenv("TMPDIR");
	rmdir(path_.c_str());
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	// Copies up to end of file without asking for the size, which files in /proc report as 0.
	out << in.rdbuf();
	return out.str();
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);
	out << text;
	// Without the flush, an error in writing buffered text would surface only in the destructor,
	// unseen.
	return static_cast<bool>(out.flush());
}

std::string times_as_t(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		out += text[i];
		// "failed@1700" becomes "failed@T"; an '@' with no digits after it gets the T too.
		if (text[i] == '@') {
			out += 'T';
			while (i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])))
				i++;
		}
	}
	return out;
}

bool mounted_at(const std::string &point)
{
	std::istringstream mountinfo(read_file("/proc/self/mountinfo"));
	for (std::string line; std::getline(mountinfo, line);) {
		// id parent dev root POINT options ...
		std::istringstream fields(line);
		std::string id, parent, dev, root, at;
		fields >> id >> parent >> dev >> root >> at;
		if (unescape(at) == point)
			return true;
	}
	return false;
}

std::vector<std::string> directory_entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (const dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				names.emplace_back(e->d_name);
		closedir(d);
	}
	return names;
}

bool mounted_anywhere_under(const std::string &path)
{
	const auto entries = directory_entries("/proc");
	return std::any_of(entries.begin(), entries.end(), [&](const std::string &name) {
		// Only process directories start with 1 to 9. A process that ends before its table is read
		// gives an empty text and no match.
		return name[0] >= '1' && name[0] <= '9' &&
		       read_file("/proc/" + name + "/mountinfo").find(path) != std::string::npos;
	});
}

char process_state(pid_t pid, pid_t *parent)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// In "7 (a) b) S 1" the last ')' ends the name, and two characters on stands the state.
	const auto close = stat.rfind(')'); // the name may hold anything
	if (close == std::string::npos || close + 2 >= stat.size())
		return 0;
	std::istringstream rest(stat.substr(close + 2));
	char state = 0;
	long ppid = 0;
	rest >> state >> ppid;
	// Reached only when the line was parsed; the early return leaves *parent untouched.
	if (parent != nullptr)
		*parent = static_cast<pid_t>(ppid);
	return state;
}

bool process_gone(pid_t pid)
{
	const char state = process_state(pid);
	return state == 0 || state == 'Z' || state == 'X';
}

std::string hex(std::uint64_t value)
{
	char text[24];
	// 0x901 gives "0x00000901". The longest text is 18 characters and the terminator.
	std::snprintf(text, sizeof text, value > 0xffffffffu ? "0x%016llx" : "0x%08llx",
		      static_cast<unsigned long long>(value));
	return text;
}

} // namespace testbed
