// SPDX-License-Identifier: GPL-2.0-or-later
// mdstand: a stand-in for the md driver's old ioctl interface, served over FUSE.
//
// The mount root holds md0..md7 (ioctl targets), `state` (what the arrays
// look like now) and `ctl` (failure injection); the record of every ioctl
// goes to the --log file.  The rules are those of the one model of the md
// driver (md_model.cpp), whose components are here the host's block
// devices; this file only maps FUSE calls onto them.  Single-threaded, so
// the model needs no locking.
#define FUSE_USE_VERSION 35

#include "md_model.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

int log_fd = -1;
// Ioctls still to answer before the daemon vanishes; empty when not armed.
std::optional<unsigned long> vanish_after;
timespec started_at{};

enum class Node { none, root, md, state, ctl };

struct Entry {
	Node node;
	int array; // for Node::md
};

Entry lookup(std::string_view path)
{
	if (path == "/")
		return {Node::root, -1};
	if (path == "/state")
		return {Node::state, -1};
	if (path == "/ctl")
		return {Node::ctl, -1};
	if (path.size() == 4 && path.substr(0, 3) == "/md") {
		const int n = path[3] - '0';
		if (n >= 0 && n < static_cast<int>(model::STAND_ARRAYS))
			return {Node::md, n};
	}
	return {Node::none, -1};
}

// The record must reach the file before the caller sees the answer, so a
// test can read it even after the daemon is gone.
void log_line(std::string_view line)
{
	while (log_fd >= 0 && !line.empty()) {
		const ssize_t n = write(log_fd, line.data(), line.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			std::fprintf(stderr, "mdstand: writing the log: %s\n", std::strerror(errno));
			return;
		}
		line.remove_prefix(static_cast<std::size_t>(n));
	}
}

void *st_init(fuse_conn_info *, fuse_config *cfg)
{
	// state changes under the kernel's feet: cache nothing.
	cfg->entry_timeout = 0;
	cfg->attr_timeout = 0;
	cfg->negative_timeout = 0;
	return nullptr;
}

int st_getattr(const char *path, struct stat *st, fuse_file_info *)
{
	const Entry e = lookup(path);
	*st = {};
	st->st_uid = getuid();
	st->st_gid = getgid();
	st->st_atim = st->st_mtim = st->st_ctim = started_at;
	st->st_nlink = 1;
	switch (e.node) {
	case Node::none:
		return -ENOENT;
	case Node::root:
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		break;
	case Node::md:
		st->st_mode = S_IFREG | 0600;
		break;
	case Node::state:
		st->st_mode = S_IFREG | 0444;
		st->st_size = static_cast<off_t>(model::legacy_state().size());
		break;
	case Node::ctl:
		st->st_mode = S_IFREG | 0200;
		break;
	}
	return 0;
}

int st_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
	if (lookup(path).node != Node::root)
		return -ENOTDIR;
	const auto add = [&](const std::string &name) { fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}); };
	add(".");
	add("..");
	for (unsigned n = 0; n < model::STAND_ARRAYS; ++n)
		add("md" + std::to_string(n));
	add("state");
	add("ctl");
	return 0;
}

int st_open(const char *path, fuse_file_info *fi)
{
	const Entry e = lookup(path);
	const int mode = fi->flags & O_ACCMODE;
	switch (e.node) {
	case Node::none:
		return -ENOENT;
	case Node::root:
		return -EISDIR;
	case Node::md:
		return 0;
	case Node::state:
		if (mode != O_RDONLY)
			return -EACCES;
		// A snapshot per open, so one reader never sees a torn text; direct_io
		// makes the kernel read past the size it saw at lookup.
		fi->fh = reinterpret_cast<std::uint64_t>(new std::string(model::legacy_state()));
		fi->direct_io = 1;
		return 0;
	case Node::ctl:
		if (mode != O_WRONLY)
			return -EACCES;
		fi->direct_io = 1; // each write(2) arrives whole
		return 0;
	}
	return -ENOENT;
}

int st_release(const char *, fuse_file_info *fi)
{
	delete reinterpret_cast<std::string *>(fi->fh);
	fi->fh = 0;
	return 0;
}

int st_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
	const auto *text = reinterpret_cast<const std::string *>(fi->fh);
	if (text == nullptr || off < 0 || static_cast<std::size_t>(off) >= text->size())
		return 0;
	const std::size_t n = std::min(size, text->size() - static_cast<std::size_t>(off));
	std::memcpy(buf, text->data() + off, n);
	return static_cast<int>(n);
}

int st_write(const char *path, const char *buf, size_t size, off_t, fuse_file_info *)
{
	if (lookup(path).node != Node::ctl)
		return -EINVAL;
	const int err = model::control(std::string_view(buf, size), &vanish_after);
	return err != 0 ? -err : static_cast<int>(size);
}

// Shells open ctl with O_TRUNC.
int st_truncate(const char *path, off_t, fuse_file_info *)
{
	return lookup(path).node == Node::ctl ? 0 : -EPERM;
}

int st_ioctl(const char *path, unsigned int cmd, void *arg, fuse_file_info *, unsigned int, void *)
{
	const Entry e = lookup(path);
	if (e.node != Node::md)
		return -ENOTTY;
	// Requests without size bits carry their integer argument, all 64 bits of
	// it, as the pointer value.
	const auto value = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(arg));
	if (vanish_after) {
		if (*vanish_after == 0)
			_exit(0); // vanish: no answer, no unmount, as a crashed driver
		--*vanish_after;
	}
	const int err = model::receive(static_cast<unsigned>(e.array), cmd, value);
	model::Driver &d = model::driver();
	log_line(d.record);
	d.record[0] = '\0';
	return -err;
}

void usage(FILE *to)
{
	std::fprintf(to, "usage: mdstand [--log FILE] MOUNTPOINT [FUSE options]\n"
			 "Serves md0..md7, state and ctl in MOUNTPOINT; always in the foreground.\n"
			 "  --log FILE   append the record of every request to FILE as it happens\n");
}

} // namespace

int main(int argc, char **argv)
{
	const char *log_path = nullptr;
	const char *mountpoint = nullptr;
	std::vector<char *> passed; // FUSE options, handed on unchanged
	for (int i = 1; i < argc; ++i) {
		const std::string_view a = argv[i];
		if (a == "--log" && i + 1 < argc) {
			log_path = argv[++i];
		} else if (a.substr(0, 6) == "--log=") {
			log_path = argv[i] + 6;
		} else if (a == "-h" || a == "--help") {
			usage(stdout);
			return 0;
		} else if (a == "-o" && i + 1 < argc) {
			passed.push_back(argv[i]);
			passed.push_back(argv[++i]);
		} else if (!a.empty() && a[0] == '-') {
			passed.push_back(argv[i]);
		} else if (mountpoint == nullptr) {
			mountpoint = argv[i];
		} else {
			usage(stderr);
			return 2;
		}
	}
	if (mountpoint == nullptr) {
		usage(stderr);
		return 2;
	}
	if (log_path != nullptr) {
		log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (log_fd < 0) {
			std::fprintf(stderr, "mdstand: %s: %s\n", log_path, std::strerror(errno));
			return 1;
		}
	}
	clock_gettime(CLOCK_REALTIME, &started_at);
	model::reset();
	model::driver().answers_legacy = true;
	model::driver().host_components = true;
	for (unsigned n = 0; n < model::STAND_ARRAYS; ++n)
		model::add_array(n);

	// auto_unmount: fusermount3 stays behind and unmounts when this process
	// dies however it dies, so the mount never outlives the daemon.  The pid in
	// the source name tells whose mount it is in /proc/mounts.
	std::string options = "auto_unmount,subtype=mdstand,fsname=mdstand." + std::to_string(getpid());
	if (geteuid() == 0)
		options += ",allow_other,default_permissions";

	std::string self = "mdstand", fg = "-f", single = "-s", o = "-o";
	std::vector<char *> args = {self.data(), fg.data(), single.data(), o.data(), options.data()};
	args.insert(args.end(), passed.begin(), passed.end());
	args.push_back(const_cast<char *>(mountpoint));
	args.push_back(nullptr);

	fuse_operations ops{};
	ops.init = st_init;
	ops.getattr = st_getattr;
	ops.readdir = st_readdir;
	ops.open = st_open;
	ops.release = st_release;
	ops.read = st_read;
	ops.write = st_write;
	ops.truncate = st_truncate;
	ops.ioctl = st_ioctl;
	const int rc = fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops, nullptr);
	if (log_fd >= 0)
		close(log_fd);
	return rc;
}
