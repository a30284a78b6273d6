/*
 * Wraps libc file calls so that a chosen operation on a file under one watched folder can be made
 * to fail, fall short or see a shrunken input. arm() resets one shared state and sets the folder,
 * the fault and the limits; the open wrappers then record the descriptors opened there, and
 * wrappers that take a descriptor look it up in that record. A wrapper that can fault asks hits()
 * whether this operation is the chosen one, then either sets errno and returns -1 or goes on to
 * the real function found through dlsym. Calls outside the folder, or made while nothing is armed,
 * go straight through. What was seen, created, named and flushed stays in the state for the test
 * to read.
 */
#include "tests/faults/libc_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace video_repair::faults {

namespace {

// The flags short_reads, short_writes and disk_full and the value input_end are sticky: once a
// fault sets them they shape later operations too, even after hits() has stopped returning true,
// until arm() replaces the whole state.
struct State {
    bool armed = false;
    std::string folder;  // with a trailing '/'
    Fault fault;
    Limits limits;
    // Operations of the armed class counted so far, whether or not they failed.
    int seen = 0;
    bool fired = false;
    bool short_reads = false;
    bool short_writes = false;
    bool disk_full = false;
    // One end serves all the read-only descriptors under the folder; descriptors opened for
    // writing are not cut by it.
    std::optional<off_t> input_end;  // set once the input "shrank"
    std::optional<off_t> shrink_to;  // where the input ends once the read going on is done
    std::uint64_t shared = 0;        // bytes FICLONERANGE shared
    std::map<int, std::string> fds;  // descriptors opened under the folder, with their paths
    std::set<int> read_only_fds;
    std::vector<unsigned> created_modes;
    std::vector<Call> calls;
};

// Built on first use, so a wrapped call made before main, while other static objects are being set
// up, still finds a constructed state.
State& state() {
    static State s;
    return s;
}

// The folder itself (opened to flush a rename to disk) and everything in it.
bool watched_path(const char* path) {
    // The comparison is on the text alone, with no resolving of links, dots or relative paths, so
    // a caller must spell the folder as arm() got it. With the folder "/tmp/x/", both "/tmp/x/a"
    // and "/tmp/x" match, while "/tmp/xy" does not.
    const State& s = state();
    if (!s.armed || path == nullptr) return false;
    if (std::strncmp(path, s.folder.c_str(), s.folder.size()) == 0) return true;
    return std::strlen(path) + 1 == s.folder.size() && std::strncmp(path, s.folder.c_str(), s.folder.size() - 1) == 0;
}

bool watched_fd(int fd) {
    const State& s = state();
    return s.armed && s.fds.count(fd) != 0;
}

// Counts one operation of `op`; true when it is one that must fail.
bool hits(OpClass op) {
    // Callers check first that the file is watched, so other files do not move the count. With at
    // = 3 and times = 2, the third and fourth operations hit; for the fifth, 5 - 3 = 2 is no
    // longer below times. Subtracting, rather than adding at and times, keeps large values of both
    // from overflowing.
    State& s = state();
    if (!s.armed || s.fault.op != op) return false;
    ++s.seen;
    if (s.seen < s.fault.at || s.seen - s.fault.at >= s.fault.times) return false;
    s.fired = true;
    return true;
}

// RTLD_NEXT looks for the symbol past this executable's own definition; calling the function by
// its plain name would land in the wrapper again and recurse. Callers keep the result in a static,
// so each lookup runs once. Aborts when the symbol is absent, since there is nothing to forward
// to.
template <class Fn>
Fn real(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "libc_faults: no real %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

int fail_with(int error) {
    errno = error;
    return -1;
}

// A failed open leaves nothing to record. Access mode decides the role of a descriptor: one opened
// O_RDONLY counts as input, which a shrink can cut. A descriptor gets the path it was opened by,
// and a later rename does not change it.
void remember_fd(int fd, int flags, const char* path) {
    if (fd < 0) return;
    state().fds[fd] = path;
    if ((flags & O_ACCMODE) == O_RDONLY) state().read_only_fds.insert(fd);
}

// The length a read of `length` bytes at `offset` of the input may return
// once the input has shrunk, and whether the read is cut at all.
std::size_t readable(int fd, off_t offset, std::size_t length) {
    // With the end at 1000, 300 bytes asked at 900 become 100, and a read at 1000 or later becomes
    // 0, which is how end of file looks to the caller.
    const State& s = state();
    if (!s.input_end || s.read_only_fds.count(fd) == 0) return length;
    if (offset >= *s.input_end) return 0;
    return static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(length), *s.input_end - offset));
}

// Applies the Read class to a read of `length` bytes at `offset`; returns
// the length to read, or -1 with errno set.
ssize_t before_read(int fd, off_t offset, std::size_t length) {
    State& s = state();
    if (hits(OpClass::Read)) {
        switch (s.fault.effect) {
            case Effect::Error: return fail_with(s.fault.error);
            case Effect::ShortRead: s.short_reads = true; break;
            // The end can only move down, so a second hit at a higher offset leaves it alone. It
            // is set before readable() runs below, so the read that triggers it already gets 0
            // bytes on an input descriptor.
            case Effect::Shrink: s.input_end = std::min(s.input_end.value_or(offset), offset); break;
            // Only noted here; after_read() turns it into the new end, so readable() still lets
            // this read run in full.
            case Effect::ShrinkAfter: s.shrink_to = offset; break;
            case Effect::FillDisk:
            case Effect::ShortWrite: break;
        }
    }
    length = readable(fd, offset, length);
    // Halving comes after the cut at the input's end: 300 bytes cut to 100 are then read as 50. A
    // length of 1 stays, because 0 would pass for end of file.
    if (s.short_reads && length > 1) length /= 2;
    return static_cast<ssize_t>(length);
}

// Ends the read that before_read let through.
void after_read() {
    // Must follow the real read. It also clears shrink_to, so a read that did not hit leaves the
    // end where it is.
    State& s = state();
    if (!s.shrink_to) return;
    s.input_end = std::min(s.input_end.value_or(*s.shrink_to), *s.shrink_to);
    s.shrink_to.reset();
}

// Applies the Write class to a write of `length` bytes; returns the length
// to write, or -1 with errno set.
ssize_t before_write(std::size_t length) {
    State& s = state();
    // Tested before hits(), so writes refused by a full disk are not counted in seen.
    if (s.disk_full) return fail_with(ENOSPC);
    if (hits(OpClass::Write)) {
        if (s.fault.effect == Effect::Error) return fail_with(s.fault.error);
        if (s.fault.effect == Effect::FillDisk) {
            s.disk_full = true;
            // Half of a length below 2 is 0, and a write that stores nothing would report no
            // error, so the failure comes at once. A write of 100 bytes stores 50 and leaves
            // ENOSPC for the next one.
            if (length < 2) return fail_with(ENOSPC);
            return static_cast<ssize_t>(length / 2);
        }
        if (s.fault.effect == Effect::ShortWrite) s.short_writes = true;
    }
    if (s.short_writes && length > 1) length /= 2;
    return static_cast<ssize_t>(length);
}

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using FstatFn = int (*)(int, struct stat*);

// Shared by the four open wrappers; `at` picks openat with dirfd, otherwise dirfd is ignored. The
// watch test sees only the text of path, not what dirfd refers to.
int open_watched(const char* path, int flags, mode_t mode, int dirfd, bool at) {
    using OpenFn = int (*)(const char*, int, ...);
    using OpenAtFn = int (*)(int, const char*, int, ...);
    static const auto real_open = real<OpenFn>("open");
    static const auto real_openat = real<OpenAtFn>("openat");
    const bool watched = watched_path(path);
    // Such a file system refuses before it could fail in any other way.
    const int unnamed_error = state().limits.unnamed_file_error;
    // O_TMPFILE includes the O_DIRECTORY bit, so a plain non-zero test would also match the
    // opening of a folder; the whole mask has to be present. This refusal does not count as an
    // Open operation.
    if (watched && unnamed_error != 0 && (flags & O_TMPFILE) == O_TMPFILE) return fail_with(unnamed_error);
    // For Open, Sync, Close, Rename, Stat and MakeDir the effect is not looked at: a hit means
    // failing with fault.error, so a test must set that to a real errno.
    if (watched && hits(OpClass::Open)) return fail_with(state().fault.error);
    const int fd = at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    if (watched) remember_fd(fd, flags, path);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (watched && fd >= 0 && creates) {
        state().created_modes.push_back(mode);
        state().calls.push_back({Call::Create, path});
    }
    return fd;
}

// The length of `fd` as the layer lets the engine see it: shorter once a
// watched input has shrunk.
int stat_of(int fd, struct stat* out) {
    static const auto real_fstat = real<FstatFn>("fstat");
    const int result = real_fstat(fd, out);
    const State& s = state();
    // Takes the smaller of the two sizes, so a file already shorter than the end keeps its own
    // length. share_blocks() measures its source through here and so respects a shrunken input as
    // well.
    if (result == 0 && watched_fd(fd) && s.input_end && s.read_only_fds.count(fd) != 0)
        out->st_size = std::min(out->st_size, *s.input_end);
    return result;
}

// FICLONERANGE as a file system that shares blocks answers it: whole blocks
// of the source inside it (the last one may end at the source's end), or
// EINVAL. The shared blocks are copied, which the engine cannot tell apart.
int share_blocks(int fd, const file_clone_range& range) {
    // The copy below uses the real functions, so it is neither counted as further reads and writes
    // nor cut short by a fault.
    static const auto real_pread = real<PreadFn>("pread");
    static const auto real_pwrite = real<PwriteFn>("pwrite");
    State& s = state();
    if (s.disk_full) return fail_with(ENOSPC);
    if (hits(OpClass::Write)) {
        if (s.fault.effect == Effect::Error) return fail_with(s.fault.error);
        if (s.fault.effect == Effect::FillDisk) {
            s.disk_full = true;
            return fail_with(ENOSPC);  // a clone is whole or not at all
        }
    }
    const int src = static_cast<int>(range.src_fd);
    struct stat source {};
    struct stat target {};
    if (stat_of(src, &source) != 0 || stat_of(fd, &target) != 0) return -1;
    const auto size = static_cast<std::uint64_t>(source.st_size);
    const auto block = static_cast<std::uint64_t>(target.st_blksize);
    const std::uint64_t from = range.src_offset;
    // A source length of 0 means up to the source's end. The inner min keeps the unsigned
    // subtraction from wrapping when the offset lies past the end; the range check below then
    // refuses such a range.
    const std::uint64_t length = range.src_length == 0 ? size - std::min<std::uint64_t>(size, from) : range.src_length;
    const bool to_the_end = from + length == size;
    // With 4096-byte blocks and a source of 20580 bytes, offset 4096 and length 16484 pass
    // although 100 bytes are left over, because the range stops exactly at the end. Offset 0 and
    // length 100 get EINVAL.
    if (from + length > size || from % block != 0 || range.dest_offset % block != 0 ||
        (length % block != 0 && !to_the_end))
        return fail_with(EINVAL);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t done = 0; done < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = real_pread(src, buffer.data(), want, static_cast<off_t>(from + done));
        if (got <= 0) return fail_with(EIO);
        if (real_pwrite(fd, buffer.data(), static_cast<std::size_t>(got), static_cast<off_t>(range.dest_offset + done)) !=
            got)
            return fail_with(EIO);
        done += static_cast<std::uint64_t>(got);
    }
    // Counted only once the whole range has been copied, so a refused or failed call adds nothing.
    s.shared += length;
    return 0;
}

// Counts a call of the Rename class that gives `to` a name; returns the
// real call's answer, or -1 with errno set where the fault hits.
template <class Real>
int naming(const char* from, const char* to, Real&& call) {
    // One watched side is enough, so giving a name under the folder to a source outside it also
    // counts. The real call comes in as a callable so that it is not made at all when the fault
    // hits.
    const bool watched = watched_path(from) || watched_path(to);
    if (watched && hits(OpClass::Rename)) return fail_with(state().fault.error);
    const int result = call();
    if (watched && result == 0) state().calls.push_back({Call::Name, to});
    return result;
}

mode_t mode_argument(int flags, std::va_list args) {
    // Reading a variadic argument that was not passed is undefined, so it is fetched only when the
    // flags require the caller to give a mode.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

}  // namespace

void arm(const std::filesystem::path& folder, const Fault& fault, Limits limits) {
    State& s = state();
    // Clears the results of the previous run and its descriptors; a file opened before this call
    // is therefore not watched, even if it lies under the folder.
    s = State{};
    s.folder = folder.string();
    if (s.folder.empty() || s.folder.back() != '/') s.folder += '/';
    s.fault = fault;
    s.limits = limits;
    s.armed = true;
}

// The counters and records stay readable until the next arm(). The descriptor records go, because
// closes are not tracked while disarmed and the system may hand the same numbers to other files.
int disarm() {
    State& s = state();
    s.armed = false;
    s.fds.clear();
    s.read_only_fds.clear();
    return s.seen;
}

bool fired() { return state().fired; }

std::vector<unsigned> created_modes() { return state().created_modes; }

std::uint64_t shared_bytes() { return state().shared; }

std::vector<Call> calls() { return state().calls; }

}  // namespace video_repair::faults

using namespace video_repair::faults;

extern "C" {

int open(const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_watched(path, flags, mode, AT_FDCWD, false);
}

// A separate symbol in glibc, used by code built for large files; without this definition such
// calls would bypass the layer.
int open64(const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_watched(path, flags, mode, AT_FDCWD, false);
}

int openat(int dirfd, const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_watched(path, flags, mode, dirfd, true);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_watched(path, flags, mode, dirfd, true);
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    static const auto real_pread = real<PreadFn>("pread");
    if (!watched_fd(fd)) return real_pread(fd, buffer, length, offset);
    const ssize_t allowed = before_read(fd, offset, length);
    if (allowed < 0) return -1;
    // An allowed length of 0 is answered as end of file without a real call.
    const ssize_t got = allowed == 0 ? 0 : real_pread(fd, buffer, static_cast<size_t>(allowed), offset);
    after_read();
    return got;
}

ssize_t pread64(int fd, void* buffer, size_t length, off_t offset) { return pread(fd, buffer, length, offset); }

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
    static const auto real_pwrite = real<PwriteFn>("pwrite");
    if (!watched_fd(fd)) return real_pwrite(fd, data, length, offset);
    const ssize_t allowed = before_write(length);
    if (allowed < 0) return -1;
    return real_pwrite(fd, data, static_cast<size_t>(allowed), offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) { return pwrite(fd, data, length, offset); }

ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t length,
                        unsigned int flags) {
    using CopyFn = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);
    static const auto real_copy = real<CopyFn>("copy_file_range");
    const bool in_watched = watched_fd(fd_in);
    const bool out_watched = watched_fd(fd_out);
    if (!in_watched && !out_watched) return real_copy(fd_in, off_in, fd_out, off_out, length, flags);
    // Refused before any counting, so the reads and writes the caller falls back on start from an
    // untouched count.
    if (state().limits.no_kernel_copy) return fail_with(EXDEV);
    // One call can count as a Read for the source and as a Write for the target. The length
    // narrows in turn: what the source allows is what the target is then asked to store.
    if (in_watched) {
        const ssize_t allowed = before_read(fd_in, off_in ? *off_in : 0, length);
        if (allowed <= 0) {
            after_read();
            return allowed;
        }
        length = static_cast<size_t>(allowed);
    }
    if (out_watched) {
        const ssize_t allowed = before_write(length);
        // No pending shrink is left behind here: a single class is armed at a time, and a write
        // fails only when that class is Write, while shrink_to is set only by Read.
        if (allowed < 0) return -1;
        length = static_cast<size_t>(allowed);
    }
    const ssize_t copied = real_copy(fd_in, off_in, fd_out, off_out, length, flags);
    after_read();
    return copied;
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const auto real_ioctl = real<IoctlFn>("ioctl");
    std::va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    // The descriptor tested is the target of the clone; the source is named inside the argument.
    // Other requests pass on with their argument unchanged.
    if (request != FICLONERANGE || !watched_fd(fd)) return real_ioctl(fd, request, argument);
    if (!state().limits.shares_blocks) return fail_with(EOPNOTSUPP);
    return share_blocks(fd, *static_cast<const file_clone_range*>(argument));
}

int fstat(int fd, struct stat* out) noexcept { return stat_of(fd, out); }

int fstat64(int fd, struct stat64* out) noexcept {
    // The cast below holds only where both structures have one layout, so a build where their
    // sizes differ stops here.
    static_assert(sizeof(struct stat64) == sizeof(struct stat), "one stat layout on 64-bit Linux");
    return stat_of(fd, reinterpret_cast<struct stat*>(out));
}

int fsync(int fd) {
    static const auto real_fsync = real<int (*)(int)>("fsync");
    static const auto real_fstat = real<FstatFn>("fstat");
    if (!watched_fd(fd)) return real_fsync(fd);
    if (hits(OpClass::Sync)) return fail_with(state().fault.error);
    const int result = real_fsync(fd);
    struct stat st {};
    // Recorded only after a real flush succeeded, which lets a test check the order of flushes and
    // renames. The file type tells a folder's flush from a file's.
    if (result == 0 && real_fstat(fd, &st) == 0)
        state().calls.push_back({S_ISDIR(st.st_mode) ? Call::FlushFolder : Call::FlushFile, state().fds[fd]});
    return result;
}

int close(int fd) {
    static const auto real_close = real<int (*)(int)>("close");
    if (!watched_fd(fd)) return real_close(fd);
    // Forgotten before the real close, since the number may be given to an unrelated file right
    // after it.
    state().fds.erase(fd);
    state().read_only_fds.erase(fd);
    const bool fail = hits(OpClass::Close);
    // Linux releases the descriptor even when close reports an error.
    const int result = real_close(fd);
    // The error is set after the real close, which could otherwise overwrite errno.
    return fail ? fail_with(state().fault.error) : result;
}

int rename(const char* from, const char* to) noexcept {
    static const auto real_rename = real<int (*)(const char*, const char*)>("rename");
    return naming(from, to, [&] { return real_rename(from, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    static const auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return naming(from, to, [&] { return real_renameat2(from_dir, from, to_dir, to, flags); });
}

int link(const char* from, const char* to) noexcept {
    static const auto real_link = real<int (*)(const char*, const char*)>("link");
    return naming(from, to, [&] { return real_link(from, to); });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    static const auto real_linkat = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return naming(from, to, [&] { return real_linkat(from_dir, from, to_dir, to, flags); });
}

// Only stat and lstat count towards the Stat class; fstat is not counted. The size given here is
// the real one, even after the input has shrunk for fstat.
int stat(const char* path, struct stat* out) noexcept {
    static const auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
    if (watched_path(path) && hits(OpClass::Stat)) return fail_with(state().fault.error);
    return real_stat(path, out);
}

int lstat(const char* path, struct stat* out) noexcept {
    static const auto real_lstat = real<int (*)(const char*, struct stat*)>("lstat");
    if (watched_path(path) && hits(OpClass::Stat)) return fail_with(state().fault.error);
    return real_lstat(path, out);
}

int fchmod(int fd, mode_t mode) noexcept {
    static const auto real_fchmod = real<int (*)(int, mode_t)>("fchmod");
    // A limit, not a fault: it applies to every watched call while armed and does not touch seen
    // or fired.
    if (watched_fd(fd) && state().limits.chmod_error != 0) return fail_with(state().limits.chmod_error);
    return real_fchmod(fd, mode);
}

int futimens(int fd, const struct timespec times[2]) noexcept {
    static const auto real_futimens = real<int (*)(int, const struct timespec*)>("futimens");
    if (watched_fd(fd) && state().limits.times_error != 0) return fail_with(state().limits.times_error);
    return real_futimens(fd, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept {
    static const auto real_utimensat = real<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
    if (watched_path(path) && state().limits.times_error != 0) return fail_with(state().limits.times_error);
    return real_utimensat(dirfd, path, times, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto real_mkdir = real<int (*)(const char*, mode_t)>("mkdir");
    if (watched_path(path) && hits(OpClass::MakeDir)) return fail_with(state().fault.error);
    return real_mkdir(path, mode);
}

}  // extern "C"
