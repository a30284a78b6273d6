// POSIX implementation of the engine's file layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/aligned_buffer.h"
#include "engine/platform/file_io.h"
#include "engine/platform/same_file.h"
#include "engine/video_repair.h"

namespace video_repair::platform {

namespace fs = std::filesystem;

namespace {

int as_fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Reads and writes in blocks of this size where the kernel cannot copy.
constexpr std::size_t COPY_BLOCK = 4 * 1024 * 1024;

std::string random_suffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(8, '0');
    for (char& c : s) c = digits[generator() % (sizeof digits - 1)];
    return s;
}

// A staged file's name: hidden, naming the copy it will become, and never
// longer than `max_length` bytes, so that any name the folder takes can be
// staged there. The output's name is shortened at a UTF-8 character boundary
// where the whole would not fit.
std::string staged_name(std::string_view file_name, std::size_t max_length) {
    static constexpr std::string_view ENDING = ".partial";
    const std::string random = random_suffix();
    const std::size_t overhead = 2 + random.size() + ENDING.size();  // the two dots
    std::string name = ".";
    if (max_length <= overhead) {
        name.append(random);
        name.resize(std::min(name.size(), max_length));
        return name;
    }
    std::size_t keep = std::min(file_name.size(), max_length - overhead);
    while (keep > 0 && keep < file_name.size() && (static_cast<unsigned char>(file_name[keep]) & 0xC0) == 0x80) --keep;
    name.append(file_name.data(), keep);
    name.push_back('.');
    name.append(random);
    name.append(ENDING);
    return name;
}

// The longest file name `folder` takes, in bytes.
std::size_t longest_name(const fs::path& folder) {
    // What POSIX promises every file system at the least.
    static constexpr long POSIX_NAME_MAX = 14;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return static_cast<std::size_t>(limit > 0 ? limit : POSIX_NAME_MAX);
}

// The process's umask, read without changing it where Linux shows it: the
// desktop program runs repairs on a worker thread, and umask() cannot be read
// without being set for a moment for every thread.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(0077);
    ::umask(mask);
    return mask;
}

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A file mounted over another (a bind mount) cannot be replaced: the rename
// would fail only after the whole copy was written.
bool is_mount_point(const fs::path& file, const struct stat& st) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx stx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    // Older kernels: a file mounted from another file system lies on another
    // device than its folder.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    struct stat above {};
    return ::stat(folder.c_str(), &above) == 0 && above.st_dev != st.st_dev;
}

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct timespec from_nanoseconds(std::int64_t ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
    return t;
}

}  // namespace

std::string utf8_from_native(std::string_view text) { return std::string(text); }

void throw_file_error(const std::string& what, const fs::path& path, int error_code, const char* call) {
    const std::string reason = std::strerror(error_code);
    const std::string step = call ? std::string(" (") + call + ")" : std::string();
    throw PathError(what + " '" + display_path(path) + "'" + step + ": " + reason, what, path, reason);
}

// The kernel's copy reports a failure of either file alike, so both are named.
[[noreturn]] static void throw_copy_error(const fs::path& source, const fs::path& destination, int error_code) {
    const std::string reason = std::strerror(error_code);
    throw PathError("Could not copy '" + display_path(source) + "' into '" + display_path(destination) + "': " + reason,
                    "Could not copy", destination, reason);
}

std::uint64_t file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_file_error("Could not read", path, errno);
    if (S_ISDIR(st.st_mode)) throw_file_error("Could not read", path, EISDIR);
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The system looks up every component before a "..", so a path through a
// folder that is missing leads nowhere, whatever follows ("newdir/../out.mp4"
// with no newdir; cp refuses it too). Creating that folder would only leave
// it behind: it is refused, and nothing is created.
void refuse_missing_before_dot_dot(const fs::path& folder) {
    fs::path walked;
    fs::path through_last_dot_dot;
    for (const fs::path& part : folder) {
        walked /= part;
        if (part == "..") through_last_dot_dot = walked;
    }
    struct stat st {};
    if (!through_last_dot_dot.empty() && ::stat(through_last_dot_dot.c_str(), &st) != 0)
        throw_file_error("Could not create the folder", folder, errno);
}

}  // namespace

void create_folders(const fs::path& folder) {
    refuse_missing_before_dot_dot(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_file_error("Could not create the folder", folder, ec.value());
}

namespace {

// The questions of same_file.h, put to the file system.
class SystemLookup final : public NameLookup {
public:
    std::optional<FileFacts> facts(const fs::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return FileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint32_t>(st.st_mode & S_IFMT), static_cast<std::uint64_t>(st.st_size),
                         nanoseconds(st.st_mtim)};
    }

    std::optional<std::vector<fs::path>> names_in(const fs::path& folder) override {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return std::nullopt;
        std::vector<fs::path> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
        const bool complete = errno == 0;
        ::closedir(dir);
        if (!complete) return std::nullopt;
        return names;
    }
};

// Absolute, with every link resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(path, ec);
    if (ec) full = fs::absolute(path, ec).lexically_normal();
    return full;
}

}  // namespace

bool names_one_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal()) return true;
    SystemLookup lookup;
    return one_file(resolved(a), resolved(b), lookup);
}

InputFile::InputFile(const fs::path& path) : path_(path), handle_(-1) {
    // Looked at before it is opened: opening a device can already act on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_file_error("Could not read", path, errno);
    if (!S_ISREG(st.st_mode)) refuse_input(path, file_kind(st.st_mode));
    // Without O_NONBLOCK, a named pipe put there in the meantime would block
    // the open until some program writes to it.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_file_error("Could not open", path, errno);
    handle_ = fd;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw_file_error("Could not read", path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_input(path, file_kind(st.st_mode));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    permissions_ = static_cast<std::uint32_t>(st.st_mode & 07777);
    access_time_ = nanoseconds(st.st_atim);
    modification_time_ = nanoseconds(st.st_mtim);
    // The kernel's pseudo-files (/proc, /sys) call themselves regular files
    // of length 0, yet have bytes to give: their length is unknown.
    std::uint8_t probe = 0;
    if (size_ == 0 && ::pread(fd, &probe, 1, 0) > 0) {
        ::close(fd);
        refuse_input(path, "a file of the kernel whose length is unknown");
    }
}

InputFile::~InputFile() { ::close(as_fd(handle_)); }

std::size_t InputFile::read_at(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(as_fd(handle_), buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Could not read", path_, errno);
        }
        if (n == 0) break;  // end of file
        done += static_cast<std::size_t>(n);
    }
    if (done < length && offset + done < size_) throw_input_changed(path_, "it became shorter");
    return done;
}

std::uint64_t InputFile::current_size() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) throw_file_error("Could not read", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::check_unchanged() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) throw_file_error("Could not read", path_, errno);
    if (static_cast<std::uint64_t>(st.st_size) < size_) throw_input_changed(path_, "it became shorter");
    if (static_cast<std::uint64_t>(st.st_size) > size_) throw_input_changed(path_, "it became longer");
    if (nanoseconds(st.st_mtim) != modification_time_) throw_input_changed(path_, "it was written to");
}

fs::path resolve_output(const fs::path& output) {
    const fs::path name = output.filename();
    if (output.empty()) refuse_output(output, "names no file");
    if (name.empty() || name == "." || name == "..") refuse_output(output, "names a folder, not a file");
    struct stat link {};
    if (::lstat(output.c_str(), &link) != 0) {
        if (errno != ENOENT) throw_file_error("Could not use the output", output, errno);
        refuse_missing_before_dot_dot(output.parent_path());
        // The nearest folder above that exists must be a folder.
        for (fs::path above = output.parent_path(); !above.empty(); above = above.parent_path()) {
            struct stat st {};
            if (::stat(above.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) throw_file_error("Could not create the folder", output.parent_path(), ENOTDIR);
                break;
            }
            if (errno != ENOENT) throw_file_error("Could not create the folder", output.parent_path(), errno);
            if (above == above.parent_path()) break;
        }
        return output;
    }
    fs::path target = output;
    if (S_ISLNK(link.st_mode)) {
        std::error_code ec;
        target = fs::canonical(output, ec);
        if (ec) refuse_output(output, "is a link to nothing (" + ec.message() + ")");
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) throw_file_error("Could not use the output", output, errno);
    if (!S_ISREG(st.st_mode)) {
        const std::string is = S_ISLNK(link.st_mode) ? "is a link to " : "is ";
        refuse_output(output, is + file_kind(st.st_mode) + ", not a regular file");
    }
    if (is_mount_point(target, st)) refuse_output(output, "is a mount point");
    return target;
}

CreatedFolders::CreatedFolders(const fs::path& folder) {
    refuse_missing_before_dot_dot(folder);
    std::vector<fs::path> missing;  // deepest first
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw_file_error("Could not create the folder", folder, ENOTDIR);
            break;
        }
        if (errno != ENOENT) throw_file_error("Could not create the folder", folder, errno);
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            created_.push_back(*it);
            continue;
        }
        if (errno == EEXIST) continue;  // made by someone else in the meantime
        const int error = errno;
        for (auto made = created_.rbegin(); made != created_.rend(); ++made) ::rmdir(made->c_str());
        created_.clear();
        throw_file_error("Could not create the folder", folder, error);
    }
}

CreatedFolders::~CreatedFolders() {
    if (kept_) return;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
}

#if defined(__linux__)
// Asking the kernel to write a copied piece to disk costs it processor time
// in the thread that asks, about a seventh of what copying the piece costs
// (ext4 lays out the blocks and queues the writes then). A thread of its own
// asks for each piece as it is copied, so that the copy of the next piece
// does not wait for that, and the commit's fsync finds most of the copy on
// disk already. Only a hint: any failure to write shows up in that fsync.
class StagedOutputFile::Writeback {
public:
    explicit Writeback(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // Forgets the pieces not yet asked for: the copy is being dropped.
    ~Writeback() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pending_.clear();
        }
        finish();
    }
    Writeback(const Writeback&) = delete;
    Writeback& operator=(const Writeback&) = delete;

    void start(std::uint64_t offset, std::uint64_t length) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pending_.emplace_back(offset, length);
        }
        wake_.notify_one();
    }

    // Returns once every piece has been asked for.
    void finish() noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            const auto [offset, length] = pending_.front();
            pending_.pop_front();
            lock.unlock();
            ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> pending_;  // guarded by mutex_
    bool stopping_ = false;                                          // guarded by mutex_
    std::thread thread_;
};
#else
class StagedOutputFile::Writeback {};
#endif

void StagedOutputFile::start_writeback([[maybe_unused]] std::uint64_t offset, [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__)
    if (!writeback_) {
        try {
            writeback_ = std::make_unique<Writeback>(as_fd(handle_));
        } catch (const std::system_error&) {
            // No thread to be had: asked for here, as the hint it is.
            ::sync_file_range(as_fd(handle_), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
            return;
        }
    }
    writeback_->start(offset, length);
#endif
}

void StagedOutputFile::finish_writeback() noexcept {
#if defined(__linux__)
    if (writeback_) writeback_->finish();
#endif
    writeback_.reset();
}

StagedOutputFile::StagedOutputFile(const fs::path& destination, const InputFile* original)
    : destination_(destination), handle_(-1), original_(original) {
    // Beside the destination, so that the final rename stays on one file system.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    if (!open_unnamed(folder)) open_named(folder);
}

// An unnamed file in `folder` (O_TMPFILE): nothing to remove if the process
// dies. False where the kernel or the file system cannot make one.
bool StagedOutputFile::open_unnamed([[maybe_unused]] const fs::path& folder) {
#if defined(__linux__) && defined(O_TMPFILE)
    // Giving the file its name needs /proc/self/fd: without the privilege to
    // link a descriptor directly, that is the only way to name it.
    if (::access("/proc/self/fd", X_OK) != 0) return false;
    int fd;
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        handle_ = fd;
        return true;
    }
    // Kernels without O_TMPFILE see a folder opened for writing (EISDIR).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    throw_file_error("Could not create", destination_, errno);
#else
    return false;
#endif
}

void StagedOutputFile::open_named(const fs::path& folder) {
    const std::size_t limit = longest_name(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path_ = folder / staged_name(destination_.filename().native(), limit);
        const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        if (errno != EEXIST && errno != EINTR) {
            temp_path_.clear();
            throw_file_error("Could not create", destination_, errno);
        }
    }
    temp_path_.clear();
    throw_file_error("Could not create", destination_, EEXIST);
}

fs::path StagedOutputFile::readable_path() const {
    if (!temp_path_.empty()) return temp_path_;
    return "/proc/self/fd/" + std::to_string(as_fd(handle_));
}

StagedOutputFile::~StagedOutputFile() {
    writeback_.reset();
    close_handle();
    if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void StagedOutputFile::close_handle() noexcept {
    if (handle_ >= 0) ::close(as_fd(handle_));
    handle_ = -1;
}

void StagedOutputFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(as_fd(handle_), data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Could not write", destination_, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

namespace {

#if defined(__linux__)
// What the kernel answers when it cannot do a copy or a clone between these
// two files; the copy then goes another way.
bool refused(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == ENOTTY ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}
#endif

}  // namespace

std::uint64_t StagedOutputFile::copy_range_from(InputFile& source, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
    // The whole file-system blocks inside the range can be shared with the
    // input (a reflink, where the file system offers it): instant, and no
    // space used. The bytes at either end are copied.
    if (share_blocks_) {
        const std::uint64_t block = block_size();
        const std::uint64_t from = (offset + block - 1) / block * block;
        const std::uint64_t to = (offset + length) / block * block;
        if (from < to && clone_blocks(source, from, to - from)) {
            const std::uint64_t head = copy_bytes(source, offset, from - offset);
            if (head < from - offset) return head;  // the input ended
            return (to - offset) + copy_bytes(source, to, offset + length - to);
        }
    }
#endif
    return copy_data(source, offset, length);
}

// Copies only the stretches of [offset, offset + length) that hold data: the
// staged file is new, so a hole left unwritten reads as the zeros of the
// source's hole and takes no space. A sparse recording of 1 TiB with a few
// MiB written then needs a few MiB.
std::uint64_t StagedOutputFile::copy_data(InputFile& source, std::uint64_t offset, std::uint64_t length) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int in = as_fd(source.native_handle());
    const std::uint64_t end = offset + length;
    std::uint64_t at = offset;
    while (at < end) {
        const off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole from here on
        const off_t hole = data < 0 ? -1 : ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return (at - offset) + copy_bytes(source, at, end - at);  // holes not shown here
        if (static_cast<std::uint64_t>(data) >= end) break;
        const std::uint64_t stop = std::min(static_cast<std::uint64_t>(hole), end);
        const std::uint64_t from = static_cast<std::uint64_t>(data);
        const std::uint64_t got = copy_bytes(source, from, stop - from);
        if (got < stop - from) return (from - offset) + got;  // the input ended
        at = stop;
    }
    // A hole also ends where the file does: the input must still reach the
    // range's end, and the copy is made to reach it.
    const std::uint64_t size_now = source.current_size();
    if (size_now < end) return size_now > offset ? size_now - offset : 0;
    extend_to(end);
    return length;
#else
    return copy_bytes(source, offset, length);
#endif
}

void StagedOutputFile::extend_to(std::uint64_t length) {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) throw_file_error("Could not write", destination_, errno);
    if (static_cast<std::uint64_t>(st.st_size) < length) set_length(length);
}

// [offset, offset + length) of `source` to the same offset here: in the
// kernel where it can, else through memory. Fewer bytes only where the
// source ended.
std::uint64_t StagedOutputFile::copy_bytes(InputFile& source, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t done = 0;
#if defined(__linux__)
    while (done < length && copy_in_kernel_) {
        loff_t in_off = static_cast<loff_t>(offset + done);
        loff_t out_off = in_off;
        const ssize_t n = ::copy_file_range(as_fd(source.native_handle()), &in_off, as_fd(handle_), &out_off,
                                            static_cast<std::size_t>(length - done), 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) break;  // the source ended
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) throw_file_error("Could not write", destination_, errno);
        if (errno == EIO) throw_copy_error(source.path(), destination_, errno);
        copy_in_kernel_ = false;  // not offered here (other file systems, old kernels): copy by hand
    }
    if (done == length || copy_in_kernel_) {
        if (done > 0) start_writeback(offset, done);
        return done;
    }
#endif
    detail::AlignedBuffer block(static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, length - done)));
    while (done < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        const std::size_t got = source.read_at(offset + done, block.data(), want);
        write_at(offset + done, block.data(), got);
        done += got;
        if (got < want) break;
    }
    if (done > 0) start_writeback(offset, done);
    return done;
}

#if defined(__linux__)
std::uint64_t StagedOutputFile::block_size() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0 || st.st_blksize <= 0) return 4096;
    return static_cast<std::uint64_t>(st.st_blksize);
}

// Shares [offset, offset + length), whole blocks, with `source`. False when
// the file system cannot (the attempt is then not made again).
bool StagedOutputFile::clone_blocks(InputFile& source, std::uint64_t offset, std::uint64_t length) {
    file_clone_range range{};
    range.src_fd = static_cast<std::int64_t>(source.native_handle());
    range.src_offset = offset;
    range.src_length = length;
    range.dest_offset = offset;
    while (::ioctl(as_fd(handle_), FICLONERANGE, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) throw_file_error("Could not write", destination_, errno);
        if (errno == EIO) throw_copy_error(source.path(), destination_, errno);
        if (refused(errno)) share_blocks_ = false;
        return false;
    }
    return true;
}
#endif

void StagedOutputFile::set_length(std::uint64_t length) {
    if (::ftruncate(as_fd(handle_), static_cast<off_t>(length)) != 0) throw_file_error("Could not write", destination_, errno);
}

// The copy's permission bits: the original's as far as the umask allows (as
// cp gives a new file), else what a new file gets; then the original's times.
// A file system that refuses either (FAT through FUSE has no chmod) keeps
// the copy as it is, private to its owner, and the refusal is told.
void StagedOutputFile::take_over_attributes() {
    const int fd = as_fd(handle_);
    const mode_t wanted = original_ ? static_cast<mode_t>(original_->permissions() & 0777) : 0666;
    if (::fchmod(fd, wanted & ~process_umask()) != 0) refused_.push_back({"permission bits", "fchmod", std::strerror(errno)});
    if (original_ == nullptr) return;
    const struct timespec times[2] = {from_nanoseconds(original_->access_time()),
                                      from_nanoseconds(original_->modification_time())};
    if (::futimens(fd, times) != 0) refused_.push_back({"times", "futimens", std::strerror(errno)});
}

[[noreturn]] static void throw_output_exists(const fs::path& destination) {
    throw OutputExists("'" + display_path(destination) + "' already exists; the repaired copy was not saved over it.");
}

// Gives the unnamed file the destination's name: directly where there is no
// file yet, else under a hidden name that is then renamed over the old file
// in one step.
void StagedOutputFile::link_into_place(bool replace) {
    const std::string self = "/proc/self/fd/" + std::to_string(as_fd(handle_));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) throw_file_error("Could not save", destination_, errno);
    if (!replace) throw_output_exists(destination_);
    const fs::path folder = destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path();
    const std::size_t limit = longest_name(folder);
    for (int attempt = 0; temp_path_.empty(); ++attempt) {
        const fs::path name = folder / staged_name(destination_.filename().native(), limit);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_path_ = name;
            break;
        }
        if (errno != EEXIST || attempt == 100) throw_file_error("Could not save", destination_, errno);
    }
    if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) throw_file_error("Could not save", destination_, errno);
}

// Moves the named staged file onto the destination. Without `replace`, a
// rename that refuses to replace does it at once; where the file system
// offers no such rename, a hard link (which never replaces) and the
// removal of the staged name; where it has no hard links either (FAT), a
// look first, which another program could still beat.
void StagedOutputFile::rename_into_place(bool replace) {
    if (replace) {
        if (::rename(temp_path_.c_str(), destination_.c_str()) != 0)
            throw_file_error("Could not save", destination_, errno);
        return;
    }
    if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw_output_exists(destination_);
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_file_error("Could not save", destination_, errno);
    if (::link(temp_path_.c_str(), destination_.c_str()) == 0) {
        ::unlink(temp_path_.c_str());
        return;
    }
    if (errno == EEXIST) throw_output_exists(destination_);
    if (errno != EPERM && errno != ENOTSUP) throw_file_error("Could not save", destination_, errno);
    struct stat st {};
    if (::lstat(destination_.c_str(), &st) == 0) throw_output_exists(destination_);
    if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) throw_file_error("Could not save", destination_, errno);
}

void StagedOutputFile::commit(bool replace) {
    refused_.clear();
    take_over_attributes();
    finish_writeback();
    if (::fsync(as_fd(handle_)) != 0) throw_file_error("Could not write", destination_, errno, "fsync");
    if (temp_path_.empty()) {
        link_into_place(replace);
        committed_ = true;
        // The copy is on disk and in place: a failing close can no longer lose any of it.
        close_handle();
    } else {
        const int fd = as_fd(handle_);
        handle_ = -1;
        if (::close(fd) != 0) throw_file_error("Could not write", destination_, errno, "close");
        rename_into_place(replace);
        committed_ = true;
    }
    // Make the rename itself durable.
    const fs::path folder = destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool move_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EXDEV) return false;
    throw_file_error("Could not save", to, errno);
}

}  // namespace video_repair::platform
