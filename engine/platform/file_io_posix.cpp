// POSIX implementation of the engine's file layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "engine/aligned_buffer.h"
#include "engine/platform/file_io.h"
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

}  // namespace

std::string display_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

void throw_file_error(const std::string& what, const fs::path& path, int error_code) {
    const std::string reason = std::strerror(error_code);
    throw PathError(what + " '" + display_path(path) + "': " + reason, what, path, reason);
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

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_file_error("Could not create the folder", folder, ec.value());
}

InputFile::InputFile(const fs::path& path) : path_(path), handle_(-1) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_file_error("Could not open", path, errno);
    handle_ = fd;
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
    return done;
}

std::uint64_t InputFile::current_size() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) throw_file_error("Could not read", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

StagedOutputFile::StagedOutputFile(const fs::path& destination) : destination_(destination), handle_(-1) {
    // A hidden name beside the destination, so that the final rename stays on
    // one file system and a user never mistakes it for the finished copy.
    const fs::path folder = destination.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name += destination.filename().string();
        name += '.';
        name += random_suffix();
        name += ".partial";
        temp_path_ = folder / name;
        const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        if (errno != EEXIST && errno != EINTR) throw_file_error("Could not create", destination, errno);
    }
    throw_file_error("Could not create", destination, EEXIST);
}

StagedOutputFile::~StagedOutputFile() {
    close_handle();
    if (!committed_) ::unlink(temp_path_.c_str());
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

// Starts writing [offset, offset + length) of `fd` to disk without waiting,
// so that the final fsync finds most of the copy already written. Only a
// hint: any failure shows up in that fsync.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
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
    return copy_bytes(source, offset, length);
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
        if (done > 0) start_writeback(as_fd(handle_), offset, done);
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
#if defined(__linux__)
    if (done > 0) start_writeback(as_fd(handle_), offset, done);
#endif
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

void StagedOutputFile::commit() {
    if (::fsync(as_fd(handle_)) != 0) throw_file_error("Could not write", destination_, errno);
    const int fd = as_fd(handle_);
    handle_ = -1;
    if (::close(fd) != 0) throw_file_error("Could not write", destination_, errno);
    if (::rename(temp_path_.c_str(), destination_.c_str()) != 0) throw_file_error("Could not save", destination_, errno);
    committed_ = true;
    // Make the rename itself durable.
    const fs::path folder = destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

FileAttributes InputFile::attributes() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) throw_file_error("Could not read", path_, errno);
    FileAttributes a;
    a.access_time[0] = st.st_atim.tv_sec;
    a.access_time[1] = st.st_atim.tv_nsec;
    a.modification_time[0] = st.st_mtim.tv_sec;
    a.modification_time[1] = st.st_mtim.tv_nsec;
    a.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return a;
}

void StagedOutputFile::set_attributes(const FileAttributes& a) {
    struct timespec times[2] {};
    times[0].tv_sec = static_cast<time_t>(a.access_time[0]);
    times[0].tv_nsec = static_cast<long>(a.access_time[1]);
    times[1].tv_sec = static_cast<time_t>(a.modification_time[0]);
    times[1].tv_nsec = static_cast<long>(a.modification_time[1]);
    if (::fchmod(as_fd(handle_), static_cast<mode_t>(a.permissions)) != 0 || ::futimens(as_fd(handle_), times) != 0)
        throw_file_error("Could not set the times of", destination_, errno);
}

bool move_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EXDEV) return false;
    throw_file_error("Could not save", to, errno);
}

}  // namespace video_repair::platform
