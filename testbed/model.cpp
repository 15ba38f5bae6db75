// SPDX-License-Identifier: GPL-2.0-or-later
#include "model.h"
#include "common.h"
#include "personalities.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace mdstand {
namespace {

// FUSE rejects replies with an errno of 512 or more.
constexpr int MAX_ERRNO = 511;

Array &at(Model &m, int array)
{
	// at() throws std::out_of_range for anything but 0..7. A negative number turns into a huge
	// index and is refused too.
	return m.arrays.at(static_cast<std::size_t>(array));
}

int &pending(Model &m, int array, Kind kind)
{
	return m.pending.at(static_cast<std::size_t>(array)).at(static_cast<std::size_t>(kind));
}

std::string devno_text(std::uint32_t devno)
{
	// The low eight bits of the minor sit below the major and the rest above it: 0x0703 is 7:3,
	// and 0x0011032c is 259:300.
	const dev_t dev = devno;
	return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::optional<Kind> kind_of(unsigned cmd)
{
	switch (cmd) {
	case REGISTER_CODE:
		return Kind::reg;
	case START_CODE:
		return Kind::start;
	case STOP_CODE:
		return Kind::stop;
	default:
		return std::nullopt;
	}
}

template <typename T>
std::optional<T> number(std::string_view text)
{
	T value{};
	const char *end = text.data() + text.size();
	auto [ptr, ec] = std::from_chars(text.data(), end, value);
	// from_chars skips no blanks and takes no plus sign. Overflow shows in ec, and trailing
	// characters, as in "5x", show in ptr.
	if (text.empty() || ec != std::errc{} || ptr != end)
		return std::nullopt;
	return value;
}

std::vector<std::string_view> words(std::string_view line)
{
	// The views point into line, so they must not outlive its text. A carriage return separates
	// words, so lines ending in CRLF parse alike.
	std::vector<std::string_view> out;
	std::size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
			++i;
		std::size_t j = i;
		while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
			++j;
		if (j > i)
			out.push_back(line.substr(i, j - i));
		i = j;
	}
	return out;
}

std::optional<int> array_from_name(std::string_view name)
{
	// One digit exactly: "md7" gives 7, "md8" fails the range check and "md10" the length check.
	if (name.size() != 3 || name.substr(0, 2) != "md")
		return std::nullopt;
	const int n = name[2] - '0';
	if (n < 0 || n >= ARRAYS)
		return std::nullopt;
	return n;
}

} // namespace

std::string_view kind_name(Kind kind)
{
	switch (kind) {
	case Kind::reg:
		return "register";
	case Kind::start:
		return "start";
	case Kind::stop:
		return "stop";
	}
	return "?";
}

std::optional<Kind> kind_from_name(std::string_view name)
{
	// Comparing with kind_name() keeps both directions in step; a new Kind has to be added to this
	// list.
	for (Kind k : {Kind::reg, Kind::start, Kind::stop})
		if (kind_name(k) == name)
			return k;
	return std::nullopt;
}

bool block_device_exists(std::uint32_t devno)
{
	struct stat st {};
	const std::string path = "/sys/dev/block/" + devno_text(devno);
	return stat(path.c_str(), &st) == 0;
}

int register_component(Model &m, int array, std::uint32_t devno)
{
	Array &a = at(m, array);
	if (a.running)
		return EBUSY;
	// The loop includes the array itself, so registering a device twice on one array is refused as
	// well.
	for (const Array &other : m.arrays)
		if (std::find(other.components.begin(), other.components.end(), devno) != other.components.end())
			return EBUSY;
	// Asked last, so a device that is already registered gives EBUSY even if it has since
	// disappeared.
	if (!m.exists(devno))
		return ENXIO;
	a.components.push_back(devno);
	return 0;
}

int start_array(Model &m, int array, std::uint32_t word)
{
	Array &a = at(m, array);
	if (a.running)
		return EBUSY;
	if (a.components.empty())
		return EINVAL;
	// The upper 16 bits are the personality's code and the lower 16 go unchecked: 0x00030001 has
	// code 3.
	if (personality_of_code(static_cast<int>(word >> 16)) == nullptr)
		return EINVAL;
	a.running = true;
	a.word = word;
	return 0;
}

int stop_array(Model &m, int array)
{
	Array &a = at(m, array);
	if (!a.running && a.components.empty())
		return ENXIO;
	// A fresh Array clears running, word and components together, which keeps the word 0 unless
	// running and frees the devices for other arrays.
	a = Array{};
	return 0;
}

void inject(Model &m, int array, Kind kind, int err)
{
	pending(m, array, kind) = err;
}

std::optional<int> receive(Model &m, int array, unsigned cmd, std::uint64_t arg)
{
	at(m, array); // range check before anything changes
	if (m.vanish_after) {
		// After "vanish 3" three requests are answered and the fourth gets nothing. The counter
		// stays at 0, so later ones get nothing either.
		if (*m.vanish_after == 0)
			return std::nullopt;
		--*m.vanish_after;
	}
	// A code of no known kind keeps this value, but it still counts towards vanish_after and is
	// recorded.
	int err = ENOTTY;
	if (const auto kind = kind_of(cmd)) {
		// A reference into the model, so that clearing it uses the injection up. The request
		// itself is then not carried out.
		int &injected = pending(m, array, *kind);
		if (injected != 0) {
			err = injected;
			injected = 0;
		} else if (*kind == Kind::reg) {
			err = register_component(m, array, static_cast<std::uint32_t>(arg));
		} else if (*kind == Kind::start) {
			err = start_array(m, array, static_cast<std::uint32_t>(arg));
		} else {
			err = stop_array(m, array);
		}
	}
	m.record += record_line(array, cmd, arg, err);
	return err;
}

std::string record_line(int array, unsigned cmd, std::uint64_t arg, int err)
{
	// Room enough: "0x", at most eight digits of a 32-bit value and the terminator take 11 bytes.
	char code[16];
	std::snprintf(code, sizeof code, "0x%04x", cmd);
	const auto kind = kind_of(cmd);
	return "md" + std::to_string(array) + " " + (kind ? std::string(kind_name(*kind)) : code) + " " +
	       testbed::hex(arg) + " " + (err == 0 ? "ok" : errno_name(err)) + "\n";
}

std::string render_state(const Model &m)
{
	std::string out;
	for (int n = 0; n < ARRAYS; ++n) {
		const Array &a = m.arrays[static_cast<std::size_t>(n)];
		// The same condition by which stop_array() refuses, so the arrays listed are those that a
		// stop would accept.
		if (!a.running && a.components.empty())
			continue;
		out += "md" + std::to_string(n);
		if (a.running) {
			out += " running " + testbed::hex(a.word);
		} else {
			out += " stopped";
		}
		for (std::uint32_t devno : a.components) {
			out += ' ';
			out += devno_text(devno);
		}
		out += "\n";
	}
	return out;
}

std::string errno_name(int err)
{
	if (const char *name = strerrorname_np(err))
		return name;
	return std::to_string(err);
}

std::optional<int> errno_from_text(std::string_view text)
{
	std::optional<int> err = number<int>(text);
	if (!err) {
		for (int e = 1; e <= MAX_ERRNO; ++e) {
			const char *name = strerrorname_np(e);
			if (name && text == name) {
				err = e;
				break;
			}
		}
	}
	// Checked after both ways of reading, so ENOSYS is refused by name and by number. A number too
	// large for int never gets this far.
	if (!err || *err < 1 || *err > MAX_ERRNO || *err == ENOSYS)
		return std::nullopt;
	return err;
}

int control(Model &m, std::string_view text)
{
	struct Fail {
		int array;
		Kind kind;
		int err;
	};
	std::vector<Fail> fails;
	std::optional<unsigned long> vanish;

	// Parse everything first so a bad line leaves nothing half applied.
	std::size_t start = 0;
	// A last line without a newline is read too: end becomes text.size(), and start = end + 1 then
	// ends the loop.
	while (start <= text.size()) {
		std::size_t end = text.find('\n', start);
		if (end == std::string_view::npos)
			end = text.size();
		const auto w = words(text.substr(start, end - start));
		start = end + 1;
		if (w.empty())
			continue;
		if (w[0] == "fail" && w.size() == 4) {
			const auto array = array_from_name(w[1]);
			const auto kind = kind_from_name(w[2]);
			const auto err = errno_from_text(w[3]);
			if (!array || !kind || !err)
				return EINVAL;
			fails.push_back({*array, *kind, *err});
		} else if (w[0] == "vanish" && w.size() == 2) {
			vanish = number<unsigned long>(w[1]);
			if (!vanish)
				return EINVAL;
		} else {
			return EINVAL;
		}
	}
	// Applied in the order of the lines, so a later failure for the same array and kind replaces
	// an earlier one.
	for (const Fail &f : fails)
		inject(m, f.array, f.kind, f.err);
	// Text without a vanish line leaves a counter armed earlier as it was.
	if (vanish)
		m.vanish_after = vanish;
	return 0;
}

} // namespace mdstand
