// SPDX-License-Identifier: GPL-2.0-or-later
// The md driver stand-in's rules, free of FUSE so they can be tested alone.
//
// Eight arrays md0..md7 accept three ioctl requests of the old md interface:
// register a component (argument: its device number), start (argument: a
// personality word) and stop.  Each request function returns 0 or a positive
// errno, exactly what the daemon hands back to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mdstand {

inline constexpr int ARRAYS = 8;

inline constexpr unsigned REGISTER_CODE = 0x0901;
inline constexpr unsigned START_CODE = 0x0902;
inline constexpr unsigned STOP_CODE = 0x0903;

// The three request kinds, also the index of an injected failure.
enum class Kind { reg, start, stop };
inline constexpr int KINDS = 3;

std::string_view kind_name(Kind kind); // "register", "start", "stop"
std::optional<Kind> kind_from_name(std::string_view name);

struct Array {
	bool running = false;
	std::uint32_t word = 0;                // personality word, 0 unless running
	std::vector<std::uint32_t> components; // device numbers, in registration order
};

// Whether a device number names a block device on this system.  Injectable so
// the rules can be tested without depending on the machine's devices.
using DeviceExists = bool (*)(std::uint32_t devno);

// Looks for /sys/dev/block/MAJOR:MINOR.
bool block_device_exists(std::uint32_t devno);

struct Model {
	std::array<Array, ARRAYS> arrays{};
	// Injected errno per (array, kind); 0 when none is pending.
	std::array<std::array<int, KINDS>, ARRAYS> pending{};
	// Ioctls still to answer before the daemon vanishes; empty when not armed.
	std::optional<unsigned long> vanish_after;
	// One line per ioctl received (record_line()) that the daemon has not
	// written to its log yet; it writes and clears them after each request.
	std::string record;
	DeviceExists exists = block_device_exists;
};

int register_component(Model &m, int array, std::uint32_t devno);
int start_array(Model &m, int array, std::uint32_t word);
int stop_array(Model &m, int array);

// Arms "the next request of this kind on this array fails with err",
// replacing a pending one.  err must be a positive errno.
void inject(Model &m, int array, Kind kind, int err);

// One ioctl on md<array> as the daemon receives it: consumes a pending
// injection or applies the request, and appends the record line.  Returns the
// errno to answer with (0 for success), or nothing when the daemon must vanish
// instead of answering; then neither state nor record change.  The request
// reads the argument's low 32 bits, as the driver's int and dev_t arguments
// do; the record keeps all of it, so stray upper bits show.
std::optional<int> receive(Model &m, int array, unsigned cmd, std::uint64_t arg);

// "md0 register 0x00000703 ok\n"; an argument with upper bits set is shown
// whole: "md1 start 0xffffffffffffffff EINVAL\n".
std::string record_line(int array, unsigned cmd, std::uint64_t arg, int err);

// One line per array that runs or has components:
// "md0 running 0x00030001 7:3 7:4\n", "md1 stopped 7:5\n".
std::string render_state(const Model &m);

// "EBUSY"; the decimal number for an errno without a name.
std::string errno_name(int err);

// An errno the daemon can answer with, by name ("EIO") or number ("5");
// nothing for anything else.  FUSE carries only 1..511, and the kernel turns
// ENOSYS from an ioctl into ENOTTY, so those are refused.
std::optional<int> errno_from_text(std::string_view text);

// Applies text written to the control file: lines of
//   fail md<N> <register|start|stop> <ERRNAME|number>
//   vanish <K>
// Blank lines are ignored.  Returns 0, or EINVAL with nothing applied when any
// line is bad.
int control(Model &m, std::string_view text);

} // namespace mdstand
